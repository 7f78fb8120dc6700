"""A trie of nested dicts built from words, walked by recursion over items."""
ALPHABET = "abcdefgh"
WORDS = ["".join(ALPHABET[((i * (7 + k)) // (1 + k)) % 8] for k in range(3 + i % 6)) for i in range(40000)]


def insert(trie, w):
    node = trie
    for c in w:
        node = node.setdefault(c, {})
    node["end"] = True
    return trie


def walk(node, depth):
    acc = 0
    for k, child in node.items():
        if k == "end":
            acc += depth + 1000000
        else:
            acc += 1 + walk(child, depth + 1)
    return acc


def bench():
    trie = {}
    for w in WORDS:
        insert(trie, w)
    return walk(trie, 0) + walk(trie, 0) + walk(trie, 0)
