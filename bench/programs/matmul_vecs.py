"""Matrix multiply on lists of lists of integers: C = A B and D = C A for n x n matrices, the
right factor transposed first so each entry is a dot product of two rows."""
N = 180


def make_matrix(x):
    rows = []
    for _ in range(N):
        row = []
        for _ in range(N):
            x = (x * 1103515245 + 12345) % 2147483648
            row.append((x // 65536) % 10)
        rows.append(row)
    return rows


def mmul(a, b):
    bt = list(zip(*b))
    return [[sum(x * y for x, y in zip(row, col)) for col in bt] for row in a]


A = make_matrix(7)
B = make_matrix(11)


def bench():
    d = mmul(mmul(A, B), A)
    return sum(sum(row) for row in d)
