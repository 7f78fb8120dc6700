"""Tree evaluator: expressions as tuples with a tag first, evaluated by a chain of tests on the tag."""


def gen(d, s):
    s = (s * 1103515245 + 12345) % 2147483648
    c = (s // 16) % 2 if d == 0 else (s // 16) % 8
    if c == 0:
        return ("num", (s // 256) % 100)
    if c == 1:
        return ("var",)
    if c < 4:
        return ("add", gen(d - 1, s + 1), gen(d - 1, s + 2))
    if c == 4:
        return ("sub", gen(d - 1, s + 1), gen(d - 1, s + 2))
    if c < 7:
        return ("mul", gen(d - 1, s + 1), gen(d - 1, s + 2))
    return ("neg", gen(d - 1, s + 1))


TREE = gen(22, 7)


def ev(e, x):
    tag = e[0]
    if tag == "num":
        return e[1]
    if tag == "var":
        return x
    if tag == "add":
        return (ev(e[1], x) + ev(e[2], x)) % 10007
    if tag == "sub":
        return (ev(e[1], x) - ev(e[2], x)) % 10007
    if tag == "mul":
        return (ev(e[1], x) * ev(e[2], x)) % 10007
    return -ev(e[1], x) % 10007


def bench():
    return sum(ev(TREE, x) for x in range(800))
