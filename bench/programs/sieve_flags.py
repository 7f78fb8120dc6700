"""Sieve of Eratosthenes over a list of 2 M flags; the primes counted and summed."""
LIMIT = 2000000


def sieve(n):
    flags = [True] * (n + 1)
    i = 2
    while i * i <= n:
        if flags[i]:
            for j in range(i * i, n + 1, i):
                flags[j] = False
        i += 1
    return flags


def bench():
    flags = sieve(LIMIT)
    n = s = 0
    for i in range(2, LIMIT + 1):
        if flags[i]:
            n += 1
            s += i
    return n * 1000000007 + s
