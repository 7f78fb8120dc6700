"""Memoised recursion through a dict: the Collatz chain length of every start below a limit, each
length found once and kept in the dict for later chains."""
LIMIT = 150000


def bench():
    memo = {1: 1}

    def chain_length(n):
        length = memo.get(n)
        if length is None:
            length = 1 + chain_length(n // 2 if n % 2 == 0 else 3 * n + 1)
            memo[n] = length
        return length

    best = best_n = total = 0
    for n in range(1, LIMIT):
        length = chain_length(n)
        if length > best:
            best, best_n = length, n
        total += length
    return total + 1000 * best_n + len(memo)
