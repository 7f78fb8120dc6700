-- Shortest paths by Dijkstra from a few sources over a 20 k-node graph held in a table of edge
-- lists {to, weight} (made once, read on every pass), with a binary heap in an array.
local N = 20000
local INF = 1000000000
local SHIFT = 1048576  -- a heap entry is distance * SHIFT + node

local function next_seed(s) return (s * 1103515245 + 12345) % 2147483648 end

local graph = {}
do
  local s = 12345
  for i = 0, N - 1 do
    local es = {{(i + 1) % N, 50}}
    for _ = 1, 4 do
      local s1 = next_seed(s)
      local s2 = next_seed(s1)
      es[#es + 1] = {s1 % N, 1 + s2 % 100}
      s = s2
    end
    graph[i] = es
  end
end

-- The heap's items are h[0 .. n-1].
local function sift_up(h, i)
  while i > 0 do
    local p = (i - 1) // 2
    local x, y = h[i], h[p]
    if x < y then h[i], h[p] = y, x; i = p else return end
  end
end

local function sift_down(h, n, i)
  while true do
    local l = 2 * i + 1
    if l >= n then return end
    local r = l + 1
    local c = (r < n and h[r] < h[l]) and r or l
    local x, y = h[i], h[c]
    if y < x then h[i], h[c] = y, x; i = c else return end
  end
end

local function dijkstra(src)
  local dist = {}
  for i = 0, N - 1 do dist[i] = INF end
  dist[src] = 0
  local h, n = {[0] = src}, 1
  while n > 0 do
    local top = h[0]
    local d, u = top // SHIFT, top % SHIFT
    h[0] = h[n - 1]
    n = n - 1
    sift_down(h, n, 0)
    if d <= dist[u] then
      for _, e in ipairs(graph[u]) do
        local v, nd = e[1], d + e[2]
        if nd < dist[v] then
          dist[v] = nd
          h[n] = nd * SHIFT + v
          sift_up(h, n)
          n = n + 1
        end
      end
    end
  end
  return dist
end

local function bench()
  local acc = 0
  for _, src in ipairs({0, 4999, 10007, 15013}) do
    local dist = dijkstra(src)
    for i = 0, N - 1 do acc = acc + dist[i] end
    acc = acc + dist[(src * 7) % N]
  end
  return acc
end
return bench
