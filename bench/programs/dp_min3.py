"""Edit distance by dynamic programming over rows, each cell a three-argument min."""
A = [(i * 7) % 13 for i in range(700)]
B = [(i * 11) % 17 for i in range(700)]


def distance(a, b):
    n, m = len(a), len(b)
    prev = list(range(m + 1))
    for i in range(n):
        ai = a[i]
        row = [i + 1]
        for j in range(m):
            cost = 0 if ai == b[j] else 1
            row.append(min(prev[j + 1] + 1, row[j] + 1, prev[j] + cost))
        prev = row
    return prev[m]


def bench():
    return distance(A, B) + max(len(A), len(B), 3) + min(9, len(A), 4, 7)
