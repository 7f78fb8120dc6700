/*
 * Builds the machine's runtime error values and turns them into text, keywords and enriched
 * reports. Each factory allocates one body, fills only the fields its kind uses, and returns it; a
 * per-kind table gives the language keyword and whether the error may be caught. On the machine
 * side, `try_raise_error` offers catchable errors to an `exn` handler as a map with `type` and
 * `message`. `note_failure_place` records the span and stack trace once, when an error first
 * fails. `make_error` later reuses that record, or captures fresh data when the error carries no
 * matching tag.
 */
#include "vm/error.h"

#include <algorithm>

#include "vm/vm.h"

namespace varneth::vm {

namespace {
// Never destroyed: machines on threads the host left running may still fail while the process exits.
const VMError::Body& kEmptyBody = *new VMError::Body();

// What the language sees of a kind: its keyword and whether it is first offered to `exn`.
struct KindInfo {
  const char* keyword;
  bool catchable;
};
// Indexed by the numeric value of ErrorKind, so its order must follow the enum's: DivisionByZero
// (11) reads `{"division-by-zero", true}`. The final entry serves Unwind, which shares the
// invalid-continuation keyword and is never catchable.
constexpr KindInfo kKinds[] = {
    {"type-error", true},           {"value-error", true},          {"stack-underflow", false},
    {"invalid-opcode", false},      {"undefined-variable", true},   {"not-callable", true},
    {"arity-error", true},          {"index-out-of-bounds", true},  {"invalid-continuation", false},
    {"effect-not-handled", false},  {"operation-not-handled", false}, {"division-by-zero", true},
    {"assertion-failed", true},     {"no-matching-clause", true},   {"host-interrupt", false},
    {"invalid-continuation", false},
};
}  // namespace

void VMError::Drop::operator()(Body* b) const { delete b; }
VMError::Body* VMError::clone(const Body& b) { return new Body(b); }
// An empty (moved-from or default) error reads as a default body, so its kind is StackUnderflow
// and its numbers are 0.
const VMError::Body& VMError::body() const { return body_ ? *body_ : kEmptyBody; }

// The only place a body is allocated; every factory goes through here.
VMError VMError::make(ErrorKind k) {
  VMError e(new Body);
  e.body_->kind = k;
  return e;
}
VMError VMError::with_text(ErrorKind k, std::string text) {
  VMError e = make(k);
  e.body_->text = std::move(text);
  return e;
}

VMError VMError::type_error(std::string message) { return with_text(ErrorKind::TypeError, std::move(message)); }
VMError VMError::value_error(std::string message) { return with_text(ErrorKind::ValueError, std::move(message)); }
VMError VMError::stack_underflow() { return make(ErrorKind::StackUnderflow); }
VMError VMError::invalid_opcode(uint8_t byte) {
  VMError e = make(ErrorKind::InvalidOpcode);
  e.body_->opcode = byte;
  return e;
}
VMError VMError::undefined_global(std::string name) { return with_text(ErrorKind::UndefinedGlobal, std::move(name)); }
VMError VMError::not_callable() { return make(ErrorKind::NotCallable); }
VMError VMError::arity_mismatch(uint64_t expected, uint64_t got) {
  VMError e = make(ErrorKind::ArityMismatch);
  e.body_->expected = expected;
  e.body_->got = got;
  return e;
}
VMError VMError::index_out_of_bounds(int64_t index, uint64_t len) {
  VMError e = make(ErrorKind::IndexOutOfBounds);
  e.body_->index = index;
  e.body_->len = len;
  return e;
}
VMError VMError::invalid_continuation() { return make(ErrorKind::InvalidContinuation); }
VMError VMError::effect_not_handled(EffectId id, std::optional<std::string> name) {
  VMError e = make(ErrorKind::EffectNotHandled);
  e.body_->effect_name = std::move(name);
  e.body_->effect_id = id;
  return e;
}
VMError VMError::operation_not_handled(EffectId id, std::optional<std::string> effect_name, std::string op_name) {
  VMError e = make(ErrorKind::OperationNotHandled);
  e.body_->text = std::move(op_name);
  e.body_->effect_name = std::move(effect_name);
  e.body_->effect_id = id;
  return e;
}
VMError VMError::division_by_zero() { return make(ErrorKind::DivisionByZero); }
VMError VMError::assertion_failed(std::string message) {
  return with_text(ErrorKind::AssertionFailed, std::move(message));
}
VMError VMError::no_matching_clause() { return make(ErrorKind::NoMatchingClause); }
VMError VMError::host_interrupt(std::string text) { return with_text(ErrorKind::HostInterrupt, std::move(text)); }
VMError VMError::unwind() { return make(ErrorKind::Unwind); }

// Reads the kind through `body()`, so an empty error answers for StackUnderflow: not catchable.
bool VMError::is_catchable() const { return kKinds[static_cast<size_t>(kind())].catchable; }
const char* VMError::error_type() const { return kKinds[static_cast<size_t>(kind())].keyword; }

std::string VMError::display() const {
  // A structured binding binds by position, so this list must follow the order of Body's fields; a
  // new field must be added here too.
  const auto& [kind, text, effect_name, effect_id, opcode, expected, got, index, len, host_cause, place] = body();
  switch (kind) {
    case ErrorKind::TypeError: return "Type error: " + text;
    case ErrorKind::ValueError: return "Value error: " + text;
    case ErrorKind::StackUnderflow: return "Stack underflow";
    case ErrorKind::InvalidOpcode: return "Invalid opcode: " + std::to_string(opcode);
    case ErrorKind::UndefinedGlobal: return "Undefined variable: " + text;
    case ErrorKind::NotCallable: return "Value is not callable";
    case ErrorKind::ArityMismatch:
      return "Wrong number of arguments: expected " + std::to_string(expected) + ", got " + std::to_string(got);
    case ErrorKind::IndexOutOfBounds:
      return "Index " + std::to_string(index) + " out of bounds for length " + std::to_string(len);
    case ErrorKind::InvalidContinuation: return "Invalid continuation";
    case ErrorKind::EffectNotHandled:
      if (effect_name) return "Unhandled effect: " + *effect_name;
      return "Unhandled effect: effect #" + std::to_string(effect_id);
    case ErrorKind::OperationNotHandled:
      if (effect_name) return "Unhandled operation '" + *effect_name + "/" + text + "' ";
      return "Unhandled operation '" + text + "' on effect #" + std::to_string(effect_id);
    case ErrorKind::DivisionByZero: return "Division by zero";
    case ErrorKind::AssertionFailed: return "Assertion failed: " + text;
    case ErrorKind::NoMatchingClause: return "No matching clause";
    case ErrorKind::HostInterrupt: return text;
    case ErrorKind::Unwind: return "Invalid continuation";
  }
  // Reached only when the stored kind holds a value outside the enum.
  return "Unknown error";
}

// ---------------------------------------------------------------- machine side

Status VM::try_raise_error(VMError error) {
  // Non-catchable kinds leave the machine unchanged, without any handler seeing them.
  if (!error.is_catchable()) return error;
  // Nobody could take it: skip building the error map and the search (an optic's deep walk may
  // meet thousands of such errors in callbacks and pass over them).
  bool may_handle = native_handlers.count(kExnEffectId) > 0;
  // A handler with waiting clauses that hold handlers (`deep`) counts as a possible taker, because
  // the held handlers could handle `exn`.
  for (const Handler& h : handlers) may_handle = may_handle || h.handles.effect_id == kExnEffectId || h.queue.deep;
  if (!may_handle) return error;
  VMValue type_kw = VMValue::keyword(intern("type"));
  VMValue message_kw = VMValue::keyword(intern("message"));
  VMValue kind_kw = VMValue::keyword(intern(error.error_type()));
  InternId raise = intern("raise");
  std::string text = error.display();

  // Collection runs only at these explicit points. The second one is given the message's key, so
  // the string survives until the map refers to it.
  maybe_collect();
  VMValue message = VMValue::heap_ref(heap.emplace_no_gc<platform::SharedString>(std::move(text)));
  PersistentMap::Builder b;
  b.insert(type_kw, kind_kw);
  b.insert(message_kw, message);
  maybe_collect({message.heap_key()});
  VMValue map = VMValue::heap_ref(heap.emplace_no_gc<PersistentMap>(b.finish()));

  // On success the Status is empty, meaning the handler took the error. Otherwise the original
  // error is returned, not the handler's failure.
  Status handled = handle_effect(kExnEffectId, raise, {map});
  if (handled.ok()) return {};
  return error;
}

std::optional<Span> VM::span_for_frame(uint32_t proto_idx, uint32_t ip) const {
  if (proto_idx >= prototypes.size()) return std::nullopt;
  // `ip` points to the next instruction, so the one running is `ip - 1`; a frame still at 0 maps
  // to instruction 0.
  const prototype::Span* s = prototypes[proto_idx].span_for_ip(ip > 0 ? ip - 1 : 0);
  if (!s) return std::nullopt;
  return s->to_span();
}

std::optional<Span> VM::current_span() const {
  if (frames.empty()) return std::nullopt;
  return span_for_frame(frames.back().proto_idx, frames.back().ip);
}

std::vector<VMStackFrame> VM::build_stack_trace() const {
  const size_t n = frames.size();
  // With n = 100 frames, inner = 32 and outer = min(68, 32) = 32, leaving 36 frames out. With n =
  // 10, inner = 10 and outer = 0.
  const size_t inner = std::min(n, kMaxTraceFrames / 2);
  const size_t outer = std::min(n - inner, kMaxTraceFrames - inner);
  std::vector<VMStackFrame> trace;
  trace.reserve(inner + outer);
  auto add = [&](const CallFrame& fr) {
    VMStackFrame f;
    if (fr.proto_idx < prototypes.size()) {
      const Prototype& p = prototypes[fr.proto_idx];
      // The name is given only when the prototype has one and the interner still knows its id.
      if (p.name && interner.valid(*p.name)) f.name = std::string(interner.text(*p.name));
    }
    f.span = span_for_frame(fr.proto_idx, fr.ip);
    trace.push_back(std::move(f));
  };
  for (size_t i = 0; i < inner; ++i) add(frames[n - 1 - i]);
  // Runs from frame `outer - 1` down to 0, so the outermost frames also come innermost first.
  for (size_t i = outer; i > 0; --i) add(frames[i - 1]);
  return trace;
}

void VM::note_failure_place(VMError& error) {
  // Only the first recording counts: an error already tagged keeps the place where it first
  // failed.
  if (error.empty() || error.place()) return;
  InterpState::FailurePlace& fp = interp.failure_place;
  // Pre-increment makes every tag at least 1, so 0 stays free to mean "no place".
  fp.tag = ++interp.failure_tags;
  fp.span = current_span();
  fp.trace = build_stack_trace();
  error.set_place(fp.tag);
}

RichVMError VM::make_error(VMError error) const {
  const InterpState::FailurePlace& fp = interp.failure_place;
  // An error tagged with the latest recorded place gets the span and trace from where it failed,
  // since the frames may have been unwound since then. Any other error is described from the
  // current frames.
  if (fp.tag && error.place() == fp.tag) return RichVMError{std::move(error), fp.span, fp.trace};
  return RichVMError{std::move(error), current_span(), build_stack_trace()};
}

}  // namespace varneth::vm
