"""Fannkuch-redux: every permutation of 0..n-1 in the counting order, flipped until 0 comes first."""
N = 9


def bench():
    n = N
    perm1 = list(range(n))
    count = [0] * n
    r, idx, checksum, max_flips = n, 0, 0, 0
    while True:
        while r != 1:
            count[r - 1] = r
            r -= 1
        perm = perm1[:]
        flips = 0
        k = perm[0]
        while k:
            perm[:k + 1] = perm[k::-1]
            flips += 1
            k = perm[0]
        max_flips = max(max_flips, flips)
        checksum += -flips if idx % 2 else flips
        while True:
            if r == n:
                return checksum * 100 + max_flips
            perm1.insert(r, perm1.pop(0))
            count[r] -= 1
            if count[r] > 0:
                break
            r += 1
        idx += 1
