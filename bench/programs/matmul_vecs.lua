-- Matrix multiply on arrays of arrays of integers: C = A B and D = C A for n x n matrices, the
-- right factor transposed first so each entry is a dot product of two rows.
local n = 180

local function make_matrix(x)
  local rows = {}
  for i = 1, n do
    local row = {}
    for j = 1, n do
      x = (x * 1103515245 + 12345) % 2147483648
      row[j] = (x // 65536) % 10
    end
    rows[i] = row
  end
  return rows
end

local function transpose(m)
  local t = {}
  for j = 1, n do
    local col = {}
    for i = 1, n do col[i] = m[i][j] end
    t[j] = col
  end
  return t
end

local function mmul(a, b)
  local bt = transpose(b)
  local c = {}
  for i = 1, n do
    local row, out = a[i], {}
    for j = 1, n do
      local col, s = bt[j], 0
      for k = 1, n do s = s + row[k] * col[k] end
      out[j] = s
    end
    c[i] = out
  end
  return c
end

local a = make_matrix(7)
local b = make_matrix(11)

local function bench()
  local d = mmul(mmul(a, b), a)
  local s = 0
  for i = 1, n do
    for j = 1, n do s = s + d[i][j] end
  end
  return s
end

return bench
