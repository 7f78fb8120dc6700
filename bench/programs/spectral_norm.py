"""Spectral norm: the largest singular value of the infinite matrix A(i,j) = 1/((i+j)(i+j+1)/2+i+1),
cut to n rows, by ten rounds of the power method on lists of floats."""
import math

N = 350


def a(i, j):
    return 1.0 / ((i + j) * (i + j + 1) // 2 + i + 1)


def mul_av(v):
    return [sum(a(i, j) * vj for j, vj in enumerate(v)) for i in range(N)]


def mul_atv(v):
    return [sum(a(j, i) * vj for j, vj in enumerate(v)) for i in range(N)]


def mul_atav(v):
    return mul_atv(mul_av(v))


def bench():
    u = [1.0] * N
    v = None
    for _ in range(10):
        v = mul_atav(u)
        u = mul_atav(v)
    return math.sqrt(sum(x * y for x, y in zip(u, v)) / sum(x * x for x in v))
