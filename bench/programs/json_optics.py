"""JSON-like data transformed: 2,000 users with orders of items, taken through rounds of updates
(prices, ages, a flag on some users) that build new dicts and lists, then read back."""


def make_db():
    users, x = [], 5
    for i in range(2000):
        x = (x * 1103515245 + 12345) % 2147483648
        orders = [{"id": i * 10 + o, "status": "open",
                   "items": [{"sku": f"s{(x + o + k) % 500}", "qty": 1 + (x // (8 + o + k)) % 5,
                              "price": 1 + (x // (64 + o + k)) % 100} for k in range(3)]}
                  for o in range(5)]
        users.append({"id": i, "name": f"user{i}", "age": 18 + (x // 16) % 50, "active": (x // 4) % 2 == 0,
                      "orders": orders})
    return {"users": users, "version": 1}


DB = make_db()


def update_user(u):
    orders = [{**o, "items": [{**it, "price": it["price"] + 1} for it in o["items"]],
               "status": "shipped" if o["id"] % 2 == 0 else o["status"]}
              for o in u["orders"]]
    if u["active"]:
        first = orders[0]
        orders[0] = {**first, "items": [{**it, "qty": it["qty"] + 1} for it in first["items"]]}
    user = {**u, "age": u["age"] + 1, "orders": orders}
    if user["age"] > 40:
        user["senior"] = True
    return user


def one_round(db):
    return {**db, "users": [update_user(u) for u in db["users"]]}


def bench():
    d = DB
    for _ in range(16):
        d = one_round(d)
    users = d["users"]
    return (sum(it["qty"] * it["price"] for u in users for o in u["orders"] for it in o["items"])
            + sum(1 for u in users if u.get("senior"))
            + sum(1 for u in users for o in u["orders"] if o["status"] == "shipped")
            + sum(u["age"] for u in users)
            + len([u["name"] for u in users if u["age"] >= 50]))
