-- A JSON round trip by hand: 1,500 records printed as JSON text, the text parsed back by index
-- (objects, arrays, strings with escapes, integers, booleans), printed again, three times over.
local Array = {}

local function array(t) return setmetatable(t, Array) end

local records = array({})
do
  local x = 5
  for i = 0, 1499 do
    x = (x * 1103515245 + 12345) % 2147483648
    records[#records + 1] = {id = i, name = "user " .. i, score = (x // 16) % 2000 - 1000,
                             active = (x // 8) % 2 == 0, tags = array({"alpha", "beta", "t" .. x % 7}),
                             meta = {note = 'say "hi" \\ bye', depth = array({1, array({2, array({3, x % 100})})})}}
  end
end

local function quote_text(s) return '"' .. s:gsub('[\\"]', '\\%0') .. '"' end

local function emit(v)
  local t = type(v)
  if t == "string" then return quote_text(v) end
  if t == "table" then
    local parts = {}
    if getmetatable(v) == Array then
      for i, x in ipairs(v) do parts[i] = emit(x) end
      return "[" .. table.concat(parts, ", ") .. "]"
    end
    for k, x in pairs(v) do parts[#parts + 1] = quote_text(k) .. ": " .. emit(x) end
    return "{" .. table.concat(parts, ", ") .. "}"
  end
  return tostring(v)
end

local parse_value

local function skip_space(s, i)
  while s:sub(i, i) == " " do i = i + 1 end
  return i
end

local function parse_string(s, i)
  local chars = {}
  i = i + 1
  while true do
    local c = s:sub(i, i)
    if c == '"' then return table.concat(chars), i + 1 end
    if c == "\\" then
      chars[#chars + 1] = s:sub(i + 1, i + 1)
      i = i + 2
    else
      chars[#chars + 1] = c
      i = i + 1
    end
  end
end

local function parse_number(s, i)
  local j = i
  while j <= #s and s:sub(j, j):find("^[-0-9]") do j = j + 1 end
  return math.tointeger(tonumber(s:sub(i, j - 1))), j
end

local function parse_items(s, i, close, item, acc)
  i = skip_space(s, i + 1)
  if s:sub(i, i) == close then return acc, i + 1 end
  while true do
    i = skip_space(s, item(s, i, acc))
    if s:sub(i, i) == "," then i = skip_space(s, i + 1) else return acc, i + 1 end
  end
end

local function array_item(s, i, acc)
  local v
  v, i = parse_value(s, i)
  acc[#acc + 1] = v
  return i
end

local function object_item(s, i, acc)
  local k, v
  k, i = parse_string(s, i)
  i = skip_space(s, i)
  v, i = parse_value(s, skip_space(s, i + 1))
  acc[k] = v
  return i
end

parse_value = function(s, i)
  local c = s:sub(i, i)
  if c == "{" then return parse_items(s, i, "}", object_item, {}) end
  if c == "[" then return parse_items(s, i, "]", array_item, array({})) end
  if c == '"' then return parse_string(s, i) end
  if c == "t" then return true, i + 4 end
  if c == "f" then return false, i + 5 end
  return parse_number(s, i)
end

local function total(v)
  local t = type(v)
  if t == "number" then return v end
  if t == "string" then return #v end
  if t == "table" then
    local a = 0
    if getmetatable(v) == Array then
      for _, x in ipairs(v) do a = a + total(x) end
    else
      for k, x in pairs(v) do a = a + #k + total(x) end
    end
    return a
  end
  if v == true then return 1 end
  return 0
end

local function bench()
  local text, sum = emit(records), 0
  for _ = 1, 3 do
    local v = parse_value(text, 1)
    sum = sum + total(v) + #text
    text = emit(v)
  end
  return sum
end

return bench
