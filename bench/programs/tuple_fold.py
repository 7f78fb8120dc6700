"""A loop keeping a dict by key, a list and a count."""
XS = [(i * 7919) % 10007 for i in range(200000)]
def bench():
    dist, seen, n = {}, [], 0
    for x in XS:
        dist[x % 2003] = x + n
        seen.append(x)
        n += 1
    return len(dist) + len(seen) + n + dist[17] + seen[1999]
