-- Tree evaluator: expressions as arrays with a tag first, evaluated by a chain of tests on the tag.
local function gen(d, s)
  s = (s * 1103515245 + 12345) % 2147483648
  local c = (d == 0) and (s // 16) % 2 or (s // 16) % 8
  if c == 0 then return {"num", (s // 256) % 100}
  elseif c == 1 then return {"var"}
  elseif c < 4 then return {"add", gen(d - 1, s + 1), gen(d - 1, s + 2)}
  elseif c == 4 then return {"sub", gen(d - 1, s + 1), gen(d - 1, s + 2)}
  elseif c < 7 then return {"mul", gen(d - 1, s + 1), gen(d - 1, s + 2)}
  else return {"neg", gen(d - 1, s + 1)} end
end

local tree = gen(22, 7)

local function ev(e, x)
  local tag = e[1]
  if tag == "num" then return e[2]
  elseif tag == "var" then return x
  elseif tag == "add" then return (ev(e[2], x) + ev(e[3], x)) % 10007
  elseif tag == "sub" then return (ev(e[2], x) - ev(e[3], x)) % 10007
  elseif tag == "mul" then return (ev(e[2], x) * ev(e[3], x)) % 10007
  else return (-ev(e[2], x)) % 10007 end
end

local function bench()
  local acc = 0
  for x = 0, 799 do acc = acc + ev(tree, x) end
  return acc
end

return bench
