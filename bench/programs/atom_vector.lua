-- Counts kept per bucket in an array, each update a store, each read an index; the checksum weighs
-- the buckets.
local n = 1000000
local width = 64

local function bench()
  local counts = {}
  for j = 1, width do counts[j] = 0 end
  for i = 0, n - 1 do
    local j = (i * 7919) % width
    counts[j + 1] = counts[j + 1] + i % 5
  end
  local total = 0
  for j = 1, width do total = total + j * counts[j] end
  return total
end

return bench
