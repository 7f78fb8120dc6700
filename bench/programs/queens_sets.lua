-- N-queens: count the placements, marking taken columns and diagonals in tables used as sets.
local size = 12

local function place(n, row, cols, up, down)
  if row == n then return 1 end
  local acc = 0
  for c = 0, n - 1 do
    local u, d = row + c, row - c
    if not (cols[c] or up[u] or down[d]) then
      cols[c], up[u], down[d] = true, true, true
      acc = acc + place(n, row + 1, cols, up, down)
      cols[c], up[u], down[d] = nil, nil, nil
    end
  end
  return acc
end

local function bench() return place(size, 0, {}, {}, {}) end

return bench
