// Deep input on a thread with a small stack: the limits on nesting hold whatever the thread's stack
// size and the build's frame sizes, with the usual error instead of a crash.
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>

#include "tests/compiler/test_util.h"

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

TEST_F(SmallStack, RunawayMacroExpansionIsAnExpansionError) {
  for (size_t kb : {256, 1024}) {
    std::string err;
    run_with_stack(kb << 10, [&] { err = error("(do (defmacro m [] '(m)) (m))"); });
    EXPECT_EQ(err, "macro expansion error: expansion nested too deeply") << kb << " KB";
  }
}

}  // namespace
}  // namespace varneth::vm
