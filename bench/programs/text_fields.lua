-- Text records: 40 k lines of "key=value" fields split apart, numbers parsed, fields upper-cased
-- and replaced, each record formatted into a label and the labels joined into one text.
local tag_names = {"red", "green", "blue", "amber", "teal", "plum"}

local lines = {}
do
  local x = 11
  for k = 0, 39999 do
    x = (x * 1103515245 + 12345) % 2147483648
    local qty = (x // 16) % 50
    local price = (x // 1024) % 1000
    local tags = table.concat({tag_names[k % 6 + 1], tag_names[(x // 256) % 6 + 1], "x"}, "|")
    lines[#lines + 1] = "id=" .. k .. ";name=item" .. (x % 997) .. ";qty=" .. qty
      .. ";price=" .. price .. ";tags=" .. tags
  end
end

local function parse_line(line)
  local r = {}
  for field in line:gmatch("[^;]+") do
    local k, v = field:match("^([^=]*)=(.*)$")
    r[k] = v
  end
  return r
end

local function bench()
  local records = {}
  for i = 1, #lines do records[i] = parse_line(lines[i]) end
  local total = 0
  for i = 1, #records do
    local r = records[i]
    total = total + tonumber(r.qty) * tonumber(r.price)
  end
  local labels = {}
  for i = 1, #records do
    local r = records[i]
    labels[i] = string.format("%s:%s#%s", r.name:upper(), (r.tags:gsub("|", ",")), r.id)
  end
  return total + #table.concat(labels, "\n")
end

return bench
