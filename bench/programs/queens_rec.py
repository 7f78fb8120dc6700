"""N-queens by backtracking over a list of placed columns, counting solutions."""
def safe(placed, col):
    row = len(placed)
    for r, c in enumerate(placed):
        if c == col or abs(c - col) == row - r:
            return False
    return True
def solve(n, placed):
    if len(placed) == n:
        return 1
    acc = 0
    for col in range(n):
        if safe(placed, col):
            acc += solve(n, placed + [col])
    return acc
def bench():
    return solve(9, [])
