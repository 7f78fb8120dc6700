"""A word-graph search: 900 four-letter words over the letters a-f, two words joined when they
differ in one letter; a breadth-first search with a queue from each of 36 starts adds up the
distances of every word it reaches."""
from collections import deque

LETTERS = "abcdef"


def make_word(x):
    cs = []
    for _ in range(4):
        cs.append(LETTERS[x % 6])
        x //= 6
    return "".join(cs)


def make_words():
    x, ws, seen = 99, [], set()
    while len(ws) < 900:
        x = (x * 1103515245 + 12345) % 2147483648
        w = make_word(x // 256)
        if w not in seen:
            seen.add(w)
            ws.append(w)
    return ws, seen


WORD_LIST, WORDS = make_words()


def neighbours(w):
    return [v for i in range(4) for c in LETTERS
            for v in (w[:i] + c + w[i + 1:],) if v != w and v in WORDS]


def bfs(start):
    queue = deque([start])
    dist = {start: 0}
    while queue:
        w = queue.popleft()
        d = dist[w] + 1
        for v in neighbours(w):
            if v not in dist:
                dist[v] = d
                queue.append(v)
    return dist


def bench():
    acc = 0
    for start in WORD_LIST[:36]:
        dist = bfs(start)
        acc += len(dist) + sum(dist.values())
    return acc
