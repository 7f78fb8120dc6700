-- String building: a text grown by 20 k appends (s = s .. i .. ","), and a 200 k-line report of
-- lines made by concatenation and joined by table.concat; the checksum counts characters and sevens.
local function sevens(s)
  local _, n = s:gsub("7", "")
  return n
end

local function bench()
  local appended = ""
  for i = 0, 19999 do appended = appended .. i .. "," end
  local lines = {}
  for i = 0, 199999 do
    lines[#lines + 1] = "item " .. i .. ": " .. i * i .. " units, " .. (i % 2 == 0 and "even" or "odd")
  end
  local report = table.concat(lines, "\n")
  return #appended + sevens(appended) + #report + sevens(report)
end

return bench
