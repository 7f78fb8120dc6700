-- Mandelbrot: a size x size grid over [-1.5, 0.5] x [-1, 1], each point iterated up to 50 times;
-- the checksum counts the points that stay bounded and adds up the escape counts of the others.
local size = 400
local max_iter = 50

local function escape(cr, ci)
  local zr, zi = 0.0, 0.0
  for k = 0, max_iter - 1 do
    if zr * zr + zi * zi > 4.0 then return k end
    zr, zi = zr * zr - zi * zi + cr, 2.0 * zr * zi + ci
  end
  return max_iter
end

local function bench()
  local inside, steps = 0, 0
  for y = 0, size - 1 do
    local ci = 2.0 * y / size - 1.0
    for x = 0, size - 1 do
      local k = escape(2.0 * x / size - 1.5, ci)
      if k == max_iter then inside = inside + 1 else steps = steps + k end
    end
  end
  return inside * 1000000 + steps
end

return bench
