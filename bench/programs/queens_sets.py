"""N-queens: count the placements, the taken columns and diagonals kept in sets."""
SIZE = 12


def place(n, row, cols, up, down):
    if row == n:
        return 1
    acc = 0
    for c in range(n):
        u, d = row + c, row - c
        if c in cols or u in up or d in down:
            continue
        cols.add(c)
        up.add(u)
        down.add(d)
        acc += place(n, row + 1, cols, up, down)
        cols.remove(c)
        up.remove(u)
        down.remove(d)
    return acc


def bench():
    return place(SIZE, 0, set(), set(), set())
