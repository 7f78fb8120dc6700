-- Game of Life on a set of cells keyed by "x,y" strings: neighbour counts in a table.
local offsets = {{-1, -1}, {-1, 0}, {-1, 1}, {0, -1}, {0, 1}, {1, -1}, {1, 0}, {1, 1}}
local start = {}
for i = 0, 599 do
  local x, y = (i * 37) % 53, (i * 91) % 47
  start[x .. "," .. y] = {x, y}
end

local function step(cells)
  local counts, where = {}, {}
  for _, c in pairs(cells) do
    local x, y = c[1], c[2]
    for _, d in ipairs(offsets) do
      local nx, ny = x + d[1], y + d[2]
      local k = nx .. "," .. ny
      local n = counts[k]
      if n then counts[k] = n + 1 else counts[k] = 1; where[k] = {nx, ny} end
    end
  end
  local out = {}
  for k, n in pairs(counts) do
    if n == 3 or (n == 2 and cells[k]) then out[k] = where[k] end
  end
  return out
end

local function bench()
  local cells = start
  for _ = 1, 60 do cells = step(cells) end
  local n, s = 0, 0
  for _, c in pairs(cells) do n = n + 1; s = s + c[1] * 3 + c[2] end
  return 1000000 * n + s
end

return bench
