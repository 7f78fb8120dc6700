"""Word counts by a dict's get and by Counter."""
from collections import Counter
WORDS = ["w" + str((i * 7919) % 5003) for i in range(400000)]
def bench():
    a = {}
    for w in WORDS:
        a[w] = a.get(w, 0) + 1
    b = Counter(WORDS)
    return len(a) + sum(b.values()) + a["w17"] + b["w42"]
