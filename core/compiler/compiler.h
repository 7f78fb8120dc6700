// The bytecode compiler: one top-level form at a time into prototypes for the machine.
//
// A Compiler is made over the live machine (it reads the machine's interner, native names, global
// index and type registry, and macros run on it), compiles one form with `compile` and hands the
// result over with `finish`. The work is split by concern:
//   state.cpp    construction, emission, constants, spans, jumps, finishing functions
//   scope.cpp    scopes, locals, name resolution and captured values
//   expr.cpp     compile_expr, special-form dispatch, calls, if/do/let/def/and/or
//   bind.cpp     binding targets of `let`
//   quote.cpp    quote; forms to constants and runtime values back to forms
//   fn.cpp       fn, defn, clauses and captures; loop and recur
//   pattern.cpp  parameter and match patterns; match
//   effect.cpp   effect, perform, effect-operation calls, assert
//   macro.cpp    defmacro, macro expansion, macroexpand(-1)
//   syntax_quote.cpp  syntax-quote templates
//   defdata.cpp  defdata: type registration, constructors and predicates
//   handler.cpp  with-handler
// Every failure is a CompileError value; nothing is thrown.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/interner.h"
#include "reader/error.h"
#include "vm/type_registry.h"
#include "platform/limits.h"
#include "platform/result.h"
#include "reader/span.h"
#include "platform/stack_guard.h"
#include "reader/form.h"
#include "vm/compilation_unit.h"
#include "vm/held.h"
#include "vm/heap.h"
#include "vm/native.h"
#include "vm/opcode.h"
#include "vm/prototype.h"
#include "vm/value.h"

namespace varneth::vm {

class VM;

// ---- Errors ----

// Declaration order is fixed.
enum class CompileErrorKind : uint8_t {
  UnsupportedExpression,  // "unsupported expression: {}"
  EmptyList,              // "empty list"
  InvalidSyntax,          // "invalid syntax: {}"
  TooManyLocals,          // "too many locals (max 256)"
  TooManyConstants,       // "too many constants (max 65536)"
  UndefinedVariable,      // "undefined variable: {}"
  UndefinedMacro,         // "undefined macro: {}"
  MacroExpansionError,    // "macro expansion error: {}"
  InvalidMacroResult,     // "invalid macro result: {}"
  DuplicateParameter,     // "duplicate parameter: {}"
};

// A compile diagnostic. Its display text is the kind's text alone; span, hint and related spans are
// data for callers that want them.
struct CompileError {
  CompileErrorKind kind = CompileErrorKind::InvalidSyntax;
  std::string payload;  // the text in place of the braces, for the kinds that have one
  std::optional<varneth::Span> span;
  std::optional<Hint> hint;
  std::vector<RelatedSpan> related;

  static CompileError make(CompileErrorKind kind, std::string payload = {}) {
    CompileError e;
    e.kind = kind;
    e.payload = std::move(payload);
    return e;
  }
  // The common case: "invalid syntax: {text}" at a span.
  static CompileError syntax(std::string text, std::optional<varneth::Span> span = std::nullopt) {
    return make(CompileErrorKind::InvalidSyntax, std::move(text)).with_span(std::move(span));
  }

  CompileError with_span(std::optional<varneth::Span> s) && {
    span = std::move(s);
    return std::move(*this);
  }
  CompileError with_hint(Hint h) && {
    hint = std::move(h);
    return std::move(*this);
  }
  CompileError with_related(RelatedSpan r) && {
    related.push_back(std::move(r));
    return std::move(*this);
  }

  std::string to_string() const;
};

// Compile failures travel boxed: a status is one pointer wide and a result barely wider than its
// value, which keeps the frames of the compiler's recursion over nested forms small.
// A boxed failure on its way up: returning it never materialises a CompileError in the frame.
struct CompileFailure {
  std::unique_ptr<CompileError> error;
};
// The failure "invalid syntax: {text}" at a span, built out of line (error paths stay cold).
[[gnu::cold, gnu::noinline]] CompileFailure syntax_failure(std::string_view text,
                                                           const std::optional<varneth::Span>& span = std::nullopt);

// Any other failure, likewise out of line.
[[gnu::cold, gnu::noinline]] CompileFailure compile_failure(CompileErrorKind kind, std::string payload,
                                                            const std::optional<varneth::Span>& span);

class [[nodiscard]] CompileStatus {
 public:
  CompileStatus() = default;
  CompileStatus(CompileFailure f) : err_(std::move(f.error)) {}
  CompileFailure take_failure() && { return CompileFailure{std::move(err_)}; }
  CompileStatus(CompileError e) : err_(std::make_unique<CompileError>(std::move(e))) {}
  template <class F>
  CompileStatus(varneth::Failure<F> f) : err_(std::make_unique<CompileError>(std::move(f.error))) {}
  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  const CompileError& error() const& { return *err_; }
  CompileError&& error() && { return std::move(*err_); }

 private:
  std::unique_ptr<CompileError> err_;
};

template <class T>
class [[nodiscard]] CompileResult {
 public:
  CompileResult(T value) : value_(std::move(value)) {}
  CompileResult(CompileFailure f) : err_(std::move(f.error)) {}
  CompileFailure take_failure() && { return CompileFailure{std::move(err_)}; }
  CompileResult(CompileError e) : err_(std::make_unique<CompileError>(std::move(e))) {}
  template <class F>
  CompileResult(varneth::Failure<F> f) : err_(std::make_unique<CompileError>(std::move(f.error))) {}
  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  CompileError& error() & { return *err_; }
  const CompileError& error() const& { return *err_; }
  CompileError&& error() && { return std::move(*err_); }

 private:
  std::optional<T> value_;
  std::unique_ptr<CompileError> err_;
};

// Propagation inside the compiler: COMPILE_CHECK(expr) returns the error of a failed Status or
// Result; COMPILE_TRY(var, expr) declares `var` from a Result or returns its error.
#define COMPILE_CONCAT_INNER(a, b) a##b
#define COMPILE_CONCAT(a, b) COMPILE_CONCAT_INNER(a, b)
#define COMPILE_CHECK(expr)                                                                  \
  do {                                                                                       \
    auto compile_check_ = (expr);                                                            \
    if (!compile_check_.ok()) return std::move(compile_check_).take_failure();               \
  } while (0)
#define COMPILE_TRY(var, expr)                                                               \
  auto COMPILE_CONCAT(var, _try_) = (expr);                                                  \
  if (!COMPILE_CONCAT(var, _try_).ok()) return std::move(COMPILE_CONCAT(var, _try_)).take_failure(); \
  auto var = std::move(COMPILE_CONCAT(var, _try_)).value()

// ---- Compile-time limits ----

// Local slots per function (slots 0 to 255).
inline constexpr size_t kMaxLocals = 256;
inline constexpr size_t kMaxConstants = 65536;
inline constexpr size_t kMaxUpvalues = 255;
inline constexpr size_t kMaxCallArgs = 255;
inline constexpr size_t kMaxLiteralElements = 65535;
// Nesting of forms the compiler and the form conversions walk. Macro expansions may nest deeper
// than any text the reader accepts, so this is twice the reading limit (still far from
// exhausting the stack).
inline constexpr size_t kMaxCompileDepth = 2 * kMaxNesting;
// The compiler also stops when the thread's stack runs low; it keeps twice the reserve of the
// machine's nested loops, so a deep compile fails here (not inside a macro it runs).
inline constexpr unsigned kCompileStackReserves = 2;

// ---- Reading forms ----

// Whether the form (looking through Meta) is the symbol or keyword `name` without a namespace.
inline bool is_plain_symbol(const Value& form, std::string_view name) {
  const Value& v = form.strip_meta();
  return v.is(varneth::ValueKind::Symbol) && !v.as_symbol().has_ns() && v.as_symbol().name() == name;
}
inline bool is_plain_keyword(const Value& form, std::string_view name) {
  const Value& v = form.strip_meta();
  return v.is(varneth::ValueKind::Keyword) && !v.as_keyword().has_ns() && v.as_keyword().name() == name;
}

// ---- Function state ----

// One local of a lexical scope.
struct Local {
  InternId name = 0;
  uint8_t slot = 0;
  std::optional<varneth::Span> span;
};
using Scope = std::vector<Local>;

// One open `recur` target: the loop body starts at `start_ip`; `slots` are its variables in order
// (a `_` parameter's hidden local too). A function clause whose parameters take values apart has
// no slots a `recur` could store into; it is marked `destructuring`. The body of a `match` clause
// is no target and hides the targets around it (`no_recur`).
struct LoopInfo {
  uint32_t start_ip = 0;
  uint16_t local_count = 0;  // slot of the first variable
  uint16_t param_count = 0;
  std::vector<int> slots;
  bool destructuring = false;
  bool no_recur = false;
};


// One compiled clause of a function, kept until every clause of the function is done.
struct ClauseCompile {
  std::vector<UpvalueDesc> upvalues;
  std::vector<UpvalueDesc> guard_upvalues;
  Prototype proto;
  std::unique_ptr<Prototype> guard_proto;  // rare: kept off the frames that hold a clause
  std::vector<CompiledPattern> patterns;
  bool is_variadic = false;
  uint8_t arity = 0;

  // Renumbers the captured-value references of both prototypes to positions in `merged`.
  CompileStatus remap_upvalues(const std::vector<UpvalueDesc>& merged);
};

// Names bound so far by the patterns of one clause (for the duplicate check), with their spans.
using PatternBindings = std::vector<std::pair<InternId, std::optional<varneth::Span>>>;

// What a name compiles to.
struct Resolution {
  enum class Kind : uint8_t { Local, Upvalue, Global };
  Kind kind = Kind::Global;
  uint8_t index = 0;  // slot or captured-value index
  InternId name = 0;  // Global
  static Resolution local(uint8_t slot) { return {Kind::Local, slot, 0}; }
  static Resolution upvalue(uint8_t i) { return {Kind::Upvalue, i, 0}; }
  static Resolution global(InternId name) { return {Kind::Global, 0, name}; }
};

// Identity of a constant in a function's pool: bit-for-bit equal values share one entry (so 0.0 and
// -0.0 stay apart, and a NaN shares with the same NaN).
struct ConstKey {
  uint64_t payload = 0;
  uint64_t meta = 0;
  bool operator==(const ConstKey&) const = default;
};
struct ConstKeyHash {
  size_t operator()(const ConstKey& k) const;
};

// The state of one function being compiled.
struct FunctionBuilder {
  std::vector<uint32_t> code;
  std::vector<VMValue> constants;
  std::unordered_map<ConstKey, uint16_t, ConstKeyHash> constant_index;
  std::vector<std::pair<uint32_t, prototype::Span>> spans;
  std::vector<UpvalueDesc> upvalues;
  std::vector<Scope> scopes;
  std::vector<LoopInfo> loops;
  std::optional<InternId> name;
  uint8_t arity = 0;
  bool is_variadic = false;
  bool in_tail_position = true;
  uint32_t local_count = 0;
  std::vector<CompiledPattern> patterns;  // see Prototype
  // The loops of the function, its own body first when its parameters are a recur's variables
  // (values held alone, vm/held.h).
  std::vector<LoopExtent> loop_extents;
  // How many of the first parameters have slots 0, 1, ... holding their arguments as they came
  // (plain parameters), at most kMaxHeldParams.
  uint8_t plain_params = 0;
  // The slots a first parameter written as a vector of names binds its items to, in order (a
  // clause without guard, vm/held.h); empty for any other first parameter.
  std::vector<uint8_t> first_items;

  explicit FunctionBuilder(std::optional<InternId> fn_name = std::nullopt) : name(fn_name) {}
};

// Native name -> row of the native table.
using NativeNameMap = std::unordered_map<std::string_view, uint16_t>;

// Macro name -> macro closure in the machine's heap.
using MacroTable = std::unordered_map<InternId, HeapKey, FastIdHash>;


// Counts the compiler's recursion over forms; past kMaxCompileDepth (or when the thread's stack runs
// low) the form is refused.
class DepthGuard {
 public:
  explicit DepthGuard(size_t& depth) : depth_(depth) { ++depth_; }
  ~DepthGuard() { --depth_; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
  bool too_deep() const { return depth_ > kMaxCompileDepth || stack_nearly_exhausted(kCompileStackReserves); }

 private:
  size_t& depth_;
};

// ---- The compiler ----

class Compiler {
 public:
  // The only way to make a compiler; it holds the machine for its whole life.
  static Compiler with_vm(VM& vm);

  Compiler(Compiler&&) = default;
  Compiler(const Compiler&) = delete;
  Compiler& operator=(const Compiler&) = delete;

  void set_macros(MacroTable table) { macros_ = std::move(table); }
  // Hands the table back: with what this compiler defined, or as it was given when `keep_new` is
  // false (a form that failed to compile defines no macro).
  MacroTable take_macros(bool keep_new);
  bool defined_macros() const { return !macro_undo_.empty(); }

  // Whether a list headed by this plain symbol compiles as a special form, whatever is bound to it.
  static bool names_special_form(std::string_view name) { return find_special_form(name) != nullptr; }
  // Whether a call of this plain symbol compiles to an operator's opcode for some argument count,
  // whatever is bound to it.
  static bool names_operator(std::string_view name);

  // Compiles one top-level form; the unit-relative index of its entry prototype (the last one).
  CompileResult<uint32_t> compile(const Value& form);
  // Hands over the prototypes, the constant heap and the documentation.
  CompilationUnit finish() &&;
  // Room for the function stack and the prototype list from an earlier compiler (both empty), and
  // the function stack's room back once the form is compiled.
  void use_room(std::vector<FunctionBuilder> functions, std::vector<Prototype> prototypes) {
    functions_ = std::move(functions);
    prototypes_ = std::move(prototypes);
  }
  std::vector<FunctionBuilder> take_function_room() {
    functions_.clear();
    return std::move(functions_);
  }

  // Compiles one form into the current function, leaving one value on the stack at run time.
  CompileStatus compile_expr(const Value& form);

  // ---- Emission (state.cpp) ----

  FunctionBuilder& current_fn();
  const FunctionBuilder& current_fn() const;

  void emit(OpCode op, uint8_t a = 0, uint8_t b = 0, uint8_t c = 0);
  void emit_u16(OpCode op, uint16_t operand, uint8_t c = 0);
  void emit_const(uint16_t index) { emit_u16(OpCode::Const, index); }
  // add_constant + Const.
  CompileStatus emit_constant(VMValue value);
  CompileResult<uint16_t> add_constant(VMValue value);
  // A forward jump with offset 0; its position for patch_jump.
  size_t emit_jump(OpCode op);
  // Points the jump at `pos` to the end of the code; fails when the distance does not fit.
  CompileStatus patch_jump(size_t pos);
  // A jump back to instruction `target`.
  CompileStatus emit_backward_jump(uint32_t target);
  void record_span(const std::optional<varneth::Span>& span);
  // Pops the current builder into a prototype.
  Prototype finish_function();
  // The same into `p` (no temporary prototype in the caller's frame).
  void finish_function(Prototype& p);
  void push_function(std::optional<InternId> name = std::nullopt);

  // Heap constants of the unit (new objects, never shared with equal ones).
  HeapKey insert_constant_object(HeapObject obj) { return heap_.alloc_no_gc(std::move(obj)); }
  CompileResult<uint16_t> add_string_constant(std::string_view text);

  // ---- Scopes and names (scope.cpp) ----

  void begin_scope();
  void end_scope();
  CompileResult<uint8_t> declare_local(InternId name) { return declare_local_with_span(name, std::nullopt); }
  CompileResult<uint8_t> declare_local_with_span(InternId name, std::optional<varneth::Span> span);
  bool is_local(InternId name) const;
  CompileResult<Resolution> resolve_symbol(InternId name);
  // Gives a newly defined global name a slot of its own (a known name keeps its slot).
  void reserve_global_slot(InternId name);
  // The slot through which a global name is read, when it can be read by slot.
  std::optional<uint16_t> readable_global_slot(InternId name) const;

  // ---- Expressions (expr.cpp) ----

  CompileStatus compile_list_with_span(const List& list, const std::optional<varneth::Span>& span);
  CompileStatus compile_do(const std::vector<Value>& forms);
  CompileStatus compile_body(const List& list, size_t from);  // compile_do of list items [from, end)
  CompileStatus compile_symbol_with_span(const Symbol& sym, const std::optional<varneth::Span>& span);
  CompileStatus compile_call_with_span(const List& list, const std::optional<varneth::Span>& span);

  // ---- Quoting and form conversion (quote.cpp) ----

  // A form as a constant of the unit (collections interned in the constant heap).
  CompileResult<VMValue> value_to_constant(const Value& form);
  // A form as a value in the live machine's heap (arguments of a macro call).
  static CompileResult<VMValue> value_to_vm_constant(platform::Interner& interner, VM& vm, const Value& form);
  // A runtime value as a form again (the result of a macro); errors are InvalidMacroResult, but for
  // the host's poll, run as it goes, whose error ends it as a MacroExpansionError.
  CompileResult<Value> vmvalue_to_value(VMValue value);

  // ---- Binding targets (bind.cpp) ----

  // Stores the value on top of the stack into the target's locals, consuming it.
  CompileStatus compile_pattern_binding(const Value& target);
  // The names of a `:keys`/`:strs`/`:syms` vector.
  CompileResult<std::vector<std::string>> extract_symbol_names(const Value& form);
  // A form as a map key or set member constant: strings are the canonical (interned) object, so
  // that a lookup by content finds them.
  CompileResult<VMValue> value_to_key_constant(const Value& form);

  // ---- Patterns and match (pattern.cpp) ----

  CompileResult<CompiledPattern> compile_pattern(const Value& form, PatternBindings& bindings);
  CompileResult<CompiledPattern> compile_match_pattern(const Value& form, PatternBindings& bindings);

  // ---- Functions, loop and recur (fn.cpp) ----

  CompileResult<ClauseCompile> compile_fn_clause(const List& clause, std::optional<InternId> name);
  // Numbers the clauses' prototypes, appends them to the unit and emits the capture loads and the
  // closure instruction into the current function. `simple` allows MakeClosure for one clause.
  CompileStatus emit_function(std::vector<ClauseCompile> clauses, bool allow_simple);

  // ---- Macros (macro.cpp) ----

  // Runs the macro `name` on the machine over the argument forms; the result form (wrapped in
  // `span` when given). Errors carry `span`.
  CompileResult<Value> expand_macro(InternId name, const std::vector<Value>& args,
                                    const std::optional<varneth::Span>& span);
  // Every macro closure this compiler knows of, plus the machine's external roots: the roots that
  // keep macros alive through collections while the form compiles.
  std::vector<HeapKey> macro_roots() const;

  // ---- Shared helpers ----

  InternId intern(std::string_view text);
  std::string_view text_of(InternId id) const;
  VM& vm() { return *vm_; }
  std::vector<Prototype>& prototypes() { return prototypes_; }
  // Records the docstring of a definition of `kind` named `name`, whose form starts at `at`.
  void add_doc(InternId name, std::string_view docstring, DefKind kind, const std::optional<varneth::Span>& at) {
    DocEntry doc;
    doc.docstring = std::string(docstring);
    doc.kind = kind;
    if (at) doc.span = prototype::Span::from_ast_span(*at);
    docs_[name] = std::move(doc);
  }
  const std::unordered_map<InternId, VariantCtor, FastIdHash>& variant_constructors() const;
  std::optional<uint16_t> native_row(InternId name) const;

  // The tail-position flag of the current function, saved and restored around a sub-form.
  class TailScope {
   public:
    TailScope(Compiler& c, bool tail) : c_(c), saved_(c.current_fn().in_tail_position) {
      c.current_fn().in_tail_position = tail;
    }
    ~TailScope() { c_.current_fn().in_tail_position = saved_; }
    bool saved() const { return saved_; }
    TailScope(const TailScope&) = delete;
    TailScope& operator=(const TailScope&) = delete;

   private:
    Compiler& c_;
    bool saved_;
  };

 private:
  explicit Compiler(VM& vm) : vm_(&vm) {}

  using SpecialForm = CompileStatus (Compiler::*)(const List&, const std::optional<varneth::Span>&);
  static const SpecialForm* find_special_form(std::string_view name);

  // Special forms of expr.cpp.
  CompileStatus compile_if(const List& list, const std::optional<varneth::Span>& span);
  CompileStatus compile_do_form(const List& list, const std::optional<varneth::Span>& span);
  CompileStatus compile_let(const List& list, const std::optional<varneth::Span>& span);
  CompileStatus compile_def(const List& list, const std::optional<varneth::Span>& span);
  CompileStatus compile_and(const List& list, const std::optional<varneth::Span>& span);
  CompileStatus compile_or(const List& list, const std::optional<varneth::Span>& span);
  CompileStatus compile_and_or(const List& list, bool is_and);
  // Compiles `form` as the test of a branch: the code goes on past it when the form's value is
  // truthy, and takes the jumps it appends to `when_false` when it is falsy.
  CompileStatus compile_test(const Value& form, std::vector<size_t>& when_false);
  CompileStatus compile_unquote(const List& list, const std::optional<varneth::Span>& span);
  CompileStatus compile_unquote_splicing(const List& list, const std::optional<varneth::Span>& span);
  CompileStatus compile_quote(const List& list, const std::optional<varneth::Span>& span);
  CompileStatus compile_fn(const List& list, const std::optional<varneth::Span>& span);
  CompileStatus compile_defn(const List& list, const std::optional<varneth::Span>& span);
  CompileStatus compile_loop(const List& list, const std::optional<varneth::Span>& span);
  CompileStatus compile_recur(const List& list, const std::optional<varneth::Span>& span);
  CompileStatus compile_match(const List& list, const std::optional<varneth::Span>& span);
  CompileStatus compile_defmacro(const List& list, const std::optional<varneth::Span>& span);
  CompileStatus compile_macroexpand_1(const List& list, const std::optional<varneth::Span>& span);
  CompileStatus compile_macroexpand(const List& list, const std::optional<varneth::Span>& span);
  CompileStatus compile_macroexpand_impl(const List& list, const std::optional<varneth::Span>& span, bool recursive);
  // A list whose head is a plain symbol naming a macro: expanded and compiled; `handled` says
  // whether it was one.
  CompileStatus compile_macro_call(const List& list, bool& handled);
  CompileStatus declare_params(const std::vector<InternId>& required, std::optional<InternId> rest);
  CompileStatus compile_syntax_quote(const List& list, const std::optional<varneth::Span>& span);
  CompileStatus compile_defdata(const List& list, const std::optional<varneth::Span>& span);
  CompileStatus compile_effect(const List& list, const std::optional<varneth::Span>& span);
  CompileStatus compile_perform(const List& list, const std::optional<varneth::Span>& span);
  CompileStatus compile_effect_op_call(const Symbol& head, const List& list, const std::optional<varneth::Span>& span);
  CompileStatus compile_with_handler(const List& list, const std::optional<varneth::Span>& span);
  CompileStatus compile_handler_clause(const List& clause);
  CompileStatus compile_assert(const List& list, const std::optional<varneth::Span>& span);

  // Binding targets.
  CompileStatus compile_vector_binding(const varneth::PersistentVector& items, const std::optional<varneth::Span>& span);
  CompileStatus compile_map_binding(const varneth::PersistentMap& map, const std::optional<varneth::Span>& span);
  CompileStatus compile_variant_destructure(InternId name, const List& target, const std::optional<varneth::Span>& span);
  CompileStatus bind_name(std::string_view name);

  // Patterns.
  CompileResult<CompiledPattern> compile_sequential_pattern(const varneth::PersistentVector& items,
                                                            PatternBindings& bindings);
  CompileResult<CompiledPattern> compile_associative_pattern(const varneth::PersistentMap& map,
                                                             PatternBindings& bindings);
  CompileResult<CompiledPattern> compile_constructor_pattern(const List& list, const std::optional<varneth::Span>& span,
                                                             PatternBindings& bindings, bool in_match);
  CompileResult<uint8_t> bind_pattern_name(InternId name, const std::optional<varneth::Span>& span,
                                           PatternBindings& bindings, bool check_duplicate);
  // The constructor a list pattern or target names: its head is a plain symbol naming a variant
  // and no local of the current function (in a `match` pattern: no name the pattern bound before).
  std::optional<std::pair<InternId, VariantCtor>> constructor_of(const Value& head);
  CompileResult<Value> vmvalue_to_value_at(VMValue value, size_t depth);

  // Calls.
  CompileStatus compile_operator_call(std::string_view name, const List& list, const std::optional<varneth::Span>& span,
                                      bool& handled);
  CompileStatus compile_args(const List& list);
  // Calls of stdlib functions written out in line (inline.cpp): the function a call names when it
  // is written out, and the writing out (`in_tail`: the call's value is the function's).
  [[gnu::noinline]] std::optional<StdlibFn> inline_candidate(std::string_view name, const List& list);
  [[gnu::noinline]] CompileStatus compile_inline_call(StdlibFn fn, const List& list,
                                                      const std::optional<varneth::Span>& span, bool in_tail);
  [[gnu::noinline]] CompileStatus compile_inline_update(const List& list, const std::optional<varneth::Span>& span,
                                                        bool in_tail);
  [[gnu::noinline]] CompileStatus compile_inline_extreme(StdlibFn fn, const List& list,
                                                         const std::optional<varneth::Span>& span);
  const List* inline_fn_literal(const Value& form) const;
  CompileResult<uint8_t> operand_slot(const Value& form, std::string_view hidden);
  // A call of the native at `row` (named by the list's head).
  CompileStatus compile_native_call(const List& list, uint16_t row, const std::optional<varneth::Span>& span);
  CompileStatus compile_collection(const Value& v, const std::optional<varneth::Span>& span);
  CompileStatus compile_atom(const Value& v, const std::optional<varneth::Span>& span);

  // The span of a list's head form, if it carries one.
  static std::optional<varneth::Span> head_span(const List& list);
  // The failure of a form nested past the compiler's bound. Inside a macro expansion the expansion
  // made it so deep (the reader's bound is far below the compiler's): a macro expansion error at
  // the outermost expanding call.
  CompileFailure nesting_failure(const std::optional<varneth::Span>& span) const;

  VM* vm_;
  Heap heap_;
  std::vector<FunctionBuilder> functions_;
  std::vector<Prototype> prototypes_;
  MacroTable macros_;
  std::vector<std::pair<InternId, std::optional<HeapKey>>> macro_undo_;  // what each defmacro replaced
  DocMap docs_;
  const NativeNameMap* native_names_ = nullptr;
  // Names given a slot by definitions compiled in this form.
  std::unordered_map<InternId, uint32_t, FastIdHash> global_slots_;
  size_t depth_ = 0;  // nesting of compile_expr, bounded like reading
  // While a `match` pattern compiles: the current function's scope its names go into, the first
  // that can hide a constructor.
  std::optional<size_t> match_pattern_scope_;
  size_t expansions_ = 0;  // macro expansions being compiled, one inside another
  std::optional<varneth::Span> expansion_span_;  // the outermost of them
};

}  // namespace varneth::vm
