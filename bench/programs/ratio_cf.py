"""Continued fractions evaluated exactly: 20 k expansions of 14 partial quotients each, every
value compared with the one before it and their exact difference folded into the checksum."""
from fractions import Fraction


def make_expansions():
    out, x = [], 7
    for _ in range(20000):
        qs = []
        for _ in range(14):
            x = (x * 1103515245 + 12345) % 2147483648
            qs.append(1 + (x // 65536) % 4)
        out.append(qs)
    return out


EXPANSIONS = make_expansions()


def cf_value(qs):
    x = Fraction(qs[-1])
    for q in reversed(qs[:-1]):
        x = q + 1 / x
    return x


def bench():
    prev = Fraction(1)
    rising = acc = 0
    for qs in EXPANSIONS:
        v = cf_value(qs)
        d = v - prev
        if prev < v:
            rising += 1
        acc += d.numerator % 1000003 + d.denominator % 1000003
        prev = v
    return rising * 1000000007 + acc
