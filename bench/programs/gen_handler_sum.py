"""A generator function: the producer yields each value, sum() takes them."""
N = 2000000


def produce(n):
    for i in range(n):
        yield (i * i) % 7


def bench():
    return sum(produce(N))
