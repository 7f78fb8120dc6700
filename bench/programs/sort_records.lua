-- A sort of records by several keys: 60 k employee tables ordered by department, then salary from
-- the highest, then id, through a comparator; the checksum weighs each id by its place.
local people = {}
do
  local x = 17
  for i = 0, 59999 do
    x = (x * 1103515245 + 12345) % 2147483648
    people[#people + 1] = {id = i, dept = (x // 256) % 30, salary = 30000 + 100 * ((x // 8192) % 500),
                           name = "emp" .. i}
  end
end

local function before(a, b)
  if a.dept ~= b.dept then return a.dept < b.dept end
  if a.salary ~= b.salary then return a.salary > b.salary end
  return a.id < b.id
end

local function bench()
  local sorted = table.move(people, 1, #people, 1, {})
  table.sort(sorted, before)
  local acc = 0
  for i, r in ipairs(sorted) do acc = (acc + i * r.id) % 1000000007 end
  return acc
end

return bench
