-- CSV parsing: 200 k lines of id,name,dept,amount,qty split into fields, numbers parsed, grouped by dept.
local lines, x = {}, 1
for i = 0, 199999 do
  x = (x * 1103515245 + 12345) % 2147483648
  lines[#lines + 1] = i .. ",name" .. (x // 7) % 1000 .. ",dept" .. (x // 64) % 50 .. ","
    .. (x // 4096) % 10000 .. "," .. (x // 256) % 10
end
local text = table.concat(lines, "\n")
lines = nil

local function bench()
  local groups, ngroups = {}, 0
  for line in text:gmatch("[^\n]+") do
    local id, name, dept, amount, qty = line:match("^([^,]*),([^,]*),([^,]*),([^,]*),([^,]*)$")
    local row = {id = tonumber(id), name = name, dept = dept, amount = tonumber(amount), qty = tonumber(qty)}
    local g = groups[row.dept]
    if not g then g = {}; groups[row.dept] = g; ngroups = ngroups + 1 end
    g[#g + 1] = row
  end
  local acc = ngroups
  for _, rows in pairs(groups) do
    local total = 0
    for _, r in ipairs(rows) do total = total + r.amount * r.qty end
    acc = acc + total + #rows * #rows
  end
  return acc
end

return bench
