-- Tree evaluator: expressions as records with a kind field, evaluated by a chain of tests on it.
local Num, Var, Add, Sub, Mul, Neg = 1, 2, 3, 4, 5, 6

local function gen(d, s)
  s = (s * 1103515245 + 12345) % 2147483648
  local c = (d == 0) and (s // 16) % 2 or (s // 16) % 8
  if c == 0 then return {kind = Num, n = (s // 256) % 100}
  elseif c == 1 then return {kind = Var}
  elseif c < 4 then return {kind = Add, a = gen(d - 1, s + 1), b = gen(d - 1, s + 2)}
  elseif c == 4 then return {kind = Sub, a = gen(d - 1, s + 1), b = gen(d - 1, s + 2)}
  elseif c < 7 then return {kind = Mul, a = gen(d - 1, s + 1), b = gen(d - 1, s + 2)}
  else return {kind = Neg, a = gen(d - 1, s + 1)} end
end

local tree = gen(22, 7)

local function ev(e, x)
  local k = e.kind
  if k == Num then return e.n
  elseif k == Var then return x
  elseif k == Add then return (ev(e.a, x) + ev(e.b, x)) % 10007
  elseif k == Sub then return (ev(e.a, x) - ev(e.b, x)) % 10007
  elseif k == Mul then return (ev(e.a, x) * ev(e.b, x)) % 10007
  else return (-ev(e.a, x)) % 10007 end
end

local function bench()
  local acc = 0
  for x = 0, 799 do acc = acc + ev(tree, x) end
  return acc
end

return bench
