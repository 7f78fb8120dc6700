-- State kept behind an interface: a small register machine whose steps read and write a counter
-- and an array of registers through accessor functions that close over them.
local n = 400000
local width = 16

local function machine()
  local acc = 7
  local regs = {}
  for j = 1, width do regs[j] = 1 end
  return {
    get = function() return acc end,
    put = function(v) acc = v end,
    reg = function(j) return regs[j + 1] end,
    set_reg = function(j, v) regs[j + 1] = v end,
    regs = regs,
  }
end

local function step(m, i)
  local j = i % width
  local acc = m.get()
  local r = m.reg(j)
  local v = (r * 31 + acc + i) % 1000003
  m.set_reg(j, v)
  m.put((acc + v) % 1000003)
end

local function bench()
  local m = machine()
  for i = 0, n - 1 do step(m, i) end
  local total = m.get()
  for j = 1, width do total = total + m.regs[j] end
  return total
end

return bench
