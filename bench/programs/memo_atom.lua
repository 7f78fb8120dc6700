-- Memoised recursion through a table: the Collatz chain length of every start below a limit, each
-- length found once and kept in the table for later chains.
local limit = 150000

local function bench()
  local memo, size = {[1] = 1}, 1
  local function chain_length(n)
    local len = memo[n]
    if len then return len end
    if n % 2 == 0 then len = 1 + chain_length(n // 2) else len = 1 + chain_length(3 * n + 1) end
    memo[n] = len
    size = size + 1
    return len
  end
  local best, best_n, total = 0, 0, 0
  for n = 1, limit - 1 do
    local len = chain_length(n)
    if len > best then best, best_n = len, n end
    total = total + len
  end
  return total + 1000 * best_n + size
end

return bench
