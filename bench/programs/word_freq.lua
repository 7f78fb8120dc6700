-- Word frequencies: a text of 1 M words from a 20 k-word vocabulary, counted in a table.
local alphabet = "abcdefghijklmnopqrstuvwxyz"

local function word(i)
  local parts = {"w"}
  while true do
    local d = i % 26
    parts[#parts + 1] = alphabet:sub(d + 1, d + 1)
    if i < 26 then break end
    i = i // 26
  end
  return table.concat(parts)
end

local vocabulary = {}
for i = 0, 19999 do vocabulary[i] = word(i) end

local words, x = {}, 42
for k = 1, 1000000 do
  x = (x * 1103515245 + 12345) % 2147483648
  words[k] = vocabulary[(x // 16) % 20000]
end
local text = table.concat(words, " ")
words = nil

local function bench()
  local freq, distinct = {}, 0
  for w in text:gmatch("%S+") do
    local c = freq[w]
    if c then freq[w] = c + 1 else freq[w] = 1; distinct = distinct + 1 end
  end
  local acc = distinct
  for _, c in pairs(freq) do acc = acc + c * c end
  return acc
end

return bench
