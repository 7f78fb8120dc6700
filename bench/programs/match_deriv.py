"""Symbolic derivatives: 3 k expression trees written as tagged tuples, differentiated and
simplified by functions that match on the trees' shapes, then evaluated."""


def gen(depth, x):
    x = (x * 1103515245 + 12345) % 2147483648
    pick = (x // 65536) % 8
    if depth == 0 or pick < 2:
        return (("var", "x") if pick % 2 == 0 else ("num", (x // 16) % 9)), x
    a, x = gen(depth - 1, x)
    b, x = gen(depth - 1, x)
    return (("add", a, b) if pick < 5 else ("mul", a, b)), x


def make_exprs():
    out, x = [], 9
    for _ in range(3000):
        e, x = gen(7, x)
        out.append(e)
    return out


EXPRS = make_exprs()


def d(e, v):
    match e:
        case ("num", _):
            return ("num", 0)
        case ("var", y):
            return ("num", 1) if y == v else ("num", 0)
        case ("add", a, b):
            return ("add", d(a, v), d(b, v))
        case ("mul", a, b):
            return ("add", ("mul", d(a, v), b), ("mul", a, d(b, v)))


def make_add(a, b):
    match a, b:
        case ("num", 0), e:
            return e
        case e, ("num", 0):
            return e
        case ("num", x), ("num", y):
            return ("num", x + y)
        case _:
            return ("add", a, b)


def make_mul(a, b):
    match a, b:
        case ("num", 0), _:
            return ("num", 0)
        case _, ("num", 0):
            return ("num", 0)
        case ("num", 1), e:
            return e
        case e, ("num", 1):
            return e
        case ("num", x), ("num", y):
            return ("num", x * y)
        case _:
            return ("mul", a, b)


def simplify(e):
    match e:
        case ("add", a, b):
            return make_add(simplify(a), simplify(b))
        case ("mul", a, b):
            return make_mul(simplify(a), simplify(b))
        case _:
            return e


def evaluate(e, x):
    match e:
        case ("num", n):
            return n
        case ("var", _):
            return x
        case ("add", a, b):
            return (evaluate(a, x) + evaluate(b, x)) % 1000003
        case ("mul", a, b):
            return (evaluate(a, x) * evaluate(b, x)) % 1000003


def size(e):
    match e:
        case ("add" | "mul", a, b):
            return 1 + size(a) + size(b)
        case _:
            return 1


def bench():
    acc = 0
    for e in EXPRS:
        de = simplify(d(e, "x"))
        acc += evaluate(de, 3) + size(de)
    return acc
