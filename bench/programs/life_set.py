"""Game of Life on a set of (x, y) cells: neighbour counts in a dict keyed by cell."""
OFFSETS = [(-1, -1), (-1, 0), (-1, 1), (0, -1), (0, 1), (1, -1), (1, 0), (1, 1)]
START = {((i * 37) % 53, (i * 91) % 47) for i in range(600)}


def step(cells):
    counts = {}
    for (x, y) in cells:
        for (dx, dy) in OFFSETS:
            k = (x + dx, y + dy)
            counts[k] = counts.get(k, 0) + 1
    return {c for c, n in counts.items() if n == 3 or (n == 2 and c in cells)}


def bench():
    cells = START
    for _ in range(60):
        cells = step(cells)
    return 1000000 * len(cells) + sum(x * 3 + y for (x, y) in cells)
