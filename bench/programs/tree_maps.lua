-- Binary trees as tables {val, left, right}, built and summed recursively.
local function make(d, v)
  if d == 0 then return {val = v} end
  return {val = v, left = make(d - 1, 2 * v), right = make(d - 1, 2 * v + 1)}
end
local function total(t)
  if t.left then return t.val + total(t.left) + total(t.right) end
  return t.val
end
local function depth_sum(t)
  if t == nil then return 0 end
  return 1 + math.max(depth_sum(t.left), depth_sum(t.right))
end
local function bench()
  local acc = 0
  for i = 0, 19 do
    local t = make(14, i + 1)
    acc = acc + total(t) % 1000003 + depth_sum(t)
  end
  return acc
end
return bench
