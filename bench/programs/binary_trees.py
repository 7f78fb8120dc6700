"""Binary trees: a node is a (left, right) tuple, a leaf is (None, None)."""
MIN_DEPTH, MAX_DEPTH = 4, 14


def make_tree(d):
    if d == 0:
        return (None, None)
    return (make_tree(d - 1), make_tree(d - 1))


def check(t):
    left, right = t
    if left is None:
        return 1
    return 1 + check(left) + check(right)


def bench():
    stretch = check(make_tree(MAX_DEPTH + 1))
    long_lived = make_tree(MAX_DEPTH)
    total = 0
    for d in range(MIN_DEPTH, MAX_DEPTH + 1, 2):
        iters = 1 << (MAX_DEPTH - d + MIN_DEPTH)
        total += sum(check(make_tree(d)) for _ in range(iters))
    return stretch + total + check(long_lived)
