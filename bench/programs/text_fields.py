"""Text records: 40 k lines of "key=value" fields split apart, numbers parsed, fields upper-cased
and replaced, each record formatted into a label and the labels joined into one text."""
TAG_NAMES = ["red", "green", "blue", "amber", "teal", "plum"]


def make_lines():
    out, x = [], 11
    for k in range(40000):
        x = (x * 1103515245 + 12345) % 2147483648
        qty = (x // 16) % 50
        price = (x // 1024) % 1000
        tags = "|".join([TAG_NAMES[k % 6], TAG_NAMES[(x // 256) % 6], "x"])
        out.append(f"id={k};name=item{x % 997};qty={qty};price={price};tags={tags}")
    return out


LINES = make_lines()


def parse_line(line):
    return dict(field.split("=") for field in line.split(";"))


def bench():
    records = [parse_line(line) for line in LINES]
    total = sum(int(r["qty"]) * int(r["price"]) for r in records)
    labels = ["%s:%s#%s" % (r["name"].upper(), r["tags"].replace("|", ","), r["id"]) for r in records]
    return total + len("\n".join(labels))
