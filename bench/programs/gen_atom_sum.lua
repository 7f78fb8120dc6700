-- A generator as a coroutine: the producer yields each value, the consumer adds it to a total.
local n = 3000000

local function produce(n)
  return coroutine.wrap(function()
    for i = 0, n - 1 do coroutine.yield((i ~ (i // 3)) % 1000) end
  end)
end

local function bench()
  local total = 0
  for v in produce(n) do total = total + v end
  return total
end

return bench
