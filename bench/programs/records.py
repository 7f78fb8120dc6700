"""Records: 200 k people as dicts, filtered, grouped by department, each group sorted by salary;
one report for each of six minimum ages."""
from collections import defaultdict


def make_people():
    people, x = [], 3
    for i in range(200000):
        x = (x * 1103515245 + 12345) % 2147483648
        people.append({"id": i, "dept": f"d{(x // 16) % 40}", "age": 20 + (x // 1024) % 45,
                       "salary": 30000 + (x // 64) % 90000, "active": (x // 8) % 3 == 0})
    return people


PEOPLE = make_people()


def report(min_age):
    groups = defaultdict(list)
    for r in PEOPLE:
        if r["active"] and r["age"] >= min_age:
            groups[r["dept"]].append(r)
    acc = 0
    for rs in groups.values():
        top = sorted(rs, key=lambda r: r["salary"], reverse=True)[:10]
        acc += len(rs) + sum(r["salary"] for r in top) + sum(r["age"] for r in rs)
    return acc


def bench():
    return sum(report(min_age) for min_age in (25, 30, 35, 40, 45, 50))
