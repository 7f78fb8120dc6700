-- JSON-like data transformed: 2,000 users with orders of items, taken through rounds of updates
-- (prices, ages, a flag on some users) that build new tables, then read back.
local function copy(t)
  local c = {}
  for k, v in pairs(t) do c[k] = v end
  return c
end

local users, x = {}, 5
for i = 0, 1999 do
  x = (x * 1103515245 + 12345) % 2147483648
  local orders = {}
  for o = 0, 4 do
    local items = {}
    for k = 0, 2 do
      items[#items + 1] = {sku = "s" .. (x + o + k) % 500, qty = 1 + (x // (8 + o + k)) % 5,
                           price = 1 + (x // (64 + o + k)) % 100}
    end
    orders[#orders + 1] = {id = i * 10 + o, status = "open", items = items}
  end
  users[#users + 1] = {id = i, name = "user" .. i, age = 18 + (x // 16) % 50, active = (x // 4) % 2 == 0,
                       orders = orders}
end
local db = {users = users, version = 1}

local function update_user(u)
  local orders = {}
  for n, o in ipairs(u.orders) do
    local order, items = copy(o), {}
    for m, it in ipairs(o.items) do
      local item = copy(it)
      item.price = it.price + 1
      if n == 1 and u.active then item.qty = it.qty + 1 end
      items[m] = item
    end
    order.items = items
    if o.id % 2 == 0 then order.status = "shipped" end
    orders[n] = order
  end
  local user = copy(u)
  user.age = u.age + 1
  user.orders = orders
  if user.age > 40 then user.senior = true end
  return user
end

local function one_round(d)
  local out = copy(d)
  local us = {}
  for i, u in ipairs(d.users) do us[i] = update_user(u) end
  out.users = us
  return out
end

local function bench()
  local d = db
  for _ = 1, 16 do d = one_round(d) end
  local acc = 0
  for _, u in ipairs(d.users) do
    for _, o in ipairs(u.orders) do
      for _, it in ipairs(o.items) do acc = acc + it.qty * it.price end
      if o.status == "shipped" then acc = acc + 1 end
    end
    if u.senior then acc = acc + 1 end
    acc = acc + u.age
    if u.age >= 50 then acc = acc + 1 end
  end
  return acc
end

return bench
