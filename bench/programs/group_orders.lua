-- Orders pipeline: 100 k order records filtered, grouped by customer, totalled, ranked with
-- table.sort, and their categories counted.
local categories = {"books", "games", "garden", "tools", "music", "food", "toys", "shoes"}

local orders = {}
do
  local x = 5
  for k = 0, 99999 do
    x = (x * 1103515245 + 12345) % 2147483648
    orders[#orders + 1] = {id = k, customer = (x // 8) % 1000,
                           category = categories[(x // 8192) % 8 + 1],
                           amount = (x // 65536) % 100}
  end
end

local function bench()
  local big = {}
  for i = 1, #orders do
    local o = orders[i]
    if o.amount > 20 then big[#big + 1] = o end
  end
  local by_customer = {}
  for i = 1, #big do
    local o = big[i]
    local group = by_customer[o.customer]
    if not group then group = {}; by_customer[o.customer] = group end
    group[#group + 1] = o
  end
  local totals = {}
  for c, os in pairs(by_customer) do
    local t = 0
    for i = 1, #os do t = t + os[i].amount end
    totals[#totals + 1] = {c, t}
  end
  table.sort(totals, function(a, b) return a[1] - a[2] * 1000 < b[1] - b[2] * 1000 end)
  local acc = 0
  for i = 1, 10 do acc = acc * 31 + totals[i][1] + totals[i][2] end
  local counts = {}
  for i = 1, #big do
    local k = big[i].category
    counts[k] = (counts[k] or 0) + 1
  end
  for k, n in pairs(counts) do acc = acc + n * #k end
  return acc
end

return bench
