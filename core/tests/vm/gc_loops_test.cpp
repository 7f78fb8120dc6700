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

}  // namespace
}  // namespace varneth::vm
