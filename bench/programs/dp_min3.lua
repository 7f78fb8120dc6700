-- Edit distance by dynamic programming over rows, each cell a three-argument math.min.
local a, b = {}, {}
for i = 0, 699 do a[#a + 1] = (i * 7) % 13 end
for i = 0, 699 do b[#b + 1] = (i * 11) % 17 end

local function distance(a, b)
  local n, m = #a, #b
  local prev = {}
  for j = 0, m do prev[j + 1] = j end
  for i = 1, n do
    local ai = a[i]
    local row = {i}
    for j = 1, m do
      local cost = (ai == b[j]) and 0 or 1
      row[j + 1] = math.min(prev[j + 1] + 1, row[j] + 1, prev[j] + cost)
    end
    prev = row
  end
  return prev[m + 1]
end

local function bench()
  return distance(a, b) + math.max(#a, #b, 3) + math.min(9, #a, 4, 7)
end

return bench
