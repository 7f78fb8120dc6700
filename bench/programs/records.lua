-- Records: 200 k people as tables, filtered, grouped by department, each group sorted by salary;
-- one report for each of six minimum ages.
local people, x = {}, 3
for i = 0, 199999 do
  x = (x * 1103515245 + 12345) % 2147483648
  people[#people + 1] = {id = i, dept = "d" .. (x // 16) % 40, age = 20 + (x // 1024) % 45,
                         salary = 30000 + (x // 64) % 90000, active = (x // 8) % 3 == 0}
end

local function by_salary_desc(a, b) return a.salary > b.salary end

local function report(min_age)
  local groups = {}
  for _, r in ipairs(people) do
    if r.active and r.age >= min_age then
      local g = groups[r.dept]
      if not g then g = {}; groups[r.dept] = g end
      g[#g + 1] = r
    end
  end
  local acc = 0
  for _, rs in pairs(groups) do
    table.sort(rs, by_salary_desc)
    acc = acc + #rs
    for i = 1, math.min(10, #rs) do acc = acc + rs[i].salary end
    for _, r in ipairs(rs) do acc = acc + r.age end
  end
  return acc
end

local function bench()
  local total = 0
  for _, min_age in ipairs({25, 30, 35, 40, 45, 50}) do total = total + report(min_age) end
  return total
end

return bench
