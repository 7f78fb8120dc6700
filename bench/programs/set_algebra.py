"""Set algebra: 200 sets of about 700 integers; each neighbouring pair's union, intersection and
difference built as sets, and the union of all of them."""


def make_sets():
    out, x = [], 3
    for _ in range(200):
        s = set()
        for _ in range(700):
            x = (x * 1103515245 + 12345) % 2147483648
            s.add((x // 16) % 5000)
        out.append(frozenset(s))
    return out


SETS = make_sets()


def bench():
    acc = 0
    for i in range(1, len(SETS)):
        a, b = SETS[i - 1], SETS[i]
        acc += 3 * len(a | b) + 5 * len(a & b) + 7 * len(a - b)
    everything = frozenset()
    for s in SETS:
        everything = everything | s
    return acc + len(everything)
