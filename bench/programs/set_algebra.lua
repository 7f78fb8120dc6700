-- Set algebra: 200 sets of about 700 integers; each neighbouring pair's union, intersection and
-- difference built as sets (tables of members with a count), and the union of all of them.
local function new_set() return {members = {}, n = 0} end

local function add(s, x)
  if not s.members[x] then s.members[x] = true; s.n = s.n + 1 end
end

local sets = {}
do
  local x = 3
  for k = 1, 200 do
    local s = new_set()
    for j = 1, 700 do
      x = (x * 1103515245 + 12345) % 2147483648
      add(s, (x // 16) % 5000)
    end
    sets[k] = s
  end
end

local function union(a, b)
  local s = new_set()
  for x in pairs(a.members) do add(s, x) end
  for x in pairs(b.members) do add(s, x) end
  return s
end

local function intersection(a, b)
  local s = new_set()
  for x in pairs(a.members) do if b.members[x] then add(s, x) end end
  return s
end

local function difference(a, b)
  local s = new_set()
  for x in pairs(a.members) do if not b.members[x] then add(s, x) end end
  return s
end

local function bench()
  local acc = 0
  for i = 2, #sets do
    local a, b = sets[i - 1], sets[i]
    acc = acc + 3 * union(a, b).n + 5 * intersection(a, b).n + 7 * difference(a, b).n
  end
  local everything = new_set()
  for i = 1, #sets do everything = union(everything, sets[i]) end
  return acc + everything.n
end

return bench
