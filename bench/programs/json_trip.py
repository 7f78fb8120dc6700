"""A JSON round trip by hand: 1,500 records printed as JSON text, the text parsed back by index
(objects, arrays, strings with escapes, integers, booleans), printed again, three times over."""


def make_records():
    rs, x = [], 5
    for i in range(1500):
        x = (x * 1103515245 + 12345) % 2147483648
        rs.append({"id": i, "name": "user %d" % i, "score": (x // 16) % 2000 - 1000,
                   "active": (x // 8) % 2 == 0, "tags": ["alpha", "beta", "t%d" % (x % 7)],
                   "meta": {"note": 'say "hi" \\ bye', "depth": [1, [2, [3, x % 100]]]}})
    return rs


RECORDS = make_records()


def quote_text(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def emit(v):
    if isinstance(v, str):
        return quote_text(v)
    if isinstance(v, dict):
        return "{" + ", ".join(quote_text(k) + ": " + emit(x) for k, x in v.items()) + "}"
    if isinstance(v, list):
        return "[" + ", ".join(emit(x) for x in v) + "]"
    if isinstance(v, bool):
        return "true" if v else "false"
    return str(v)


def skip_space(s, i):
    while s[i] == " ":
        i += 1
    return i


def parse_string(s, i):
    chars = []
    i += 1
    while True:
        c = s[i]
        if c == '"':
            return "".join(chars), i + 1
        if c == "\\":
            chars.append(s[i + 1])
            i += 2
        else:
            chars.append(c)
            i += 1


DIGITS = set("-0123456789")


def parse_number(s, i):
    j = i
    while j < len(s) and s[j] in DIGITS:
        j += 1
    return int(s[i:j]), j


def parse_value(s, i):
    c = s[i]
    if c == "{":
        obj = {}
        i = skip_space(s, i + 1)
        if s[i] == "}":
            return obj, i + 1
        while True:
            k, i = parse_string(s, i)
            i = skip_space(s, i)
            obj[k], i = parse_value(s, skip_space(s, i + 1))
            i = skip_space(s, i)
            if s[i] != ",":
                return obj, i + 1
            i = skip_space(s, i + 1)
    if c == "[":
        arr = []
        i = skip_space(s, i + 1)
        if s[i] == "]":
            return arr, i + 1
        while True:
            v, i = parse_value(s, i)
            arr.append(v)
            i = skip_space(s, i)
            if s[i] != ",":
                return arr, i + 1
            i = skip_space(s, i + 1)
    if c == '"':
        return parse_string(s, i)
    if c == "t":
        return True, i + 4
    if c == "f":
        return False, i + 5
    return parse_number(s, i)


def total(v):
    if isinstance(v, bool):
        return 1 if v else 0
    if isinstance(v, int):
        return v
    if isinstance(v, str):
        return len(v)
    if isinstance(v, dict):
        return sum(len(k) + total(x) for k, x in v.items())
    return sum(total(x) for x in v)


def bench():
    text, acc = emit(RECORDS), 0
    for _ in range(3):
        v = parse_value(text, 0)[0]
        acc += total(v) + len(text)
        text = emit(v)
    return acc
