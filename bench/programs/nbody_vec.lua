-- N-body with each body an array {x, y, z, vx, vy, vz, mass}, updated in place.
local steps = 60000
local solar = 4 * math.pi * math.pi
local days = 365.24
local function body(x, y, z, vx, vy, vz, m) return {x, y, z, vx * days, vy * days, vz * days, m * solar} end
local planets = {body(0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0),
  body(4.84143144246472090e+00, -1.16032004402742839e+00, -1.03622044471123109e-01, 1.66007664274403694e-03, 7.69901118419740425e-03, -6.90460016972063023e-05, 9.54791938424326609e-04),
  body(8.34336671824457987e+00, 4.12479856412430479e+00, -4.03523417114321381e-01, -2.76742510726862411e-03, 4.99852801234917238e-03, 2.30417297573763929e-05, 2.85885980666130812e-04),
  body(1.28943695621391310e+01, -1.51111514016986312e+01, -2.23307578892655734e-01, 2.96460137564761618e-03, 2.37847173959480950e-03, -2.96589568540237556e-05, 4.36624404335156298e-05),
  body(1.53796971148509165e+01, -2.59193146099879641e+01, 1.79258772950371181e-01, 2.68067772490389322e-03, 1.62824170038242295e-03, -9.51592254519715870e-05, 5.15138902046611451e-05)}
local function advance(bs, dt)
  local n = #bs
  for i = 1, n do
    local bi = bs[i]
    for j = i + 1, n do
      local bj = bs[j]
      local dx, dy, dz = bi[1] - bj[1], bi[2] - bj[2], bi[3] - bj[3]
      local d2 = dx * dx + dy * dy + dz * dz
      local mag = dt / (d2 * math.sqrt(d2))
      local mi, mj = bi[7], bj[7]
      bi[4] = bi[4] - dx * mj * mag; bi[5] = bi[5] - dy * mj * mag; bi[6] = bi[6] - dz * mj * mag
      bj[4] = bj[4] + dx * mi * mag; bj[5] = bj[5] + dy * mi * mag; bj[6] = bj[6] + dz * mi * mag
    end
  end
  for _, b in ipairs(bs) do b[1] = b[1] + dt * b[4]; b[2] = b[2] + dt * b[5]; b[3] = b[3] + dt * b[6] end
end
local function energy(bs)
  local e, n = 0.0, #bs
  for i = 1, n do
    local b = bs[i]
    e = e + 0.5 * b[7] * (b[4] * b[4] + b[5] * b[5] + b[6] * b[6])
    for j = i + 1, n do
      local c = bs[j]
      local dx, dy, dz = b[1] - c[1], b[2] - c[2], b[3] - c[3]
      e = e - (b[7] * c[7]) / math.sqrt(dx * dx + dy * dy + dz * dz)
    end
  end
  return e
end
local function bench()
  local bs = {}
  for i, b in ipairs(planets) do bs[i] = {table.unpack(b)} end
  for _ = 1, steps do advance(bs, 0.01) end
  return energy(bs)
end
return bench
