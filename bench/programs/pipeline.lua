-- A pipeline of loops over arrays, a sort with a comparison function and sums.
local function score(i) return (i * 2654435761) % 1000 end
local function bench()
  local xs = {}
  for i = 0, 299999 do xs[#xs + 1] = score(i) end
  local sq = {}
  for _, x in ipairs(xs) do if x % 2 == 1 then sq[#sq + 1] = x * x end end
  local first = {}
  for i = 1, math.min(5000, #sq) do first[i] = sq[i] + 1 end
  table.sort(first, function(a, b) return -a < -b end)
  local s = 0
  for _, x in ipairs(sq) do s = s + x end
  for i = 1, 10 do s = s + first[i] end
  local c = 0
  for _, x in ipairs(xs) do if x > 500 then c = c + 1 end end
  return s + c
end
return bench
