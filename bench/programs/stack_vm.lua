-- A bytecode interpreter whose operand stack is a table with a top index.
local n_iter = 150000
local prog = {
  {"push", 0}, {"store", 0}, {"push", 0}, {"store", 1},
  {"load", 1}, {"push", n_iter}, {"lt"}, {"jz", 21},
  {"load", 0}, {"load", 1}, {"load", 1}, {"mul"}, {"push", 7}, {"mod"}, {"add"}, {"store", 0},
  {"load", 1}, {"push", 1}, {"add"}, {"store", 1},
  {"jmp", 4}, {"halt"}}

local function run(prog)
  local pc, stack, top, locals = 0, {}, 0, {[0] = 0, [1] = 0}
  while true do
    local ins = prog[pc + 1]
    local op = ins[1]
    if op == "push" then top = top + 1; stack[top] = ins[2]; pc = pc + 1
    elseif op == "load" then top = top + 1; stack[top] = locals[ins[2]]; pc = pc + 1
    elseif op == "store" then locals[ins[2]] = stack[top]; top = top - 1; pc = pc + 1
    elseif op == "add" then top = top - 1; stack[top] = stack[top] + stack[top + 1]; pc = pc + 1
    elseif op == "mul" then top = top - 1; stack[top] = stack[top] * stack[top + 1]; pc = pc + 1
    elseif op == "mod" then top = top - 1; stack[top] = stack[top] % stack[top + 1]; pc = pc + 1
    elseif op == "lt" then top = top - 1; stack[top] = (stack[top] < stack[top + 1]) and 1 or 0; pc = pc + 1
    elseif op == "jz" then
      local v = stack[top]; top = top - 1
      if v == 0 then pc = ins[2] else pc = pc + 1 end
    elseif op == "jmp" then pc = ins[2]
    else return locals[0] + top end
  end
end

local function bench() return run(prog) end

return bench
