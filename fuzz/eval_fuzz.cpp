// Evaluation of arbitrary program text, on a bare runtime, with the stdlib (VARNETH_FUZZ_STDLIB), or
// as an agent evaluation with a journal (VARNETH_FUZZ_AGENT).
//
// The language's own failures (reading, compiling, running, the step budget, exhausted memory) are
// all fine outcomes; a finding is a crash, a sanitizer report, a leak, or a C++ exception that
// escapes. After a failed evaluation the runtime must still evaluate a small form correctly.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "embed/value.h"
#include "memory_cap.h"
#include "natives/printing.h"
#include "natives/stdout_writer.h"
#include "runtime/agent.h"
#include "runtime/runtime.h"
#include "vm/vm.h"

namespace {

using varneth::vm::EvalError;
using varneth::vm::Runtime;
using varneth::vm::Status;
using varneth::vm::VM;
using varneth::vm::VMError;
using varneth::vm::VMValue;

constexpr size_t kMaxInput = 4096;
// The host is polled every kPollEvery backward jumps and calls; after kMaxPolls polls the evaluation
// ends, so endless loops and runaway recursion stay short.
constexpr int32_t kPollEvery = 32;
constexpr int kMaxPolls = 300;
// Memory an input may take on top of what is live when it starts.
constexpr size_t kMemoryPerInput = size_t{32} << 20;

struct Budget {
  VM* vm = nullptr;
  int polls = 0;
};

Status poll(void* ctx) {
  auto* b = static_cast<Budget*>(ctx);
  b->vm->interp.poll_countdown = kPollEvery;
  if (++b->polls > kMaxPolls) return VMError::host_interrupt("step budget spent");
  return {};
}

void start_budget(Budget& b) {
  b.polls = 0;
  b.vm->interp.poll_countdown = kPollEvery;
}

// What a host does with a value it gets back: the printed form and the exchange value.
void use_value(Runtime& rt, VMValue v) {
  std::string printed = varneth::vm::natives::value_to_pr_string(rt.vm(), v);
  if (auto x = varneth::embed::value::from_vm(rt.vm(), v)) {
    std::string shown = x->display();
    (void)x->hash();
  }
}

Runtime make_runtime() {
#ifdef VARNETH_FUZZ_STDLIB
  auto rt = Runtime::with_stdlib();
  if (!rt.ok()) {
    std::fprintf(stderr, "stdlib failed to load: %s\n", rt.error().to_string().c_str());
    std::abort();
  }
  return std::move(rt).value();
#else
  return Runtime();
#endif
}

// Loading the stdlib costs far more than most inputs, so a runtime is kept from one input to the
// next as long as the input left it as it was: the same globals with the same values, the same
// macros, effects and data types. Anything else (or exhausted memory) and the next input gets a new
// one, so an input that fails alone fails the same way from a fresh runtime.
struct Kept {
  std::optional<Runtime> rt;
  std::vector<VMValue> globals;
  varneth::vm::MacroTable macros;
  varneth::vm::EffectId next_effect_id = 0;
  // Every registration rebinds its name to an id the name did not lead to.
  std::unordered_map<varneth::vm::InternId, varneth::vm::TypeId, varneth::vm::FastIdHash> type_names;

  Runtime& get() {
    if (!rt) {
      rt.emplace(make_runtime());
      VM& vm = rt->vm();
      globals = vm.globals;
      macros = rt->macros();
      next_effect_id = vm.next_effect_id;
      type_names = vm.type_registry.name_to_id;
    }
    return *rt;
  }

  static bool same(VMValue a, VMValue b) {
    return a == b || (a.is_float() && b.is_float() && std::isnan(a.float_val()) && std::isnan(b.float_val()));
  }
  bool unchanged() const {
    const VM& vm = rt->vm();
    if (vm.globals.size() != globals.size() || rt->macros() != macros || vm.next_effect_id != next_effect_id ||
        vm.type_registry.name_to_id != type_names)
      return false;
    for (size_t i = 0; i < globals.size(); ++i)
      if (!same(vm.globals[i], globals[i])) return false;
    return true;
  }
};

Kept kept;

// Evaluates the text; true when it ended in a failure (any kind).
bool evaluate(Runtime& rt, std::string_view text) {
#ifdef VARNETH_FUZZ_AGENT
  varneth::vm::AgentJournal journal;
  auto r = varneth::vm::eval_str_agent(rt, text, rt.intern("<agent>"), journal);
  if (!r.ok()) {
    (void)r.error().to_string();
    return true;
  }
  for (const auto& item : r.value()) use_value(rt, item.value);
  return false;
#else
  auto r = rt.eval_str(text);
  if (!r.ok()) {
    (void)r.error().to_string();
    return true;
  }
  use_value(rt, r.value());
  return false;
#endif
}

// After any failure the runtime goes on as between evaluations.
void check_usable(Runtime& rt, Budget& budget) {
  start_budget(budget);
  auto r = rt.eval_str("((fn [x] [x x]) 7)");
  if (!r.ok() || varneth::vm::natives::value_to_pr_string(rt.vm(), r.value()) != "[7 7]") {
    std::fprintf(stderr, "runtime unusable after a failed evaluation: %s\n",
                 r.ok() ? varneth::vm::natives::value_to_pr_string(rt.vm(), r.value()).c_str()
                        : r.error().to_string().c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Programs print; their output goes nowhere (libFuzzer reports on standard error).
  int devnull = open("/dev/null", O_WRONLY);
  if (devnull >= 0) dup2(devnull, STDOUT_FILENO);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return -1;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Runtime& rt = kept.get();
  Budget budget;
  budget.vm = &rt.vm();
  rt.vm().set_poll_hook(poll, &budget);
  start_budget(budget);
  bool failed, out_of_memory = false;
  varneth::fuzz::allow_memory(kMemoryPerInput);
  try {
    failed = evaluate(rt, text);
  } catch (const std::bad_alloc&) {
    rt.vm().reset_after_abandoned_run();
    failed = out_of_memory = true;
  } catch (const varneth::vm::natives::StdoutFailure&) {
    rt.vm().reset_after_abandoned_run();
    failed = true;
  }
  varneth::fuzz::allow_memory(SIZE_MAX);
  if (failed) check_usable(rt, budget);
  rt.vm().set_poll_hook(nullptr, nullptr);
  if (out_of_memory || !kept.unchanged()) kept.rt.reset();
  return 0;
}
