-- Binary trees: a node is {left, right}, a leaf has no children.
local min_depth, max_depth = 4, 14

local function make_tree(d)
  if d == 0 then return {} end
  return {make_tree(d - 1), make_tree(d - 1)}
end

local function check(t)
  local l, r = t[1], t[2]
  if l then return 1 + check(l) + check(r) end
  return 1
end

local function bench()
  local stretch = check(make_tree(max_depth + 1))
  local long_lived = make_tree(max_depth)
  local total = 0
  for d = min_depth, max_depth, 2 do
    local iters = 1 << (max_depth - d + min_depth)
    for _ = 1, iters do total = total + check(make_tree(d)) end
  end
  return stretch + total + check(long_lived)
end

return bench
