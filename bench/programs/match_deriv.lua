-- Symbolic derivatives: 3 k expression trees written as tagged tables, differentiated and
-- simplified by functions that branch on the trees' shapes, then evaluated.
local function gen(depth, x)
  x = (x * 1103515245 + 12345) % 2147483648
  local pick = (x // 65536) % 8
  if depth == 0 or pick < 2 then
    if pick % 2 == 0 then return {"var", "x"}, x end
    return {"num", (x // 16) % 9}, x
  end
  local a, b
  a, x = gen(depth - 1, x)
  b, x = gen(depth - 1, x)
  if pick < 5 then return {"add", a, b}, x end
  return {"mul", a, b}, x
end

local exprs = {}
do
  local x = 9
  for k = 1, 3000 do exprs[k], x = gen(7, x) end
end

local function d(e, v)
  local tag = e[1]
  if tag == "num" then return {"num", 0}
  elseif tag == "var" then return {"num", e[2] == v and 1 or 0}
  elseif tag == "add" then return {"add", d(e[2], v), d(e[3], v)}
  else return {"add", {"mul", d(e[2], v), e[3]}, {"mul", e[2], d(e[3], v)}} end
end

local function is_num(e, n) return e[1] == "num" and (n == nil or e[2] == n) end

local function make_add(a, b)
  if is_num(a, 0) then return b end
  if is_num(b, 0) then return a end
  if is_num(a) and is_num(b) then return {"num", a[2] + b[2]} end
  return {"add", a, b}
end

local function make_mul(a, b)
  if is_num(a, 0) or is_num(b, 0) then return {"num", 0} end
  if is_num(a, 1) then return b end
  if is_num(b, 1) then return a end
  if is_num(a) and is_num(b) then return {"num", a[2] * b[2]} end
  return {"mul", a, b}
end

local function simplify(e)
  local tag = e[1]
  if tag == "add" then return make_add(simplify(e[2]), simplify(e[3]))
  elseif tag == "mul" then return make_mul(simplify(e[2]), simplify(e[3])) end
  return e
end

local function evaluate(e, x)
  local tag = e[1]
  if tag == "num" then return e[2]
  elseif tag == "var" then return x
  elseif tag == "add" then return (evaluate(e[2], x) + evaluate(e[3], x)) % 1000003
  else return (evaluate(e[2], x) * evaluate(e[3], x)) % 1000003 end
end

local function size(e)
  local tag = e[1]
  if tag == "add" or tag == "mul" then return 1 + size(e[2]) + size(e[3]) end
  return 1
end

local function bench()
  local acc = 0
  for k = 1, #exprs do
    local de = simplify(d(exprs[k], "x"))
    acc = acc + evaluate(de, 3) + size(de)
  end
  return acc
end

return bench
