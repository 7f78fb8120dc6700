-- Spectral norm: the largest singular value of the infinite matrix A(i,j) = 1/((i+j)(i+j+1)/2+i+1),
-- cut to n rows, by ten rounds of the power method on arrays of floats.
local n = 350

local function a(i, j) return 1.0 / ((i + j) * (i + j + 1) // 2 + i + 1) end

local function mul_av(v)
  local r = {}
  for i = 0, n - 1 do
    local s = 0.0
    for j = 0, n - 1 do s = s + a(i, j) * v[j + 1] end
    r[i + 1] = s
  end
  return r
end

local function mul_atv(v)
  local r = {}
  for i = 0, n - 1 do
    local s = 0.0
    for j = 0, n - 1 do s = s + a(j, i) * v[j + 1] end
    r[i + 1] = s
  end
  return r
end

local function mul_atav(v) return mul_atv(mul_av(v)) end

local function dot(x, y)
  local s = 0.0
  for i = 1, n do s = s + x[i] * y[i] end
  return s
end

local function bench()
  local u = {}
  for i = 1, n do u[i] = 1.0 end
  local v
  for _ = 1, 10 do
    v = mul_atav(u)
    u = mul_atav(v)
  end
  return math.sqrt(dot(u, v) / dot(v, v))
end

return bench
