// The embedding engine and the default console and random handlers.
#include "embed/engine.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <tuple>

#include "embed/python.h"
#include "natives/printing.h"
#include "platform/stack_guard.h"
#include "platform/utf8.h"
#include "vm/vm.h"

namespace varneth::embed::engine {

using error::Error;
using vm::VMValue;

// ---- errors -----------------------------------------------------------------------------------

Error from_eval_error(const vm::EvalError& err) {
  // Runtime is also the stage for any kind value outside the three cases below.
  Error::Stage stage = Error::Stage::Runtime;
  switch (err.kind()) {
    case vm::EvalError::Kind::Parse: stage = Error::Stage::Parse; break;
    case vm::EvalError::Kind::Compile: stage = Error::Stage::Compile; break;
    case vm::EvalError::Kind::Runtime: stage = Error::Stage::Runtime; break;
  }
  return Error::varneth(stage, err.to_string());
}

namespace {

// Nullopt both when no source was given and when the id is not one the machine's interner knows.
std::optional<std::string> source_name(const vm::VM& m, const std::optional<InternId>& id) {
  if (!id || !m.interner.valid(*id)) return std::nullopt;
  return std::string(m.interner.text(*id));
}

// The 1-based line and column of a byte offset of the text, the column counted in characters.
std::pair<uint64_t, uint64_t> line_and_column(std::string_view text, size_t offset) {
  std::string_view before = text.substr(0, std::min(offset, text.size()));
  size_t nl = before.rfind('\n');
  uint64_t line = static_cast<uint64_t>(std::count(before.begin(), before.end(), '\n')) + 1;
  std::string_view last = nl == std::string_view::npos ? before : before.substr(nl + 1);
  return {line, platform::utf8::count(last) + 1};
}

}  // namespace

// Compile and runtime spans hold 0-based line and column numbers and their own source id, hence
// the +1 and the override of the given source name below; a reading error's span holds only a byte
// offset into `src`, which is resolved here instead.
Error from_eval_error(const vm::EvalError& err, const vm::VM& m, std::string_view src, InternId source) {
  error::Where w;
  w.source = source_name(m, source);
  std::optional<Span> span;
  if (const auto* e = err.parse_error()) {
    // A reading error's span holds byte offsets into this text only.
    if (e->span) std::tie(w.line, w.column) = line_and_column(src, e->span->start);
  } else if (const auto* e = err.compile_error()) {
    span = e->span;
  } else if (const auto* e = err.runtime_error()) {
    span = e->span;
    // Kept so that the Python exception of the failed host callback can later be attached as the
    // cause when its tag matches.
    w.host_cause = e->kind.host_cause();
    // The machine's trace is innermost first; the host's, as Python's, outermost first.
    for (auto it = e->stack_trace.rbegin(); it != e->stack_trace.rend(); ++it) {
      error::Where::Frame f;
      f.function = it->name;
      if (it->span) {
        f.source = source_name(m, it->span->source_id);
        f.line = it->span->line + 1;
        f.column = it->span->col + 1;
      }
      w.trace.push_back(std::move(f));
    }
  }
  if (span) {
    // The span's source wins only when its id resolves; otherwise the name from `source` stays.
    if (auto name = source_name(m, span->source_id)) w.source = std::move(name);
    w.line = span->line + 1;
    w.column = span->col + 1;
  }
  return from_eval_error(err).located(std::move(w));
}

// An interrupting error must not be catchable by the language, so it becomes a host interrupt; any
// other becomes an ordinary value error with the kind's prefixed display text.
vm::VMError host_error(const Error& err) {
  if (err.interrupts()) return vm::VMError::host_interrupt(err.display());
  return vm::VMError::value_error(err.display());
}

namespace {

// An empty Status for success; a failure gets no place, as it comes from outside an evaluation.
error::Status status_of(const vm::EvalStatus& s) {
  if (s.ok()) return {};
  return from_eval_error(s.error());
}

}  // namespace

// ---- construction -----------------------------------------------------------------------------

// Loading the stdlib compiles its forms, whose deepest need more stack than the smallest threads
// have (32 KB): with less than this left, the stdlib loads on a fresh stack segment.
constexpr size_t kStdlibStackRoom = 256 * 1024;

error::Result<Engine> Engine::create() {
  std::optional<vm::EvalResult<vm::Runtime>> made;
  auto load = [&] { made.emplace(vm::Runtime::with_stdlib()); };
  // Loads directly unless the stack is nearly exhausted; then it tries a fresh stack segment, and
  // loads on the current stack only if that segment could not be run. The result goes through the
  // optional because the lambda cannot return it.
  if (!stack_nearly_exhausted(1, kStdlibStackRoom) || !run_on_fresh_stack(load)) load();
  auto& rt = *made;
  if (!rt) return from_eval_error(rt.error());
  return Engine(std::move(rt).value());
}

Engine Engine::bare() { return Engine(vm::Runtime()); }

// A failure of either step is returned as it is, and no engine is handed out.
error::Result<Engine> Engine::with_default_handlers() {
  auto e = create();
  if (!e) return std::move(e).error();
  if (auto s = e->install_default_handlers(); !s) return std::move(s).error();
  return std::move(e).value();
}

error::Status Engine::install_default_handlers() {
  // Registration fails only when the runtime has no such effect, so each failure is reported as
  // EffectNotFound for that name.
  if (!runtime_.register_native_handler_by_name("console", default_console_handler()).ok())
    return Error::effect_not_found("console");
  if (!runtime_.register_native_handler_by_name("random", default_random_handler()).ok())
    return Error::effect_not_found("random");
  return {};
}

// ---- operations -------------------------------------------------------------------------------

error::Result<VMValue> Engine::eval(std::string_view src) {
  auto r = runtime_.eval_str(src);
  // The runtime's own source id for unnamed evaluations locates the failure.
  if (!r) return from_eval_error(r.error(), machine(), src, runtime_.eval_source());
  return *r;
}

error::Result<VMValue> Engine::eval_with_source(std::string_view src, std::string_view source_name) {
  // The name is interned on every call, so repeated calls with one name share one id.
  InternId id = runtime_.intern(source_name);
  auto r = runtime_.eval_str_with_source(src, id);
  if (!r) return from_eval_error(r.error(), machine(), src, id);
  return *r;
}

void Engine::reset_after_abandoned_run() { machine().reset_after_abandoned_run(); }

std::optional<uint64_t> Engine::effect_id(std::string_view name) const { return runtime_.get_effect_id(name); }

error::Result<std::vector<vm::AgentEvalResult>> Engine::eval_agent(std::string_view src,
                                                                   vm::AgentJournal& journal) {
  InternId source = runtime_.intern("<agent>");
  auto r = vm::eval_str_agent(runtime_, src, source, journal);
  if (!r) return from_eval_error(r.error(), machine(), src, source);
  return std::move(r).value();
}

// Each value line is followed by its lineage message line, if any. Only the final newline is
// dropped, so no results give an empty text and a single result without lineage gives just its
// display.
std::string agent_text(const std::vector<AgentResult>& results) {
  std::string out;
  for (const AgentResult& r : results) {
    r.value.display_to(out);
    out += '\n';
    if (r.lineage_message) {
      out += *r.lineage_message;
      out += '\n';
    }
  }
  if (!out.empty()) out.pop_back();
  return out;
}

error::Status Engine::define_fn(std::string_view name, vm::DynamicNativeFunc fn) {
  return status_of(runtime_.define_fn(name, std::move(fn)));
}

error::Status Engine::register_handler(std::string_view effect, vm::NativeHandler handler) {
  if (!runtime_.register_native_handler_by_name(effect, std::move(handler)).ok())
    return Error::effect_not_found(std::string(effect));
  return {};
}

// ---- default handlers -------------------------------------------------------------------------

namespace {

// A line of standard input without its terminator; empty at the end of input or on failure.
std::string read_stdin_line() {
  // getline allocates and grows the buffer itself; it is freed below whether or not the read
  // succeeded.
  char* line = nullptr;
  size_t cap = 0;
  ssize_t n = ::getline(&line, &cap, stdin);
  std::string out;
  if (n > 0) {
    out.assign(line, static_cast<size_t>(n));
    // A "\n" and then a "\r" are removed, so both LF and CRLF terminators go.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    if (!out.empty() && out.back() == '\r') out.pop_back();
  }
  std::free(line);
  return out;
}

// What `print` writes for a value: a string as it is, anything else in its readable rendering.
vm::Result<std::string> printed_text(vm::NativeContext& m, VMValue v) {
  // Strings print without quotes; other values take the readable rendering (the `true` flag).
  if (auto s = m.string_of(v)) return std::string(*s);
  return vm::natives::render_value(m, v, true);
}

// xoshiro256** seeded from the operating system's entropy source, one per thread.
class Rng {
 public:
  Rng() {
    std::random_device dev;
    // Each 64-bit word is built from two 32-bit draws of the device.
    for (auto& word : s_) word = (uint64_t{dev()} << 32) | dev();
    // An all-zero state would stay zero forever, since every step below only xors, shifts and
    // rotates it, so one word is forced to 1.
    if ((s_[0] | s_[1] | s_[2] | s_[3]) == 0) s_[0] = 1;
  }
  uint64_t next() {
    // The output is taken from the state before it is advanced, so the first call already depends
    // on the seed.
    const uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }
  // Uniform in [0, n) for n >= 1, without bias: widening multiplication with rejection.
  uint64_t below(uint64_t n) {
    // Shifts n until its top bit is set, giving m in [2^63, 2^64); a draw is accepted when the low
    // half of next()*n is below m, so at most half of the draws are rejected. Example: n = 6, clz
    // 61, m = 3·2^62, so about a quarter are rejected. n must not be 0, as clz of 0 is undefined.
    const uint64_t zone = (n << __builtin_clzll(n)) - 1;
    for (;;) {
      const unsigned __int128 product = static_cast<unsigned __int128>(next()) * n;
      // The high half of the 128-bit product is the result, in [0, n).
      if (static_cast<uint64_t>(product) <= zone) return static_cast<uint64_t>(product >> 64);
    }
  }

 private:
  // k is only 7 or 45 here, so neither shift is by 64.
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t s_[4];
};

Rng& thread_rng() {
  // One generator per thread, so no locking is needed and each thread gets its own seed.
  thread_local Rng rng;
  return rng;
}

}  // namespace

vm::NativeHandler default_console_handler() {
  return vm::make_native_handler([](vm::NativeContext& m, InternId op, std::vector<VMValue> args) -> vm::Result<vm::HandlerAction> {
    std::string_view name = m.resolve(op);
    if (name == "print" || name == "println") {
      std::string text;
      // Print with no argument writes nothing but, for println, the newline.
      if (!args.empty()) {
        VM_TRY(printed, printed_text(m, args[0]));
        text = std::move(printed);
      }
      if (name == "println") text += '\n';
      VM_CHECK(m.write_output(text));
    } else if (name == "read-line") {
      // The host's input source takes precedence over standard input; its end of input yields an
      // empty string.
      if (vm::HostInput* in = m.host_input()) {
        VM_TRY(line, in->read_line(m));
        return vm::HandlerAction::resume(m.alloc_string(line.value_or(std::string())));
      }
      py::end_lingering();  // the read may block
      return vm::HandlerAction::resume(m.alloc_string(read_stdin_line()));
    }
    // Every op name not matched above, and every print, resumes the continuation with nil.
    return vm::HandlerAction::resume(VMValue::nil());
  });
}

vm::NativeHandler default_random_handler() {
  return vm::make_native_handler([](vm::NativeContext& m, InternId op, std::vector<VMValue> args) -> vm::Result<vm::HandlerAction> {
    std::string_view name = m.resolve(op);
    if (name == "rand") {
      // The top 53 bits scaled by 2^-53 give a float in [0, 1), each value a multiple of 2^-53.
      double x = static_cast<double>(thread_rng().next() >> 11) * 0x1.0p-53;
      return vm::HandlerAction::resume(VMValue::from_float(x));
    }
    if (name == "rand-int") {
      if (args.empty() || !args[0].is_int()) return vm::VMError::type_error("rand-int expects an integer argument");
      int64_t n = args[0].int_val();
      // Zero and negative bounds are rejected here, so below() never sees 0.
      if (n < 1) return vm::VMError::value_error("rand-int expects a positive integer");
      return vm::HandlerAction::resume(VMValue::integer(static_cast<int64_t>(thread_rng().below(static_cast<uint64_t>(n)))));
    }
    return vm::HandlerAction::resume(VMValue::nil());
  });
}

}  // namespace varneth::embed::engine
