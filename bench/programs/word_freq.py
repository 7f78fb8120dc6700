"""Word frequencies: a text of 1 M words from a 20 k-word vocabulary, counted with a Counter."""
from collections import Counter

ALPHABET = "abcdefghijklmnopqrstuvwxyz"


def word(i):
    parts = ["w"]
    while True:
        parts.append(ALPHABET[i % 26])
        if i < 26:
            return "".join(parts)
        i //= 26


def make_text():
    vocabulary = [word(i) for i in range(20000)]
    words, x = [], 42
    for _ in range(1000000):
        x = (x * 1103515245 + 12345) % 2147483648
        words.append(vocabulary[(x // 16) % 20000])
    return " ".join(words)


TEXT = make_text()


def bench():
    freq = Counter(TEXT.split())
    return len(freq) + sum(c * c for c in freq.values())
