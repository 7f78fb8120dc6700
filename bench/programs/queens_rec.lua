-- N-queens by backtracking over an array of placed columns, counting solutions.
local function safe(placed, col)
  local row = #placed
  for r = 1, row do
    local c = placed[r]
    if c == col or math.abs(c - col) == row - (r - 1) then return false end
  end
  return true
end
local function solve(n, placed)
  if #placed == n then return 1 end
  local acc = 0
  for col = 0, n - 1 do
    if safe(placed, col) then
      local p = {table.unpack(placed)}
      p[#p + 1] = col
      acc = acc + solve(n, p)
    end
  end
  return acc
end
local function bench() return solve(9, {}) end
return bench
