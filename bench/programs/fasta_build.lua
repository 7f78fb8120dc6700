-- Fasta-like text building: a repeated sequence cut into 60-character lines, then two random
-- sequences whose letters a linear congruential generator picks through cumulative probabilities;
-- the checksum counts the text's characters and its a, c and g letters.
local alu = "GGCCGGGCGCGGTGGCTCACGCCTGTAATCCCAGCACTTTGGGAGGCCGAGGCGGGCGGATCACCTGAGGTCAGGAGTTCGAGACC" ..
            "AGCCTGGCCAACATGGTGAAACCCCGTCTCTACTAAAAATACAAAAATTAGCCGGGCGTGGTGGCGCGCGCCTGTAATCCCAGCTA"
local iub = {{"a", 0.27}, {"c", 0.12}, {"g", 0.12}, {"t", 0.27}, {"B", 0.02}, {"D", 0.02}, {"H", 0.02},
             {"K", 0.02}, {"M", 0.02}, {"N", 0.02}, {"R", 0.02}, {"S", 0.02}, {"V", 0.02}, {"W", 0.02},
             {"Y", 0.02}}
local homo = {{"a", 0.3029549426680}, {"c", 0.1979883004921}, {"g", 0.1975473066391}, {"t", 0.3015094502008}}
local n = 60000
local width = 60

local function cumulative(tbl)
  local out, p = {}, 0.0
  for i, e in ipairs(tbl) do
    p = p + e[2]
    out[i] = {e[1], p}
  end
  return out
end

local function repeat_lines(src, len, lines)
  local k = #src
  local i, left = 0, len
  while left > 0 do
    local w = math.min(width, left)
    local chars = {}
    for j = 0, w - 1 do
      local at = (i + j) % k + 1
      chars[j + 1] = src:sub(at, at)
    end
    lines[#lines + 1] = table.concat(chars)
    i, left = i + w, left - w
  end
end

local function pick(tbl, r)
  for i = 1, #tbl do
    if r < tbl[i][2] or i == #tbl then return tbl[i][1] end
  end
end

local function random_lines(tbl, len, seed, lines)
  local left = len
  while left > 0 do
    local w = math.min(width, left)
    local chars = {}
    for j = 1, w do
      seed = (seed * 3877 + 29573) % 139968
      chars[j] = pick(tbl, 1.0 * seed / 139968)
    end
    lines[#lines + 1] = table.concat(chars)
    left = left - w
  end
  return seed
end

local function occurrences(s, c)
  local _, k = s:gsub(c, "")
  return k
end

local function bench()
  local lines = {">ONE"}
  repeat_lines(alu, 2 * n, lines)
  lines[#lines + 1] = ">TWO"
  local seed = random_lines(cumulative(iub), 3 * n, 42, lines)
  lines[#lines + 1] = ">THREE"
  random_lines(cumulative(homo), 5 * n, seed, lines)
  local text = table.concat(lines, "\n")
  return #text + 7 * occurrences(text, "a") + 11 * occurrences(text, "c") + 13 * occurrences(text, "g")
end

return bench
