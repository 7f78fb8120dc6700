-- A generator as a coroutine: its values collected into a table, then the odd ones summed.
local n = 300000
local function produce(n)
  return coroutine.wrap(function() for i = 0, n - 1 do coroutine.yield((i * 7) % 1000) end end)
end
local function bench()
  local xs = {}
  for v in produce(n) do xs[#xs + 1] = v end
  local s = 0
  for _, x in ipairs(xs) do if x % 2 == 1 then s = s + x end end
  return s
end
return bench
