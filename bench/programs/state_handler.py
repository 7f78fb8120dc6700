"""State kept behind an interface: a small register machine whose steps read and write a counter
and a list of registers through the methods of an object."""
N = 400000
WIDTH = 16


class Machine:
    def __init__(self):
        self.acc = 7
        self.regs = [1] * WIDTH

    def get(self):
        return self.acc

    def put(self, v):
        self.acc = v

    def reg(self, j):
        return self.regs[j]

    def set_reg(self, j, v):
        self.regs[j] = v


def step(m, i):
    j = i % WIDTH
    acc = m.get()
    r = m.reg(j)
    v = (r * 31 + acc + i) % 1000003
    m.set_reg(j, v)
    m.put((acc + v) % 1000003)


def bench():
    m = Machine()
    for i in range(N):
        step(m, i)
    return m.get() + sum(m.regs)
