-- Sieve of Eratosthenes over a table of 2 M flags; the primes counted and summed.
local limit = 2000000

local function sieve(n)
  local flags = {}
  for i = 0, n do flags[i] = true end
  local i = 2
  while i * i <= n do
    if flags[i] then
      for j = i * i, n, i do flags[j] = false end
    end
    i = i + 1
  end
  return flags
end

local function bench()
  local flags = sieve(limit)
  local n, s = 0, 0
  for i = 2, limit do
    if flags[i] then n = n + 1; s = s + i end
  end
  return n * 1000000007 + s
end

return bench
