"""Binary trees as dicts {val, left, right}, built and summed recursively."""
def make(d, v):
    if d == 0:
        return {"val": v}
    return {"val": v, "left": make(d - 1, 2 * v), "right": make(d - 1, 2 * v + 1)}
def total(t):
    if t.get("left") is not None:
        return t["val"] + total(t["left"]) + total(t["right"])
    return t["val"]
def depth_sum(t):
    if t is None:
        return 0
    return 1 + max(depth_sum(t.get("left")), depth_sum(t.get("right")))
def bench():
    acc = 0
    for i in range(20):
        t = make(14, i + 1)
        acc += total(t) % 1000003 + depth_sum(t)
    return acc
