-- An interpreter of a small imperative language: statements and expressions as arrays with a tag
-- first, the variables in one environment table that statements update. The program sums the Collatz
-- steps of 1..limit.
local program = {
  {"set", "total", {"lit", 0}},
  {"set", "n", {"lit", 1}},
  {"while", {"lt", {"var", "n"}, {"var", "limit"}}, {
    {"set", "x", {"var", "n"}},
    {"set", "steps", {"lit", 0}},
    {"while", {"lt", {"lit", 1}, {"var", "x"}}, {
      {"if", {"eq", {"mod", {"var", "x"}, {"lit", 2}}, {"lit", 0}},
        {{"set", "x", {"div", {"var", "x"}, {"lit", 2}}}},
        {{"set", "x", {"add", {"mul", {"lit", 3}, {"var", "x"}}, {"lit", 1}}}}},
      {"set", "steps", {"add", {"var", "steps"}, {"lit", 1}}}}},
    {"set", "total", {"add", {"var", "total"}, {"var", "steps"}}},
    {"set", "n", {"add", {"var", "n"}, {"lit", 1}}}}},
}

local function ev(e, env)
  local tag = e[1]
  if tag == "lit" then return e[2]
  elseif tag == "var" then return env[e[2]]
  elseif tag == "add" then return ev(e[2], env) + ev(e[3], env)
  elseif tag == "mul" then return ev(e[2], env) * ev(e[3], env)
  elseif tag == "div" then return ev(e[2], env) // ev(e[3], env)
  elseif tag == "mod" then return ev(e[2], env) % ev(e[3], env)
  elseif tag == "lt" then return ev(e[2], env) < ev(e[3], env)
  elseif tag == "eq" then return ev(e[2], env) == ev(e[3], env)
  end
  error("bad expression " .. tostring(tag))
end

local exec_block

local function exec(s, env)
  local tag = s[1]
  if tag == "set" then env[s[2]] = ev(s[3], env)
  elseif tag == "if" then
    if ev(s[2], env) then exec_block(s[3], env) else exec_block(s[4], env) end
  elseif tag == "while" then
    while ev(s[2], env) do exec_block(s[3], env) end
  else error("bad statement " .. tostring(tag)) end
end

function exec_block(stmts, env)
  for i = 1, #stmts do exec(stmts[i], env) end
end

local function bench()
  local env = {limit = 3000}
  exec_block(program, env)
  return env.total
end

return bench
