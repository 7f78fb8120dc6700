-- N-body on tables keyed by name: the system is a table from each body's name to a table of its
-- position, velocity and mass; each step updates the pairs by name and moves every body.
local steps = 40000
local PI = math.pi
local SOLAR_MASS = 4 * PI * PI
local DAYS = 365.24
local names = {"sun", "jupiter", "saturn", "uranus", "neptune"}

local function body(x, y, z, vx, vy, vz, mass)
  return {x = x, y = y, z = z, vx = vx * DAYS, vy = vy * DAYS, vz = vz * DAYS, mass = mass * SOLAR_MASS}
end

local function make_system()
  return {
    sun = body(0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1.0),
    jupiter = body(4.84143144246472090e+00, -1.16032004402742839e+00, -1.03622044471123109e-01,
                   1.66007664274403694e-03, 7.69901118419740425e-03, -6.90460016972063023e-05, 9.54791938424326609e-04),
    saturn = body(8.34336671824457987e+00, 4.12479856412430479e+00, -4.03523417114321381e-01,
                  -2.76742510726862411e-03, 4.99852801234917238e-03, 2.30417297573763929e-05, 2.85885980666130812e-04),
    uranus = body(1.28943695621391310e+01, -1.51111514016986312e+01, -2.23307578892655734e-01,
                  2.96460137564761618e-03, 2.37847173959480950e-03, -2.96589568540237556e-05, 4.36624404335156298e-05),
    neptune = body(1.53796971148509165e+01, -2.59193146099879641e+01, 1.79258772950371181e-01,
                   2.68067772490389322e-03, 1.62824170038242295e-03, -9.51592254519715870e-05, 5.15138902046611451e-05),
  }
end

local pairs_ = {}
for i = 1, #names do
  for j = i + 1, #names do pairs_[#pairs_ + 1] = {names[i], names[j]} end
end

local function offset_momentum(sys)
  local px, py, pz = 0.0, 0.0, 0.0
  for _, name in ipairs(names) do
    local b = sys[name]
    px = px + b.vx * b.mass
    py = py + b.vy * b.mass
    pz = pz + b.vz * b.mass
  end
  local sun = sys.sun
  sun.vx = -px / SOLAR_MASS
  sun.vy = -py / SOLAR_MASS
  sun.vz = -pz / SOLAR_MASS
end

local function advance(sys, dt)
  for _, p in ipairs(pairs_) do
    local bi, bj = sys[p[1]], sys[p[2]]
    local dx, dy, dz = bi.x - bj.x, bi.y - bj.y, bi.z - bj.z
    local d2 = dx * dx + dy * dy + dz * dz
    local mag = dt / (d2 * math.sqrt(d2))
    local mi, mj = bi.mass, bj.mass
    bi.vx = bi.vx - dx * mj * mag
    bi.vy = bi.vy - dy * mj * mag
    bi.vz = bi.vz - dz * mj * mag
    bj.vx = bj.vx + dx * mi * mag
    bj.vy = bj.vy + dy * mi * mag
    bj.vz = bj.vz + dz * mi * mag
  end
  for _, b in pairs(sys) do
    b.x = b.x + dt * b.vx
    b.y = b.y + dt * b.vy
    b.z = b.z + dt * b.vz
  end
end

local function energy(sys)
  local e = 0.0
  for _, name in ipairs(names) do
    local b = sys[name]
    e = e + 0.5 * b.mass * (b.vx * b.vx + b.vy * b.vy + b.vz * b.vz)
  end
  for _, p in ipairs(pairs_) do
    local b, c = sys[p[1]], sys[p[2]]
    local dx, dy, dz = b.x - c.x, b.y - c.y, b.z - c.z
    e = e - (b.mass * c.mass) / math.sqrt(dx * dx + dy * dy + dz * dz)
  end
  return e
end

local function bench()
  local sys = make_system()
  offset_momentum(sys)
  for _ = 1, steps do advance(sys, 0.01) end
  return energy(sys)
end

return bench
