// Loops that only build values (literals, native results, data instances) must not grow the heap
// without bound: their garbage is reclaimed at the loop's own allocation points.
#include <gtest/gtest.h>

#include <string>

#include "runtime/runtime.h"
#include "natives/printing.h"
#include "vm/vm.h"

namespace varneth::vm {
namespace {

TEST(VmGcLoops, GarbageOfLongLoopsIsReclaimed) {
  const char* loops[] = {
      "(loop [i 0] (if (< i 200000) (do [i i] (recur (+ i 1))) :done))",
      "(loop [i 0] (if (< i 200000) (do {:k [i]} #{i} (recur (+ i 1))) :done))",
      "(loop [i 0] (if (< i 200000) (do (str \"n\" i) (recur (+ i 1))) :done))",
      "(defdata Box (Box [v])) (loop [i 0] (if (< i 200000) (do (Box i) (recur (+ i 1))) :done))",
  };
  for (const char* text : loops) {
    Runtime rt;
    auto r = rt.eval_str(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().to_string();
    EXPECT_EQ(natives::value_to_pr_string(rt.vm(), r.value()), ":done") << text;
    EXPECT_LT(rt.vm().heap.size(), 50000u) << text;
  }
}

// The collector is paced by the bytes texts allocate: a text grown in place by small appends costs
// what it grew by, so it collects seldom; long texts made and dropped at once collect as often as
// their size asks for.
TEST(VmGcLoops, TextsAreChargedTheBytesTheyAllocate) {
#if VARNETH_GC_STRESS
  GTEST_SKIP() << "the stress build collects at every allocation point";
#endif
  struct Case {
    const char* text;
    size_t min_collections, max_collections;
  };
  const Case cases[] = {
      // 20 k appends to a text of up to 110 kB: about 1.5 MB allocated in all.
      {"(string-length (reduce (fn [s i] (str s i \",\")) \"\" (range 20000)))", 0, 40},
      // 400 copies of a 64 kB text, each extended past where the text ends: 25 MB allocated.
      {"(let [big (apply str (repeat 65536 \"x\"))]"
       "  (loop [i 0 n 0] (if (< i 400) (recur (+ i 1) (+ n (string-length (str big i)))) n)))",
       20, 100000},
  };
  for (const Case& c : cases) {
    Runtime rt;
    const size_t before = rt.vm().heap.collections();
    auto r = rt.eval_str(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().to_string();
    const size_t collections = rt.vm().heap.collections() - before;
    EXPECT_GE(collections, c.min_collections) << c.text;
    EXPECT_LE(collections, c.max_collections) << c.text;
  }
}

}  // namespace
}  // namespace varneth::vm
