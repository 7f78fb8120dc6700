-- A word-graph search: 900 four-letter words over the letters a-f, two words joined when they
-- differ in one letter; a breadth-first search with a queue from each of 36 starts adds up the
-- distances of every word it reaches.
local letters = {"a", "b", "c", "d", "e", "f"}

local function make_word(x)
  local cs = {}
  for k = 1, 4 do
    cs[k] = letters[x % 6 + 1]
    x = x // 6
  end
  return table.concat(cs)
end

local word_list, words = {}, {}
do
  local x = 99
  while #word_list < 900 do
    x = (x * 1103515245 + 12345) % 2147483648
    local w = make_word(x // 256)
    if not words[w] then
      words[w] = true
      word_list[#word_list + 1] = w
    end
  end
end

local function neighbours(w)
  local out = {}
  for i = 0, 3 do
    for _, c in ipairs(letters) do
      local v = w:sub(1, i) .. c .. w:sub(i + 2)
      if v ~= w and words[v] then out[#out + 1] = v end
    end
  end
  return out
end

local function bfs(start)
  local queue, head, tail = {start}, 1, 1
  local dist = {[start] = 0}
  while head <= tail do
    local w = queue[head]
    head = head + 1
    local d = dist[w] + 1
    for _, v in ipairs(neighbours(w)) do
      if dist[v] == nil then
        dist[v] = d
        tail = tail + 1
        queue[tail] = v
      end
    end
  end
  return dist
end

local function bench()
  local acc = 0
  for s = 1, 36 do
    for _, d in pairs(bfs(word_list[s])) do acc = acc + 1 + d end
  end
  return acc
end

return bench
