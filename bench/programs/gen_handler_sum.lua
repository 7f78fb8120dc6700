-- A generator as a coroutine: the producer yields each value, the consumer sums them.
local n = 2000000

local function produce(n)
  return coroutine.wrap(function()
    for i = 0, n - 1 do coroutine.yield((i * i) % 7) end
  end)
end

local function bench()
  local sum = 0
  for v in produce(n) do sum = sum + v end
  return sum
end

return bench
