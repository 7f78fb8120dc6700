"""A sort of records by several keys: 60 k employee dicts ordered by department, then salary from
the highest, then id, through a key of three parts; the checksum weighs each id by its place."""


def make_people():
    people, x = [], 17
    for i in range(60000):
        x = (x * 1103515245 + 12345) % 2147483648
        people.append({"id": i, "dept": (x // 256) % 30, "salary": 30000 + 100 * ((x // 8192) % 500),
                       "name": "emp%d" % i})
    return people


PEOPLE = make_people()


def bench():
    ranked = sorted(PEOPLE, key=lambda r: (r["dept"], -r["salary"], r["id"]))
    acc = 0
    for i, r in enumerate(ranked, 1):
        acc = (acc + i * r["id"]) % 1000000007
    return acc
