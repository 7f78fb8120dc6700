"""Fasta-like text building: a repeated sequence cut into 60-character lines, then two random
sequences whose letters a linear congruential generator picks through cumulative probabilities;
the checksum counts the text's characters and its a, c and g letters."""
ALU = ("GGCCGGGCGCGGTGGCTCACGCCTGTAATCCCAGCACTTTGGGAGGCCGAGGCGGGCGGATCACCTGAGGTCAGGAGTTCGAGACC"
       "AGCCTGGCCAACATGGTGAAACCCCGTCTCTACTAAAAATACAAAAATTAGCCGGGCGTGGTGGCGCGCGCCTGTAATCCCAGCTA")
IUB = [("a", 0.27), ("c", 0.12), ("g", 0.12), ("t", 0.27), ("B", 0.02), ("D", 0.02), ("H", 0.02),
       ("K", 0.02), ("M", 0.02), ("N", 0.02), ("R", 0.02), ("S", 0.02), ("V", 0.02), ("W", 0.02),
       ("Y", 0.02)]
HOMO = [("a", 0.3029549426680), ("c", 0.1979883004921), ("g", 0.1975473066391), ("t", 0.3015094502008)]
N = 60000
WIDTH = 60


def cumulative(table):
    out, p = [], 0.0
    for c, q in table:
        p += q
        out.append((c, p))
    return out


def repeat_lines(src, length, lines):
    k = len(src)
    i = 0
    while length > 0:
        w = min(WIDTH, length)
        lines.append("".join(src[(i + j) % k] for j in range(w)))
        i += w
        length -= w


def pick(table, r):
    for c, p in table:
        if r < p:
            return c
    return table[-1][0]


def random_lines(table, length, seed, lines):
    while length > 0:
        w = min(WIDTH, length)
        chars = []
        for _ in range(w):
            seed = (seed * 3877 + 29573) % 139968
            chars.append(pick(table, 1.0 * seed / 139968))
        lines.append("".join(chars))
        length -= w
    return seed


def bench():
    lines = [">ONE"]
    repeat_lines(ALU, 2 * N, lines)
    lines.append(">TWO")
    seed = random_lines(cumulative(IUB), 3 * N, 42, lines)
    lines.append(">THREE")
    random_lines(cumulative(HOMO), 5 * N, seed, lines)
    text = "\n".join(lines)
    return len(text) + 7 * text.count("a") + 11 * text.count("c") + 13 * text.count("g")
