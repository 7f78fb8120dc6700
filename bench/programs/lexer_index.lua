-- A lexer reading text with non-ASCII words character by character, by index into an array of
-- its characters (Lua strings index bytes).
local words = {"café", "naïve", "été", "über", "mañana", "x", "größe", "déjà", "vu", "añejo"}
local parts = {}
for i = 0, 3999 do
  parts[#parts + 1] = words[(i * 7) % 10 + 1] .. " " .. ((i * 131) % 9973) .. ((i % 3 == 0) and " + " or " ; ")
end
local text = table.concat(parts)
local chars = {}
for _, cp in utf8.codes(text) do chars[#chars + 1] = utf8.char(cp) end
local digits, letters = {}, {}
for c in ("0123456789"):gmatch(".") do digits[c] = true end
for _, cp in utf8.codes("abcdefghijklmnopqrstuvwxyzéïüñöàäß") do letters[utf8.char(cp)] = true end

local function lex(s)
  local n = #s
  local i, idents, ident_len, numbers, puncts = 1, 0, 0, 0, 0
  while i <= n do
    local c = s[i]
    if c == " " then
      i = i + 1
    elseif digits[c] then
      local j = i
      while j <= n and digits[s[j]] do j = j + 1 end
      numbers = numbers + tonumber(table.concat(s, "", i, j - 1))
      i = j
    elseif letters[c] then
      local j = i
      while j <= n and letters[s[j]] do j = j + 1 end
      idents = idents + 1
      ident_len = ident_len + (j - i)
      i = j
    else
      puncts = puncts + 1
      i = i + 1
    end
  end
  return idents * 1000000000 + ident_len * 1000 + numbers + puncts
end

local function bench() return lex(chars) end

return bench
