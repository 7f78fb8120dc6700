-- A trie of nested tables built from words, walked by recursion over pairs.
local alphabet = "abcdefgh"
local words = {}
for i = 0, 39999 do
  local cs = {}
  for k = 0, 2 + i % 6 do
    local p = ((i * (7 + k)) // (1 + k)) % 8 + 1
    cs[#cs + 1] = alphabet:sub(p, p)
  end
  words[#words + 1] = table.concat(cs)
end

local END = {}

local function insert(trie, w)
  local node = trie
  for c in w:gmatch(".") do
    local child = node[c]
    if not child then child = {}; node[c] = child end
    node = child
  end
  node[END] = true
end

local function walk(node, depth)
  local acc = 0
  for k, child in pairs(node) do
    if k == END then acc = acc + depth + 1000000
    else acc = acc + 1 + walk(child, depth + 1) end
  end
  return acc
end

local function bench()
  local trie = {}
  for _, w in ipairs(words) do insert(trie, w) end
  return walk(trie, 0) + walk(trie, 0) + walk(trie, 0)
end

return bench
