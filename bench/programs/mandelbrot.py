"""Mandelbrot: a size x size grid over [-1.5, 0.5] x [-1, 1], each point iterated up to 50 times;
the checksum counts the points that stay bounded and adds up the escape counts of the others."""
SIZE = 400
MAX_ITER = 50


def escape(cr, ci):
    zr = zi = 0.0
    for k in range(MAX_ITER):
        if zr * zr + zi * zi > 4.0:
            return k
        zr, zi = zr * zr - zi * zi + cr, 2.0 * zr * zi + ci
    return MAX_ITER


def bench():
    inside = steps = 0
    for y in range(SIZE):
        ci = 2.0 * y / SIZE - 1.0
        for x in range(SIZE):
            k = escape(2.0 * x / SIZE - 1.5, ci)
            if k == MAX_ITER:
                inside += 1
            else:
                steps += k
    return inside * 1000000 + steps
