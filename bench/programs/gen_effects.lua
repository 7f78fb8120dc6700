-- Generators as coroutines in a pipeline: a producer yields each number, a middle stage yields
-- the squares of the odd ones onward, a take stage stops after a count, and the consumer sums
-- what reaches it.
local n = 1200000

local function numbers(n)
  return coroutine.wrap(function()
    for i = 0, n - 1 do coroutine.yield((i * 7919) % 10007) end
  end)
end

local function odd_squares(gen)
  return coroutine.wrap(function()
    for v in gen do
      if v % 2 == 1 then coroutine.yield(v * v) end
    end
  end)
end

local function take_gen(limit, gen, counter)
  return coroutine.wrap(function()
    for v in gen do
      counter.seen = counter.seen + 1
      if counter.seen > limit then return end
      coroutine.yield(v)
    end
  end)
end

local function bench()
  local counter = {seen = 0}
  local total = 0
  for v in take_gen(n // 3, odd_squares(numbers(n)), counter) do total = total + v end
  return total + counter.seen
end

return bench
