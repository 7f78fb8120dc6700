-- Word counts in a table, twice.
local words = {}
for i = 0, 399999 do words[#words + 1] = "w" .. ((i * 7919) % 5003) end
local function bench()
  local a, b = {}, {}
  for _, w in ipairs(words) do a[w] = (a[w] or 0) + 1 end
  for _, w in ipairs(words) do b[w] = (b[w] or 0) + 1 end
  local n, s = 0, 0
  for _ in pairs(a) do n = n + 1 end
  for _, c in pairs(b) do s = s + c end
  return n + s + a["w17"] + b["w42"]
end
return bench
