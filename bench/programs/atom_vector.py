"""Counts kept per bucket in a list, each update a store, each read an index; the checksum weighs
the buckets."""
N = 1000000
WIDTH = 64


def bench():
    counts = [0] * WIDTH
    for i in range(N):
        j = (i * 7919) % WIDTH
        counts[j] += i % 5
    return sum((j + 1) * c for j, c in enumerate(counts))
