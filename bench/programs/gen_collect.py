"""A generator whose values are collected into a list, then the odd ones summed."""
N = 300000
def produce(n):
    for i in range(n):
        yield (i * 7) % 1000
def bench():
    xs = list(produce(N))
    return sum(x for x in xs if x % 2 == 1)
