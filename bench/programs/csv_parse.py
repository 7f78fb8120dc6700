"""CSV parsing: 200 k lines of id,name,dept,amount,qty split into fields, numbers parsed, grouped by dept."""
from collections import defaultdict


def make_text():
    lines, x = [], 1
    for i in range(200000):
        x = (x * 1103515245 + 12345) % 2147483648
        lines.append(f"{i},name{(x // 7) % 1000},dept{(x // 64) % 50},{(x // 4096) % 10000},{(x // 256) % 10}")
    return "\n".join(lines)


TEXT = make_text()


def parse_line(line):
    id_, name, dept, amount, qty = line.split(",")
    return {"id": int(id_), "name": name, "dept": dept, "amount": int(amount), "qty": int(qty)}


def bench():
    groups = defaultdict(list)
    for row in map(parse_line, TEXT.split("\n")):
        groups[row["dept"]].append(row)
    acc = len(groups)
    for rows in groups.values():
        acc += sum(r["amount"] * r["qty"] for r in rows) + len(rows) * len(rows)
    return acc
