-- Continued fractions evaluated exactly: 20 k expansions of 14 partial quotients each, every
-- value compared with the one before it and their exact difference folded into the checksum.
-- A fraction is a numerator and a positive denominator in lowest terms.
local expansions = {}
do
  local x = 7
  for k = 1, 20000 do
    local qs = {}
    for j = 1, 14 do
      x = (x * 1103515245 + 12345) % 2147483648
      qs[j] = 1 + (x // 65536) % 4
    end
    expansions[k] = qs
  end
end

local function gcd(a, b)
  if a < 0 then a = -a end
  while b ~= 0 do a, b = b, a % b end
  return a
end

local function make(n, d)
  if d < 0 then n, d = -n, -d end
  local g = gcd(n, d)
  return n // g, d // g
end

local function cf_value(qs)
  local n, d = qs[#qs], 1
  for i = #qs - 1, 1, -1 do
    -- q + 1 / (n / d) = (q * n + d) / n
    n, d = make(qs[i] * n + d, n)
  end
  return n, d
end

local function bench()
  local pn, pd = 1, 1
  local rising, acc = 0, 0
  for k = 1, #expansions do
    local n, d = cf_value(expansions[k])
    local dn, dd = make(n * pd - pn * d, d * pd)
    if pn * d < n * pd then rising = rising + 1 end
    acc = acc + dn % 1000003 + dd % 1000003
    pn, pd = n, d
  end
  return rising * 1000000007 + acc
end

return bench
