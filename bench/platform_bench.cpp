// Figures for the platform layer's persistent collections against the std containers doing the same
// work. Prints ns per operation and the ratio (ours / std) at 1e3, 1e5 and 1e6 elements.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <random>
#include <string>
#include <time.h>
#include <unordered_map>
#include <vector>

#include "platform/pmap.h"
#include "platform/pvector.h"

using namespace varneth::platform;

namespace {

// Being volatile, every store to sink must be performed, so each measured loop's result is
// consumed and the loop is kept.
volatile uint64_t sink;

// CPU time of this thread in ns: on a busy machine, wall time also counts the time spent waiting.
double cpu_ns() {
  timespec ts;
  // Thread CPU time leaves out the time this thread spends descheduled.
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Best-of-several ns per operation of `run`, which performs `ops` operations per call.
double ns_per_op(size_t ops, const std::function<void()>& run) {
  using clock = std::chrono::steady_clock;
  double best = 1e300;
  // The deadline is wall time, measured from before the first round.
  auto deadline = clock::now() + std::chrono::milliseconds(150);
  int rounds = 0;
  do {
    double t0 = cpu_ns();
    run();
    double ns = cpu_ns() - t0;
    best = std::min(best, ns / static_cast<double>(ops));
    ++rounds;
  } while (rounds < 3 || (clock::now() < deadline && rounds < 50));
  return best;
}

void row(const char* what, size_t n, double ours, double theirs, const char* against) {
  // The ratio is ours / std, so a value above 1 means the persistent collection took longer.
  std::printf("%-22s %9zu %10.2f %10.2f %8.2fx   %s\n", what, n, ours, theirs, ours / theirs, against);
}

// Draws count indices in [0, n) from a seeded generator, so the same seed gives the same sequence
// and both sides of a row probe the same positions.
std::vector<size_t> random_indices(size_t n, size_t count, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<size_t> out(count);
  for (auto& i : out) i = rng() % n;
  return out;
}

void bench_vector(size_t n) {
  using V = PVector<int64_t>;
  V::Builder b;
  std::vector<int64_t> sv;
  // Both vectors get the same elements 0 .. n-1 so probes read matching values.
  for (size_t i = 0; i < n; ++i) b.push_back(static_cast<int64_t>(i)), sv.push_back(static_cast<int64_t>(i));
  const V pv = b.finish();
  const size_t probes = 1000000;
  // There are always 1e6 probe indices, whatever n is.
  const auto idx = random_indices(n, probes, 1);

  row("vector push_back", n,
      ns_per_op(n, [&] {
        V v;
        // Each push_back returns a new vector that replaces v, so this times the persistent path
        // one element at a time.
        for (size_t i = 0; i < n; ++i) v = v.push_back(static_cast<int64_t>(i));
        sink = v.size();
      }),
      ns_per_op(n, [&] {
        std::vector<int64_t> v;
        for (size_t i = 0; i < n; ++i) v.push_back(static_cast<int64_t>(i));
        sink = v.size();
      }),
      "std::vector");
  row("vector push (builder)", n,
      ns_per_op(n, [&] {
        V::Builder vb;
        for (size_t i = 0; i < n; ++i) vb.push_back(static_cast<int64_t>(i));
        // finish is inside the timing, so the builder's figure includes turning it into a vector.
        sink = vb.finish().size();
      }),
      ns_per_op(n, [&] {
        std::vector<int64_t> v;
        for (size_t i = 0; i < n; ++i) v.push_back(static_cast<int64_t>(i));
        sink = v.size();
      }),
      "std::vector");
  row("vector push_front", n,
      ns_per_op(n, [&] {
        V v;
        for (size_t i = 0; i < n; ++i) v = v.push_front(static_cast<int64_t>(i));
        sink = v.size();
      }),
      ns_per_op(n, [&] {
        // std::deque stands in because std::vector has no push_front.
        std::deque<int64_t> v;
        for (size_t i = 0; i < n; ++i) v.push_front(static_cast<int64_t>(i));
        sink = v.size();
      }),
      "std::deque");
  row("vector random index", n,
      ns_per_op(probes, [&] {
        uint64_t s = 0;
        for (size_t i : idx) s += static_cast<uint64_t>(pv[i]);
        sink = s;
      }),
      ns_per_op(probes, [&] {
        uint64_t s = 0;
        for (size_t i : idx) s += static_cast<uint64_t>(sv[i]);
        sink = s;
      }),
      "std::vector");
  // probes is 1e6 here, so this is 200000 updates over the first entries of idx.
  const size_t updates = std::min<size_t>(probes, 200000);
  row("vector update", n,
      ns_per_op(updates, [&] {
        V v = pv;
        // Each set returns a new vector; pv itself stays as built for the later rows.
        for (size_t k = 0; k < updates; ++k) v = v.set(idx[k], static_cast<int64_t>(k));
        sink = v.size();
      }),
      ns_per_op(updates, [&] {
        std::vector<int64_t>& v = sv;
        // Each slot idx[k] gets its own index written back, so sv keeps the values 0 .. n-1 that
        // later rows read.
        for (size_t k = 0; k < updates; ++k) v[idx[k]] = static_cast<int64_t>(idx[k]);
        sink = v.size();
      }),
      "std::vector (in place)");
  // Enough passes for about 1e7 elements per timing: n = 1000 gives 10000 passes, n = 1e6 gives
  // 10.
  const size_t passes = std::max<size_t>(1, 10000000 / n);
  row("vector iteration", n,
      ns_per_op(n * passes, [&] {
        uint64_t s = 0;
        for (size_t p = 0; p < passes; ++p)
          for (int64_t x : pv) s += static_cast<uint64_t>(x);
        sink = s;
      }),
      ns_per_op(n * passes, [&] {
        uint64_t s = 0;
        for (size_t p = 0; p < passes; ++p)
          for (int64_t x : sv) s += static_cast<uint64_t>(x);
        sink = s;
      }),
      "std::vector");
  row("vector iteration chunk", n,
      ns_per_op(n * passes, [&] {
        uint64_t s = 0;
        for (size_t p = 0; p < passes; ++p)
          pv.for_each_chunk([&](const int64_t* q, size_t m) {
            for (size_t i = 0; i < m; ++i) s += static_cast<uint64_t>(q[i]);
          });
        sink = s;
      }),
      ns_per_op(n * passes, [&] {
        uint64_t s = 0;
        for (size_t p = 0; p < passes; ++p)
          for (int64_t x : sv) s += static_cast<uint64_t>(x);
        sink = s;
      }),
      "std::vector");
  const size_t splits = 20000;
  row("vector split", n,
      ns_per_op(splits, [&] {
        uint64_t s = 0;
        for (size_t k = 0; k < splits; ++k) s += pv.take(idx[k]).size() + pv.drop(idx[k]).size();
        sink = s;
      }) / 2,
      ns_per_op(splits / 10, [&] {
        uint64_t s = 0;
        for (size_t k = 0; k < splits / 10; ++k) {
          std::vector<int64_t> a(sv.begin(), sv.begin() + static_cast<long>(idx[k]));
          std::vector<int64_t> b(sv.begin() + static_cast<long>(idx[k]), sv.end());
          s += a.size() + b.size();
        }
        sink = s;
      }) / 2,
      "std::vector copy of the part");
  // Each of take, drop and slice alone, against copying the part out of a std::vector.
  auto part_row = [&](const char* what, auto&& ours, auto&& theirs) {
    row(what, n,
        ns_per_op(splits, [&] {
          uint64_t s = 0;
          for (size_t k = 0; k < splits; ++k) s += ours(idx[k]).size();
          sink = s;
        }),
        ns_per_op(splits / 10, [&] {
          uint64_t s = 0;
          for (size_t k = 0; k < splits / 10; ++k) s += theirs(idx[k]).size();
          sink = s;
        }),
        "std::vector copy of the part");
  };
  auto copy = [&](size_t from, size_t to) {
    return std::vector<int64_t>(sv.begin() + static_cast<long>(from), sv.begin() + static_cast<long>(to));
  };
  part_row("vector take", [&](size_t i) { return pv.take(i); }, [&](size_t i) { return copy(0, i); });
  part_row("vector drop", [&](size_t i) { return pv.drop(i); }, [&](size_t i) { return copy(i, n); });
  // The slice starts at i / 2 and holds n / 2 elements; since i < n its end stays within n, e.g. n
  // = 1000 and i = 999 slice 499 .. 999.
  part_row("vector slice", [&](size_t i) { return pv.slice(i / 2, i / 2 + n / 2); },
           [&](size_t i) { return copy(i / 2, i / 2 + n / 2); });
  const V half_a = pv.take(n / 2), half_b = pv.drop(n / 2);
  const std::vector<int64_t> sa(sv.begin(), sv.begin() + static_cast<long>(n / 2)),
      sb(sv.begin() + static_cast<long>(n / 2), sv.end());
  const size_t joins = 20000;
  row("vector concat", n,
      ns_per_op(joins, [&] {
        uint64_t s = 0;
        // Odd and even k alternate the order of the halves, so both orders are timed.
        for (size_t k = 0; k < joins; ++k) s += (k & 1 ? half_a.concat(half_b) : half_b.concat(half_a)).size();
        sink = s;
      }),
      ns_per_op(joins / 10, [&] {
        uint64_t s = 0;
        for (size_t k = 0; k < joins / 10; ++k) {
          std::vector<int64_t> v;
          // Reserving n first keeps the two inserts from reallocating part way.
          v.reserve(n);
          v.insert(v.end(), sa.begin(), sa.end());
          v.insert(v.end(), sb.begin(), sb.end());
          s += v.size();
        }
        sink = s;
      }),
      "std::vector copy of both");
}

struct KeyHash {
  // Hashes the 8-byte key with SipHasher13 under the keys the map supplies; equality is plain
  // integer comparison.
  static uint64_t hash(const uint64_t& k, const HashKeys& keys) {
    SipHasher13 h(keys);
    h.write_u64(k);
    return h.finish();
  }
  static bool equal(const uint64_t& a, const uint64_t& b) { return a == b; }
};
// The std map hashes with the same keyed SipHash, so both do the same work per key.
struct StdHash {
  // Fixed keys, so hashing and bucket placement are the same in every run.
  HashKeys keys{1, 2};
  size_t operator()(uint64_t k) const { return KeyHash::hash(k, keys); }
};

void bench_map(size_t n) {
  using M = PMap<uint64_t, uint64_t, KeyHash>;
  using S = std::unordered_map<uint64_t, uint64_t, StdHash>;
  // Seeding with n gives each size its own keys, repeated from run to run.
  std::mt19937_64 rng(n);
  std::vector<uint64_t> keys(n), absent(n);
  for (auto& k : keys) k = rng();
  for (auto& k : absent) k = rng();
  M::Builder b;
  S sm;
  for (uint64_t k : keys) b.insert(k, k), sm.emplace(k, k);
  const M pm = b.finish();
  const size_t probes = 1000000;
  std::vector<uint64_t> hit(probes), miss(probes);
  // Hits are drawn from the inserted keys and misses from the separately drawn set, each picked at
  // random positions.
  for (size_t i = 0; i < probes; ++i) hit[i] = keys[rng() % n], miss[i] = absent[rng() % n];

  row("map insert", n,
      ns_per_op(n, [&] {
        M m;
        for (uint64_t k : keys) m = m.insert(k, k);
        sink = m.size();
      }),
      ns_per_op(n, [&] {
        S m;
        for (uint64_t k : keys) m.emplace(k, k);
        sink = m.size();
      }),
      "std::unordered_map");
  row("map insert (builder)", n,
      ns_per_op(n, [&] {
        M::Builder mb;
        for (uint64_t k : keys) mb.insert(k, k);
        sink = mb.finish().size();
      }),
      ns_per_op(n, [&] {
        S m;
        for (uint64_t k : keys) m.emplace(k, k);
        sink = m.size();
      }),
      "std::unordered_map");
  auto lookups = [&](const std::vector<uint64_t>& ks) {
    // The label is chosen by whether ks is the hit vector itself.
    row(&ks == &hit ? "map lookup hit" : "map lookup miss", n,
        ns_per_op(probes, [&] {
          uint64_t s = 0;
          for (uint64_t k : ks)
            if (const uint64_t* v = pm.find(k)) s += *v;
          sink = s;
        }),
        ns_per_op(probes, [&] {
          uint64_t s = 0;
          for (uint64_t k : ks)
            if (auto it = sm.find(k); it != sm.end()) s += it->second;
          sink = s;
        }),
        "std::unordered_map");
  };
  lookups(hit);
  lookups(miss);
  row("map remove", n,
      ns_per_op(n, [&] {
        M m = pm;
        // Each remove returns a new map; pm is left as built for the iteration row.
        for (uint64_t k : keys) m = m.remove(k);
        sink = m.size();
      }),
      ns_per_op(n, [&] {
        // The copy of sm is made inside the timed run, so the std figure includes copying the
        // whole map.
        S m = sm;
        auto t0 = std::chrono::steady_clock::now();
        for (uint64_t k : keys) m.erase(k);
        sink = m.size() + static_cast<uint64_t>((std::chrono::steady_clock::now() - t0).count() & 0);
      }),
      "std::unordered_map (incl. copy)");
  const size_t passes = std::max<size_t>(1, 10000000 / n);
  row("map iteration", n,
      ns_per_op(n * passes, [&] {
        uint64_t s = 0;
        for (size_t p = 0; p < passes; ++p)
          for (const auto& e : pm) s += e.second;
        sink = s;
      }),
      ns_per_op(n * passes, [&] {
        uint64_t s = 0;
        for (size_t p = 0; p < passes; ++p)
          for (const auto& e : sm) s += e.second;
        sink = s;
      }),
      "std::unordered_map");
}

}  // namespace

// Arguments (optional): "vector" or "map" to run one half, then the sizes to run (default 1e3 1e5 1e6).
int main(int argc, char** argv) {
  std::string only = argc > 1 ? argv[1] : "";
  std::vector<size_t> sizes;
  // strtod lets sizes be written as 1e5; the fraction is dropped by the cast.
  for (int i = 2; i < argc; ++i) sizes.push_back(static_cast<size_t>(std::strtod(argv[i], nullptr)));
  if (sizes.empty()) sizes = {1000, 100000, 1000000};
  std::printf("%-22s %9s %10s %10s %9s   %s\n", "operation", "elements", "ns/op", "std ns/op", "ratio", "std container");
  // A first argument other than "vector" or "map" runs neither half, only the header.
  if (only.empty() || only == "vector")
    for (size_t n : sizes) bench_vector(n);
  if (only.empty() || only == "map")
    for (size_t n : sizes) bench_map(n);
  return 0;
}
