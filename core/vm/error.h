// Runtime errors of the machine: every failure while running code is a VMError value, returned,
// never thrown. An error that leaves the machine is enriched into a RichVMError (span of the failing
// instruction and a stack trace).
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.h"
#include "reader/span.h"
#include "vm/value.h"

namespace varneth::vm {

// The fourteen kinds of the language, in their fixed order, and the machine's own two.
enum class ErrorKind : uint8_t {
  TypeError = 0,
  ValueError,
  StackUnderflow,
  InvalidOpcode,
  UndefinedGlobal,
  NotCallable,
  ArityMismatch,
  IndexOutOfBounds,
  InvalidContinuation,
  EffectNotHandled,
  OperationNotHandled,
  DivisionByZero,
  AssertionFailed,
  NoMatchingClause,
  // Not a language error: a host callback asked to end the evaluation at once (the host was
  // interrupted or asked to exit). Never offered to `exn`; the host raises its own exception.
  HostInterrupt,
  // Not a language error: an abort on its way out to the loop that owns its handler's prompt
  // (InterpState::Unwind). Never offered to `exn`; shown as an invalid continuation should it leave
  // the machine.
  Unwind,
};

// An error is one pointer to its body, built only on failure: a Result or Status that carries no
// error stays a few words, and a success path never builds or destroys a body. Moved-from errors
// are empty (read as the body's defaults); a Status holding an empty error is a success.
class VMError {
 public:
  struct Body {
    ErrorKind kind = ErrorKind::StackUnderflow;
    // TypeError / ValueError / AssertionFailed: the message. UndefinedGlobal: the name.
    // OperationNotHandled: the operation name.
    std::string text;
    // EffectNotHandled: the effect's name; OperationNotHandled: the effect's name (both optional).
    std::optional<std::string> effect_name;
    EffectId effect_id = 0;  // EffectNotHandled, OperationNotHandled
    uint8_t opcode = 0;      // InvalidOpcode
    // ArityMismatch. Kept in full (never cut to 8 bits), so a count of 300 shows as 300.
    uint64_t expected = 0;
    uint64_t got = 0;
    // IndexOutOfBounds.
    int64_t index = 0;
    uint64_t len = 0;
    // A failure of a host callback: the host's tag for what it keeps of that failure (0: none).
    uint64_t host_cause = 0;
    // The machine's tag for where the error left a nested loop (InterpState::FailurePlace).
    uint64_t place = 0;

    // The same error: the tags say only where it came from.
    bool operator==(const Body& o) const {
      return kind == o.kind && text == o.text && effect_name == o.effect_name && effect_id == o.effect_id &&
             opcode == o.opcode && expected == o.expected && got == o.got && index == o.index && len == o.len;
    }
  };
  static constexpr bool kHasEmptyState = true;

  VMError() = default;
  VMError(const VMError& o) : body_(o.body_ ? clone(*o.body_) : nullptr) {}
  VMError(VMError&& o) noexcept : body_(std::move(o.body_)) {}
  VMError& operator=(const VMError& o) {
    if (this != &o) body_.reset(o.body_ ? clone(*o.body_) : nullptr);
    return *this;
  }
  VMError& operator=(VMError&& o) noexcept = default;

  bool empty() const { return !body_; }
  ErrorKind kind() const { return body().kind; }
  const std::string& text() const { return body().text; }
  const std::optional<std::string>& effect_name() const { return body().effect_name; }
  EffectId effect_id() const { return body().effect_id; }
  uint8_t opcode() const { return body().opcode; }
  uint64_t expected() const { return body().expected; }
  uint64_t got() const { return body().got; }
  int64_t index() const { return body().index; }
  uint64_t len() const { return body().len; }
  uint64_t host_cause() const { return body().host_cause; }
  uint64_t place() const { return body().place; }
  void set_place(uint64_t tag) {
    if (body_) body_->place = tag;
  }
  // Tags a (non-empty) error as the failure of a host callback.
  VMError&& with_host_cause(uint64_t tag) && {
    if (body_) body_->host_cause = tag;
    return std::move(*this);
  }

  static VMError type_error(std::string message);
  static VMError value_error(std::string message);
  static VMError stack_underflow();
  static VMError invalid_opcode(uint8_t byte);
  static VMError undefined_global(std::string name);
  static VMError not_callable();
  static VMError arity_mismatch(uint64_t expected, uint64_t got);
  static VMError index_out_of_bounds(int64_t index, uint64_t len);
  static VMError invalid_continuation();
  static VMError effect_not_handled(EffectId id, std::optional<std::string> name);
  static VMError operation_not_handled(EffectId id, std::optional<std::string> effect_name, std::string op_name);
  static VMError division_by_zero();
  static VMError assertion_failed(std::string message);
  static VMError no_matching_clause();
  static VMError host_interrupt(std::string text);
  static VMError unwind();

  // True for TypeError, ValueError, UndefinedGlobal, NotCallable, ArityMismatch, IndexOutOfBounds,
  // DivisionByZero, AssertionFailed, NoMatchingClause: these are first offered to `exn`.
  bool is_catchable() const;
  // The keyword text naming the kind to the language ("type-error", "division-by-zero", ...).
  const char* error_type() const;
  // The display text ("Type error: ...", "Division by zero", ...).
  std::string display() const;

  bool operator==(const VMError& o) const { return body() == o.body(); }

 private:
  struct Drop {
    void operator()(Body* b) const;
  };
  explicit VMError(Body* b) : body_(b) {}
  static VMError make(ErrorKind k);
  static VMError with_text(ErrorKind k, std::string text);
  static Body* clone(const Body& b);
  const Body& body() const;

  std::unique_ptr<Body, Drop> body_;
};
static_assert(sizeof(VMError) == sizeof(void*));

// A value or a VMError; Status is success or a VMError.
template <class T>
using Result = varneth::Result<T, VMError>;
using Status = varneth::Status<VMError>;

// Propagation helpers: VM_TRY(x, expr) declares `x` from a Result or returns its error;
// VM_CHECK(expr) returns the error of a failed Status or Result.
#define VM_CONCAT_INNER(a, b) a##b
#define VM_CONCAT(a, b) VM_CONCAT_INNER(a, b)
#define VM_TRY(var, expr)                                            \
  auto VM_CONCAT(var, _result_) = (expr);                            \
  if (!VM_CONCAT(var, _result_).ok())                                \
    return ::varneth::fail(std::move(VM_CONCAT(var, _result_)).error()); \
  auto var = std::move(VM_CONCAT(var, _result_)).value()
#define VM_CHECK(expr)                                                          \
  do {                                                                          \
    auto vm_check_result_ = (expr);                                             \
    if (!vm_check_result_.ok()) return ::varneth::fail(std::move(vm_check_result_).error()); \
  } while (0)

// One entry of a stack trace, innermost first. A trace holds at most kMaxTraceFrames entries: for a
// deeper stack the innermost and outermost halves of that, with the frames between left out.
inline constexpr size_t kMaxTraceFrames = 64;
struct VMStackFrame {
  std::optional<std::string> name;  // the prototype's name text
  std::optional<Span> span;         // span of the frame's current instruction
};

struct RichVMError {
  VMError kind;
  std::optional<Span> span;
  std::vector<VMStackFrame> stack_trace;
  // The kind's display text alone.
  std::string display() const { return kind.display(); }
};

}  // namespace varneth::vm
