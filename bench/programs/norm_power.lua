-- Spectral norm of A(i,j) = 1/((i+j)(i+j+1)/2+i+1), by power iteration on arrays (0-based i, j).
local n = 450

local function a(i, j)
  return 1.0 / ((i + j) * (i + j + 1) // 2 + i + 1)
end

local function mul_av(u)
  local v = {}
  for i = 0, n - 1 do
    local s = 0.0
    for j = 0, n - 1 do s = s + a(i, j) * u[j + 1] end
    v[i + 1] = s
  end
  return v
end

local function mul_atv(u)
  local v = {}
  for i = 0, n - 1 do
    local s = 0.0
    for j = 0, n - 1 do s = s + a(j, i) * u[j + 1] end
    v[i + 1] = s
  end
  return v
end

local function mul_atav(u) return mul_atv(mul_av(u)) end

local function bench()
  local u, v = {}, nil
  for i = 1, n do u[i] = 1.0 end
  for _ = 1, 10 do
    v = mul_atav(u)
    u = mul_atav(v)
  end
  local vbv, vv = 0.0, 0.0
  for i = 1, n do
    vbv = vbv + u[i] * v[i]
    vv = vv + v[i] * v[i]
  end
  return math.sqrt(vbv / vv)
end

return bench
