"""Generators in a pipeline: a producer yields each number, a middle stage yields the squares of
the odd ones onward, a take stage stops after a count, and sum() takes what reaches it."""
N = 1200000


def numbers(n):
    for i in range(n):
        yield (i * 7919) % 10007


def odd_squares(gen):
    for v in gen:
        if v % 2 == 1:
            yield v * v


def take_gen(limit, gen, counter):
    for v in gen:
        counter[0] += 1
        if counter[0] > limit:
            return
        yield v


def bench():
    counter = [0]
    total = sum(take_gen(N // 3, odd_squares(numbers(N)), counter))
    return total + counter[0]
