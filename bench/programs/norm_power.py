"""Spectral norm of A(i,j) = 1/((i+j)(i+j+1)/2+i+1), by power iteration on lists."""
import math

N = 450


def a(i, j):
    return 1.0 / ((i + j) * (i + j + 1) // 2 + i + 1)


def mul_av(u):
    return [sum(a(i, j) * u[j] for j in range(N)) for i in range(N)]


def mul_atv(u):
    return [sum(a(j, i) * u[j] for j in range(N)) for i in range(N)]


def mul_atav(u):
    return mul_atv(mul_av(u))


def bench():
    u = [1.0] * N
    v = None
    for _ in range(10):
        v = mul_atav(u)
        u = mul_atav(v)
    vbv = sum(x * y for x, y in zip(u, v))
    vv = sum(x * x for x in v)
    return math.sqrt(vbv / vv)
