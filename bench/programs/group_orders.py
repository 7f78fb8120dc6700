"""Orders pipeline: 100 k order records filtered, grouped by customer, totalled, ranked with
sorted, and their categories counted with a Counter."""
from collections import Counter, defaultdict

CATEGORIES = ["books", "games", "garden", "tools", "music", "food", "toys", "shoes"]


def make_orders():
    out, x = [], 5
    for k in range(100000):
        x = (x * 1103515245 + 12345) % 2147483648
        out.append({"id": k,
                    "customer": (x // 8) % 1000,
                    "category": CATEGORIES[(x // 8192) % 8],
                    "amount": (x // 65536) % 100})
    return out


ORDERS = make_orders()


def bench():
    big = [o for o in ORDERS if o["amount"] > 20]
    by_customer = defaultdict(list)
    for o in big:
        by_customer[o["customer"]].append(o)
    totals = [(c, sum(o["amount"] for o in os)) for c, os in by_customer.items()]
    top = sorted(totals, key=lambda ct: ct[0] - ct[1] * 1000)[:10]
    counts = Counter(o["category"] for o in big)
    acc = 0
    for c, t in top:
        acc = acc * 31 + c + t
    return acc + sum(n * len(k) for k, n in counts.items())
