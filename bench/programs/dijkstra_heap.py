"""Shortest paths by Dijkstra from a few sources over a 20 k-node graph held in a dict of edge lists
(to, weight) (made once, read on every pass), with a binary heap in a list."""
N = 20000
INF = 1000000000
SHIFT = 1048576  # a heap entry is distance * SHIFT + node


def next_seed(s):
    return (s * 1103515245 + 12345) % 2147483648


def make_graph():
    g = {}
    s = 12345
    for i in range(N):
        es = [((i + 1) % N, 50)]
        for _ in range(4):
            s1 = next_seed(s)
            s2 = next_seed(s1)
            es.append((s1 % N, 1 + s2 % 100))
            s = s2
        g[i] = es
    return g


graph = make_graph()


def sift_up(h, i):
    while i > 0:
        p = (i - 1) // 2
        x, y = h[i], h[p]
        if x < y:
            h[i], h[p] = y, x
            i = p
        else:
            return


def sift_down(h, n, i):
    while True:
        l = 2 * i + 1
        if l >= n:
            return
        r = l + 1
        c = r if r < n and h[r] < h[l] else l
        x, y = h[i], h[c]
        if y < x:
            h[i], h[c] = y, x
            i = c
        else:
            return


def dijkstra(src):
    dist = [INF] * N
    dist[src] = 0
    h, n = [src], 1
    while n > 0:
        top = h[0]
        d, u = divmod(top, SHIFT)
        h[0] = h[n - 1]
        n -= 1
        sift_down(h, n, 0)
        if d <= dist[u]:
            for v, w in graph[u]:
                nd = d + w
                if nd < dist[v]:
                    dist[v] = nd
                    if n < len(h):
                        h[n] = nd * SHIFT + v
                    else:
                        h.append(nd * SHIFT + v)
                    sift_up(h, n)
                    n += 1
    return dist


def bench():
    acc = 0
    for src in (0, 4999, 10007, 15013):
        dist = dijkstra(src)
        acc += sum(dist) + dist[(src * 7) % N]
    return acc
