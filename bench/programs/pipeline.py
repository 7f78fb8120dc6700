"""A pipeline of comprehensions over ranges, a sort with a key function and sums."""
def score(i): return (i * 2654435761) % 1000
def bench():
    xs = [score(i) for i in range(300000)]
    odd = [x for x in xs if x % 2 == 1]
    sq = [x * x for x in odd]
    top = sorted([x + 1 for x in sq[:5000]], key=lambda x: -x)[:10]
    return sum(sq) + sum(top) + len([x for x in xs if x > 500])
