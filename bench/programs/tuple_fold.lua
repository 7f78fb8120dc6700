-- A loop keeping a table by key, an array and a count.
local xs = {}
for i = 0, 199999 do xs[#xs + 1] = (i * 7919) % 10007 end
local function bench()
  local dist, seen, n = {}, {}, 0
  local size = 0
  for _, x in ipairs(xs) do
    local k = x % 2003
    if dist[k] == nil then size = size + 1 end
    dist[k] = x + n
    seen[#seen + 1] = x
    n = n + 1
  end
  return size + #seen + n + dist[17] + seen[2000]
end
return bench
