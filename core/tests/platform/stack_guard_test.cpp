// Deep input on a thread with a small stack: the limits on nesting hold whatever the thread's stack
// size and the build's frame sizes, with the usual error instead of a crash.
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <stdexcept>

#include "platform/stack_guard.h"
#include "tests/compiler/test_util.h"
#include "tests/runtime/eval_test_util.h"

namespace varneth::vm {
namespace {

using testing::CompileFixture;

class SmallStack : public ::testing::Test, public CompileFixture {};

// Runs `body` on a new thread with a stack of `bytes`.
void run_with_stack(size_t bytes, std::function<void()> body) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t t;
  auto start = [](void* p) -> void* {
    (*static_cast<std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, start, &body), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

TEST_F(SmallStack, DeepFormsAreRefused) {
  Value form = Value::integer(1);
  for (int i = 0; i < 3000; ++i) form = Value::vector(varneth::PersistentVector{form});
  for (size_t kb : {512, 1024}) {
    std::string err;
    run_with_stack(kb << 10, [&] { err = error_of(form); });
    EXPECT_EQ(err, "invalid syntax: form nested too deeply") << kb << " KB";
  }
}

// Calls `f` once less than `left` bytes of the stack remain.
[[gnu::noinline]] void with_stack_left(size_t left, const std::function<void()>& f) {
  volatile char pad[256];
  pad[0] = 0;
  if (stack_nearly_exhausted(0, left))
    f();
  else
    with_stack_left(left, f);
  pad[255] = pad[0];  // not a tail call
}

// A collection started with little of the stack left runs elsewhere or later, never past the end;
// with more left than it needs, but less than a collection's room, it still runs (on a fresh segment).
TEST(StackRoom, CollectionsRunWhereThereIsRoom) {
  testing::EvalFixture f;
  const char* garbage = "(def g (loop [i 0 acc []] (if (< i 1000) (recur (+ i 1) (conj acc (str i))) acc))) (def g nil)";
  for (size_t left : {size_t{32} << 10, size_t{8} << 10, size_t{5} << 9}) {
    ASSERT_EQ(f.eval(garbage), "nil");
    const size_t before = f.rt.vm().heap.size();
    run_with_stack(256 * kFrameGrowth << 10, [&] { with_stack_left(left * kFrameGrowth, [&] { f.rt.vm().collect_garbage(); }); });
    if (left > (size_t{4} << 10)) {
      EXPECT_LT(f.rt.vm().heap.size() + 900, before) << left;
    }
    f.rt.vm().collect_garbage();
    EXPECT_LT(f.rt.vm().heap.size() + 900, before) << left;
  }
}

// Making an engine loads the stdlib, which collects deep in nested calls.
TEST_F(SmallStack, StdlibLoadsOnSmallStacks) {
  for (size_t kb : {64, 256}) {
    std::string out;
    run_with_stack(kb << 10, [&] {
      testing::EvalFixture f;
      auto st = f.rt.load_stdlib();
      out = st.ok() ? f.eval("(count (map inc (range 1000)))") : st.error().to_string();
    });
    // Under AddressSanitizer the compiler's own check stops the stdlib on the smaller stack.
    if (kFrameGrowth > 1 && kb == 64 && out.find("nested too deeply") != std::string::npos) continue;
    EXPECT_EQ(out, "1000") << kb << " KB";
  }
}

TEST_F(SmallStack, RunawayMacroExpansionIsAnExpansionError) {
  for (size_t kb : {256, 1024}) {
    std::string err;
    run_with_stack(kb << 10, [&] { err = error("(do (defmacro m [] '(m)) (m))"); });
    EXPECT_EQ(err, "macro expansion error: expansion nested too deeply") << kb << " KB";
  }
}

}  // namespace
}  // namespace varneth::vm

namespace varneth::vm {
namespace {

TEST(FreshStack, RunsTheBodyWithItsOwnRoomAndPassesExceptionsOn) {
  struct Probe {
    bool low_before = false, ran = false;
  } probe;
  ASSERT_TRUE(run_on_fresh_stack([](void* p) { static_cast<Probe*>(p)->ran = !stack_nearly_exhausted(); }, &probe));
  EXPECT_TRUE(probe.ran);
  EXPECT_THROW(run_on_fresh_stack([](void*) { throw std::runtime_error("inside"); }, nullptr), std::runtime_error);
  // Segments nest, up to their cap; the machine turns the end into an error.
  struct Depth {
    static void dive(void* p) {
      int& n = *static_cast<int*>(p);
      ++n;
      if (n < 1000) run_on_fresh_stack(dive, p);
    }
  };
  int n = 0;
  run_on_fresh_stack(Depth::dive, &n);
  EXPECT_GT(n, 4);
  EXPECT_LT(n, 1000);
}

// The stack left where it is called, as far as the guard lets a walk go, in steps of 4 KB.
[[gnu::noinline]] size_t room_left() {
  volatile char step[4096];
  step[0] = 0;
  return stack_nearly_exhausted() ? 0 : sizeof step + room_left() + step[0];
}

// Host code run from anywhere gets about the stack it gets at the top: deep in segments it goes to
// a fresh one the size of the thread's stack, or is refused (when every segment is taken).
struct HostProbe {
  size_t room = 0;
  bool ran = false;
  int depth = 0;
  static void measure(void* p) {
    auto* q = static_cast<HostProbe*>(p);
    q->ran = true;
    q->room = room_left();
  }
  static void from_segment(void* p) { static_cast<HostProbe*>(p)->ran = run_with_whole_stack(measure, p); }
  // Takes segments until none is left, then asks.
  static void down(void* p) {
    auto* q = static_cast<HostProbe*>(p);
    if (++q->depth < 1000 && run_on_fresh_stack(down, p)) return;
    q->ran = run_with_whole_stack(measure, p);
  }
};

TEST(FreshStack, HostCodeGetsTheWholeStackAnywhere) {
  HostProbe top;
  ASSERT_TRUE(run_with_whole_stack(HostProbe::measure, &top));
  HostProbe in_segment;
  ASSERT_TRUE(run_on_fresh_stack(HostProbe::from_segment, &in_segment));
  EXPECT_TRUE(in_segment.ran);
  EXPECT_GE(in_segment.room + (256 << 10), top.room);
  HostProbe deepest;
  run_on_fresh_stack(HostProbe::down, &deepest);
  EXPECT_LT(deepest.depth, 1000);
  if (deepest.ran) {
    EXPECT_GE(deepest.room + (256 << 10), top.room);
  }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr int kDeepCallbacks = 1000;  // sanitizer frames are several times larger
#else
constexpr int kDeepCallbacks = 10000;
#endif

// Recursion through natives that call back: deep on the main thread, an error on a small stack.
TEST(FreshStack, CallbackRecursion) {
  const char* walk = "(defn walk [t] (if (vector? t) (reduce + 0 (map walk t)) 1))";
  auto nest = [](int n) { return "(walk (loop [i 0 v 1] (if (< i " + std::to_string(n) + ") (recur (+ i 1) [v]) v)))"; };
  testing::EvalFixture f;
  f.eval(walk);
  EXPECT_EQ(f.eval(nest(kDeepCallbacks)), "1");
  // The host's stack or the count of frames runs out first, by the size of the machine's frames.
  const auto overflow = [](const std::string& r) {
    return r == "error: Value error: stack overflow: too many nested native calls" ||
           r == "error: Value error: stack overflow: too many nested calls";
  };
  const std::string deep = f.eval(nest(1000000));
  EXPECT_TRUE(overflow(deep)) << deep;
  EXPECT_EQ(f.eval(nest(10)), "1");
  std::string small;
  run_with_stack(256 << 10, [&] {
    testing::EvalFixture g;
    g.eval(walk);
    small = g.eval(nest(1000000));
  });
  EXPECT_TRUE(overflow(small)) << small;
}

}  // namespace
}  // namespace varneth::vm
