"""Tree evaluator: expressions as dataclass instances, evaluated by structural pattern matching."""
from dataclasses import dataclass


@dataclass(frozen=True, slots=True)
class Num:
    n: int


@dataclass(frozen=True, slots=True)
class Var:
    pass


@dataclass(frozen=True, slots=True)
class Add:
    a: object
    b: object


@dataclass(frozen=True, slots=True)
class Sub:
    a: object
    b: object


@dataclass(frozen=True, slots=True)
class Mul:
    a: object
    b: object


@dataclass(frozen=True, slots=True)
class Neg:
    a: object


def gen(d, s):
    s = (s * 1103515245 + 12345) % 2147483648
    c = (s // 16) % 2 if d == 0 else (s // 16) % 8
    if c == 0:
        return Num((s // 256) % 100)
    if c == 1:
        return Var()
    if c < 4:
        return Add(gen(d - 1, s + 1), gen(d - 1, s + 2))
    if c == 4:
        return Sub(gen(d - 1, s + 1), gen(d - 1, s + 2))
    if c < 7:
        return Mul(gen(d - 1, s + 1), gen(d - 1, s + 2))
    return Neg(gen(d - 1, s + 1))


TREE = gen(22, 7)


def ev(e, x):
    match e:
        case Num(n):
            return n
        case Var():
            return x
        case Add(a, b):
            return (ev(a, x) + ev(b, x)) % 10007
        case Sub(a, b):
            return (ev(a, x) - ev(b, x)) % 10007
        case Mul(a, b):
            return (ev(a, x) * ev(b, x)) % 10007
        case Neg(a):
            return -ev(a, x) % 10007


def bench():
    return sum(ev(TREE, x) for x in range(800))
