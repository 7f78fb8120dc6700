#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/pvector.h"
#include "tests/platform/counted_item.h"

using varneth::platform::PVector;

namespace {

using Vec = PVector<Item>;
using Model = std::vector<int>;

void expect_same(const Vec& v, const Model& m, std::mt19937_64& rng) {
  ASSERT_EQ(v.size(), m.size());
  size_t i = 0;
  for (const Item& x : v) ASSERT_EQ(x.v, m[i++]) << "iteration at " << i - 1;
  ASSERT_EQ(i, m.size());
  for (int k = 0; k < 20 && !m.empty(); ++k) {
    size_t j = rng() % m.size();
    ASSERT_EQ(v[j].v, m[j]) << "index " << j;
  }
}

Model model_slice(const Model& m, size_t from, size_t to) {
  from = std::min(from, m.size());
  to = std::min(to, m.size());
  return from < to ? Model(m.begin() + from, m.begin() + to) : Model();
}

Vec build(int from, size_t n) {
  Vec::Builder b;
  for (size_t i = 0; i < n; ++i) b.push_back(Item(from + static_cast<int>(i)));
  return b.finish();
}
Model build_model(int from, size_t n) {
  Model m;
  for (size_t i = 0; i < n; ++i) m.push_back(from + static_cast<int>(i));
  return m;
}

}  // namespace

// Random operation sequences over a pool of versions, each checked against std::vector; at the end
// every version ever made must still hold exactly what it held when it was made.
TEST(PVector, RandomOperationsMatchStdVectorAndOldVersionsStayIntact) {
  long live_before = Item::live;
  {
    std::mt19937_64 rng(12345);
    std::vector<Vec> versions{Vec()};
    std::vector<Model> models{Model()};
    int next = 0;
    for (int step = 0; step < 4000; ++step) {
      size_t pick = rng() % versions.size();
      const Vec& v = versions[pick];
      const Model& m = models[pick];
      Vec r;
      Model rm = m;
      size_t n = m.size();
      switch (rng() % 13) {
        case 0: case 1: {
          int k = 1 + static_cast<int>(rng() % 80);
          r = v;
          for (int i = 0; i < k; ++i) r = r.push_back(Item(next)), rm.push_back(next++);
          break;
        }
        case 2: {
          int k = 1 + static_cast<int>(rng() % 80);
          r = v;
          for (int i = 0; i < k; ++i) r = r.push_front(Item(next)), rm.insert(rm.begin(), next++);
          break;
        }
        case 3: {
          if (!n) continue;
          size_t i = rng() % n;
          r = v.set(i, Item(next));
          rm[i] = next++;
          break;
        }
        case 4: {
          size_t k = rng() % (n + 3);
          r = v.take(k);
          rm = model_slice(m, 0, k);
          break;
        }
        case 5: {
          size_t k = rng() % (n + 3);
          r = v.drop(k);
          rm = model_slice(m, k, n);
          break;
        }
        case 6: {
          size_t a = rng() % (n + 2), b = rng() % (n + 2);
          r = v.slice(a, b);
          rm = model_slice(m, a, b);
          break;
        }
        case 7: case 8: {
          size_t other = rng() % versions.size();
          r = v.concat(versions[other]);
          rm.insert(rm.end(), models[other].begin(), models[other].end());
          break;
        }
        case 9: {
          r = v.pop_back();
          if (!rm.empty()) rm.pop_back();
          break;
        }
        case 11: {
          // A run of changes on one copy: the leaves it shares are copied once, its own written.
          if (!n) continue;
          r = v;
          for (int k = 1 + static_cast<int>(rng() % 6); k > 0; --k) {
            size_t i = rng() % 4 ? rng() % std::min<size_t>(n, 40) : rng() % n;
            if (rng() % 2) i = n - 1 - i;
            r.assign(i, Item(next));
            rm[i] = next++;
          }
          break;
        }
        case 12: {
          // A stack: pushes at the front and drops of the first item, the head's slots reused.
          r = v;
          for (int k = 1 + static_cast<int>(rng() % 60); k > 0; --k) {
            if (rng() % 3 && !rm.empty()) {
              r = r.drop(1), rm.erase(rm.begin());
            } else {
              r = r.push_front(Item(next)), rm.insert(rm.begin(), next++);
            }
          }
          break;
        }
        case 10: {
          size_t k = rng() % 3000;
          r = build(next, k);
          rm = build_model(next, k);
          next += static_cast<int>(k);
          break;
        }
      }
      if (rm.size() > 150000) continue;  // keep the pool a sensible size
      expect_same(r, rm, rng);
      versions.push_back(std::move(r));
      models.push_back(std::move(rm));
      if (versions.size() > 60) {
        size_t drop = rng() % versions.size();
        versions.erase(versions.begin() + static_cast<long>(drop));
        models.erase(models.begin() + static_cast<long>(drop));
      }
    }
    for (size_t i = 0; i < versions.size(); ++i) expect_same(versions[i], models[i], rng);
  }
  EXPECT_EQ(Item::live, live_before);
}

// Large trees of every shape: built in bulk, by pushes at either end, and by many concatenations of
// uneven pieces, then cut at random points.
TEST(PVector, LargeTreesFromEveryKindOfGrowth) {
  std::mt19937_64 rng(7);
  Vec fronts;
  Model fm;
  for (int i = 0; i < 200000; ++i) fronts = fronts.push_front(Item(i)), fm.insert(fm.end(), i);
  std::reverse(fm.begin(), fm.end());
  expect_same(fronts, fm, rng);

  Vec joined;
  Model jm;
  int next = 0;
  while (jm.size() < 300000) {
    size_t k = 1 + rng() % (rng() % 2 ? 40 : 9000);
    Vec piece = build(next, k);
    if (rng() % 3 == 0) piece = piece.drop(rng() % (k / 2 + 1));  // ragged left edge
    Model pm = build_model(next, k);
    pm.erase(pm.begin(), pm.begin() + static_cast<long>(k - piece.size()));
    next += static_cast<int>(k);
    if (rng() % 4 == 0) {
      joined = piece.concat(joined);
      jm.insert(jm.begin(), pm.begin(), pm.end());
    } else {
      joined = joined.concat(piece);
      jm.insert(jm.end(), pm.begin(), pm.end());
    }
  }
  expect_same(joined, jm, rng);
  Vec both = joined.concat(fronts).concat(joined);
  Model bm = jm;
  bm.insert(bm.end(), fm.begin(), fm.end());
  bm.insert(bm.end(), jm.begin(), jm.end());
  expect_same(both, bm, rng);
  for (int k = 0; k < 30; ++k) {
    size_t a = rng() % bm.size(), b = rng() % bm.size();
    expect_same(both.slice(a, b), model_slice(bm, a, b), rng);
    // Cutting a vector apart and joining the halves gives it back.
    size_t c = rng() % bm.size();
    expect_same(both.take(c).concat(both.drop(c)), bm, rng);
  }
}

TEST(PVector, IteratorArithmeticAndChunks) {
  Vec v = build(0, 5000).push_front(Item(-1));
  auto it = v.begin();
  it += 1000;
  EXPECT_EQ(it->v, 999);
  EXPECT_EQ((it - 5)->v, 994);
  --it;
  EXPECT_EQ(it->v, 998);
  EXPECT_EQ(v.end() - v.begin(), 5001);
  EXPECT_EQ(it[2].v, 1000);
  size_t seen = 0;
  v.for_each_chunk([&](const Item* p, size_t n) {
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(p[i].v, static_cast<int>(seen + i) - 1);
    seen += n;
  });
  EXPECT_EQ(seen, v.size());
  PVector<std::string> s{"a", "b", "c"};
  EXPECT_EQ(s.back(), "c");
  EXPECT_EQ(PVector<std::string>::from_range(s.begin(), s.begin()).size(), 0u);
}

// Pushing onto an old version must not disturb the newer versions that share its buffer.
TEST(PVector, DivergentPushesFromOneVersion) {
  Vec base = build(0, 40);
  Vec a = base.push_back(Item(100)), b = base.push_back(Item(200));
  Vec c = base.push_front(Item(300)), d = base.push_front(Item(400));
  Vec a2 = a.push_back(Item(101));
  EXPECT_EQ(a[40].v, 100);
  EXPECT_EQ(b[40].v, 200);
  EXPECT_EQ(a2[40].v, 100);
  EXPECT_EQ(c[0].v, 300);
  EXPECT_EQ(d[0].v, 400);
  EXPECT_EQ(base.size(), 40u);
  Vec t = a2.take(41).push_back(Item(7));
  EXPECT_EQ(a2[41].v, 101);
  EXPECT_EQ(t[41].v, 7);
  // Pushes at the front of a short list and of what follows its first item.
  Vec s = Vec().push_front(Item(1)).push_front(Item(2)).push_front(Item(3));
  Vec s1 = s.drop(1).push_front(Item(4)), s2 = s.drop(1).push_front(Item(5)), s3 = s.push_front(Item(6));
  EXPECT_EQ(s[0].v, 3);
  EXPECT_EQ(s1[0].v, 4);
  EXPECT_EQ(s2[0].v, 5);
  EXPECT_EQ(s3[0].v, 6);
  EXPECT_EQ(s3[1].v, 3);
  EXPECT_EQ(s2[1].v, 2);
}

// A scan skips frozen leaves and subtrees found clean before; new items are seen at the next scan.
TEST(PVector, ScanSkipsCleanSubtrees) {
  std::vector<int> zeros(5000, 0);
  PVector<int> v = PVector<int>::from_range(zeros.begin(), zeros.end());
  int marked = 0;
  auto scan = [&](const int* p, size_t n) {
    bool dirty = false;
    for (size_t i = 0; i < n; ++i)
      if (p[i]) ++marked, dirty = true;
    return dirty;
  };
  EXPECT_EQ(v.scan_clean(scan), 5000u);
  EXPECT_LT(v.scan_clean(scan), 64u);  // the head and tail only
  PVector<int> w = v;
  for (int i = 1; i <= 100; ++i) w = w.push_back(i).push_front(i);
  w = w.set(2500, 7).concat(v.drop(10)).take(8000);
  w.scan_clean(scan);
  EXPECT_EQ(marked, 201);
  marked = 0;
  w.scan_clean(scan);
  EXPECT_EQ(marked, 201);
  EXPECT_LT(v.scan_clean(scan), 64u);
}

// A builder told how many items to expect sizes its first leaf for them, and still builds the same
// vector when it gets fewer or more; pushes onto the result and changes to it leave it intact.
TEST(PVector, BuilderExpectingAnyCountOfItems) {
  std::mt19937_64 rng(3);
  const long live_before = Item::live;
  const std::pair<size_t, size_t> cases[] = {{1, 1},  {2, 3},   {3, 40},  {40, 2},  {16, 16},
                                             {32, 32}, {32, 33}, {33, 32}, {64, 65}, {1000, 5}};
  for (const auto& [expected, pushed] : cases) {
    SCOPED_TRACE(std::to_string(expected) + " expected, " + std::to_string(pushed) + " pushed");
    Vec::Builder b;
    b.reserve(expected);
    for (size_t i = 0; i < pushed; ++i) b.push_back(Item(static_cast<int>(i)));
    const Vec v = b.finish();
    Model m = build_model(0, pushed);
    expect_same(v, m, rng);
    Vec longer = v;
    Model lm = m;
    for (int k = 0; k < 40; ++k) longer = longer.push_back(Item(1000 + k)), lm.push_back(1000 + k);
    const Vec changed = v.set(pushed - 1, Item(-5));
    expect_same(longer, lm, rng);
    expect_same(v, m, rng);
    m.back() = -5;
    expect_same(changed, m, rng);
  }
  EXPECT_EQ(Item::live, live_before);
}
