"""A generator function: the producer yields each value, the consumer adds it to a total."""
N = 3000000


def produce(n):
    for i in range(n):
        yield (i ^ (i // 3)) % 1000


def bench():
    total = 0
    for v in produce(N):
        total += v
    return total
