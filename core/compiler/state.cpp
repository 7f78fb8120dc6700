// Compiler state: construction, emission, the constant pool, spans, jumps and finishing functions.
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "compiler/compiler.h"
#include "vm/quicken.h"
#include "vm/vm.h"

namespace varneth::vm {

namespace {

// A broken invariant of the compiler itself: not a language error.
[[noreturn]] void internal_failure(const char* message) {
  // The message goes to stderr first, so it is visible even though abort ends the process without
  // unwinding.
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}

}  // namespace

// Each kind gets a fixed prefix, followed by the payload for the kinds that carry a name or a
// message.
std::string CompileError::to_string() const {
  switch (kind) {
    case CompileErrorKind::UnsupportedExpression: return "unsupported expression: " + payload;
    case CompileErrorKind::EmptyList: return "empty list";
    case CompileErrorKind::InvalidSyntax: return "invalid syntax: " + payload;
    case CompileErrorKind::TooManyLocals: return "too many locals (max 256)";
    case CompileErrorKind::TooManyConstants: return "too many constants (max 65536)";
    case CompileErrorKind::UndefinedVariable: return "undefined variable: " + payload;
    case CompileErrorKind::UndefinedMacro: return "undefined macro: " + payload;
    case CompileErrorKind::MacroExpansionError: return "macro expansion error: " + payload;
    case CompileErrorKind::InvalidMacroResult: return "invalid macro result: " + payload;
    case CompileErrorKind::DuplicateParameter: return "duplicate parameter: " + payload;
  }
  // Reached only for a kind value outside the listed cases; the bare payload is returned then.
  return payload;
}

// The view is copied into an owned string here, so callers may pass text that does not outlive the
// call.
CompileFailure syntax_failure(std::string_view text, const std::optional<varneth::Span>& span) {
  return CompileFailure{std::make_unique<CompileError>(CompileError::syntax(std::string(text), span))};
}

CompileFailure compile_failure(CompileErrorKind kind, std::string payload, const std::optional<varneth::Span>& span) {
  return CompileFailure{std::make_unique<CompileError>(CompileError::make(kind, std::move(payload)).with_span(span))};
}

size_t ConstKeyHash::operator()(const ConstKey& k) const {
  // The product binds tighter than the xor: the payload is multiplied by a fixed odd constant,
  // spreading its low bits upward, then xored with meta. Values equal in both words hash alike,
  // which matches the equality add_constant checks.
  return static_cast<size_t>(platform::fast_hash_u64(k.payload * 0x9E3779B97F4A7C15ULL ^ k.meta));
}

// ---- Construction and the compile entry ----


Compiler Compiler::with_vm(VM& vm) {
  // native_names_ points into the VM, so the VM must outlive the compiler; native_row dereferences
  // it without a null check.
  Compiler c(vm);
  c.native_names_ = &vm.native_rows;
  return c;
}

const std::unordered_map<InternId, VariantCtor, FastIdHash>& Compiler::variant_constructors() const {
  return vm_->type_registry.constructors;
}

CompileResult<uint32_t> Compiler::compile(const Value& form) {
  vm_->type_registry.held.clear();  // the forms before are loaded, or failed
  // Each top-level form gets its own function frame, and compile_expr emits into it through
  // current_fn.
  push_function();
  CompileStatus st = compile_expr(form);
  if (!st.ok()) {
    // The whole builder stack is dropped, including frames that nested functions pushed before
    // failing, so the next compile starts empty.
    functions_.clear();
    return fail(std::move(st).error());
  }
  emit(OpCode::Return);
  // The prototype is appended first and filled in place, so the returned index is that of the slot
  // just added.
  finish_function(prototypes_.emplace_back());
  return static_cast<uint32_t>(prototypes_.size() - 1);
}

// Rvalue-qualified: prototypes, heap and docs are moved out, leaving this compiler's copies
// moved-from.
CompilationUnit Compiler::finish() && {
  return CompilationUnit{std::move(prototypes_), std::move(heap_), std::move(docs_)};
}

// ---- Functions ----

FunctionBuilder& Compiler::current_fn() {
  // Every emit and patch goes through here. Having no pushed function is a compiler bug, so this
  // aborts rather than returning a CompileError.
  if (functions_.empty()) internal_failure("no function context");
  return functions_.back();
}

const FunctionBuilder& Compiler::current_fn() const {
  if (functions_.empty()) internal_failure("no function context");
  return functions_.back();
}

void Compiler::push_function(std::optional<InternId> name) {
  FunctionBuilder& fb = functions_.emplace_back(name);
  // The room a freed prototype left, if any; at least the code of a short form, so that it does
  // not grow one word at a time.
  Prototype& room = vm_->spare_code_room();
  // Moving carries the spare vectors' capacity into the builder, and the builder starts with
  // whatever those vectors hold.
  fb.code = std::move(room.code);
  fb.constants = std::move(room.constants);
  fb.spans = std::move(room.spans);
  if (fb.code.capacity() < 8) fb.code.reserve(8);
}

Prototype Compiler::finish_function() {
  Prototype p;
  finish_function(p);
  return p;
}

void Compiler::finish_function(Prototype& p) {
  if (functions_.empty()) internal_failure("no function to finish");
  FunctionBuilder& fb = functions_.back();  // popped once its parts have moved into `p`
  // Runs on the finished code, before the code moves into the prototype.
  OwnedMarks owned = find_owned_words({fb.code, fb.constants, fb.loop_extents, fb.plain_params, fb.first_items},
                                      vm_->native_table());
  p.owned_words = std::move(owned.words);
  p.packing_words = std::move(owned.packing);
  p.hands_back_first = owned.hands_back_first;
  p.holds_first_alone = owned.holds_first_alone;
  p.takes_first_apart = owned.takes_first_apart;
  p.later_held = owned.later_held;
  p.held_calls = std::move(owned.calls);
  // Each pair ORs its arg into bits 24–31 of the call word: arg 3 adds 0x03000000. This must
  // precede the move of fb.code just below.
  for (const auto& [call, arg] : owned.given) fb.code[call] |= uint32_t{arg} << 24;
  p.code = std::move(fb.code);
  p.constants = std::move(fb.constants);
  p.spans = std::move(fb.spans);
  p.upvalue_desc = std::move(fb.upvalues);
  p.upvalues = static_cast<uint16_t>(p.upvalue_desc.size());
  p.arity = fb.arity;
  p.locals = static_cast<uint16_t>(fb.local_count);
  p.is_variadic = fb.is_variadic;
  p.name = fb.name;
  p.patterns = std::move(fb.patterns);
  // Popped last, because fb refers into functions_ and the pop destroys it.
  functions_.pop_back();
}

// ---- Emission ----

void Compiler::emit(OpCode op, uint8_t a, uint8_t b, uint8_t c) { current_fn().code.push_back(encode(op, a, b, c)); }

void Compiler::emit_u16(OpCode op, uint16_t operand, uint8_t c) {
  current_fn().code.push_back(encode_u16(op, operand, c));
}

CompileResult<uint16_t> Compiler::add_constant(VMValue value) {
  FunctionBuilder& fb = current_fn();
  ConstKey key{value.raw_payload(), value.raw_meta()};
  // A few constants are found by a scan; the index is built once a function has more.
  constexpr size_t kScanned = 16;
  // With up to 16 constants, a linear scan compares raw payload and meta, and the index map stays
  // empty.
  if (fb.constants.size() <= kScanned) {
    for (size_t i = 0; i < fb.constants.size(); ++i)
      if (fb.constants[i].raw_payload() == key.payload && fb.constants[i].raw_meta() == key.meta)
        return static_cast<uint16_t>(i);
  } else if (auto it = fb.constant_index.find(key); it != fb.constant_index.end()) {
    return it->second;
  }
  // The limit is checked after the lookup, so an existing constant still resolves when the pool is
  // full.
  if (fb.constants.size() >= kMaxConstants) return fail(CompileError::make(CompileErrorKind::TooManyConstants));
  auto index = static_cast<uint16_t>(fb.constants.size());
  if (fb.constants.empty()) fb.constants.reserve(4);
  fb.constants.push_back(value);
  // When the 17th constant arrives, all 17 are indexed at once; from the 18th on, each new one is
  // added alone.
  if (fb.constants.size() == kScanned + 1) {
    for (size_t i = 0; i < fb.constants.size(); ++i)
      fb.constant_index.emplace(ConstKey{fb.constants[i].raw_payload(), fb.constants[i].raw_meta()},
                                static_cast<uint16_t>(i));
  } else if (fb.constants.size() > kScanned + 1) {
    fb.constant_index.emplace(key, index);
  }
  return index;
}

CompileStatus Compiler::emit_constant(VMValue value) {
  // A failing add returns before anything is emitted.
  COMPILE_TRY(k, add_constant(value));
  emit_const(k);
  return {};
}

CompileResult<uint16_t> Compiler::add_string_constant(std::string_view text) {
  HeapKey key = insert_constant_object(HeapObject(platform::SharedString(text)));
  return add_constant(VMValue::heap_ref(key));
}

// The placeholder's operand is zero. The returned index must be passed to patch_jump once the
// code's end is the jump target.
size_t Compiler::emit_jump(OpCode op) {
  FunctionBuilder& fb = current_fn();
  fb.code.push_back(encode_u16(op, 0));
  return fb.code.size() - 1;
}

namespace {
CompileError jump_too_far() { return CompileError::syntax("jump too far (max 32767 instructions)"); }
}  // namespace

CompileStatus Compiler::patch_jump(size_t pos) {
  FunctionBuilder& fb = current_fn();
  // Counted from the word after the jump: a jump at 10, patched when the code has 15 words, gets 4
  // and lands at 15.
  size_t distance = fb.code.size() - pos - 1;
  if (distance > static_cast<size_t>(std::numeric_limits<int16_t>::max())) return fail(jump_too_far());
  // The opcode is read back from the placeholder, so one patcher serves every jump kind.
  auto op = static_cast<OpCode>(word_opcode(fb.code[pos]));
  fb.code[pos] = encode_i16(op, static_cast<int16_t>(distance));
  return {};
}

CompileStatus Compiler::emit_backward_jump(uint32_t target) {
  FunctionBuilder& fb = current_fn();
  // Relative to the word after the new jump: with target 3 and 20 words, the jump sits at 20 and
  // stores 3 − 21 = −18.
  int64_t offset = static_cast<int64_t>(target) - static_cast<int64_t>(fb.code.size() + 1);
  // For any target not past the end the offset is negative, so only the lower bound can be
  // exceeded.
  if (offset < std::numeric_limits<int16_t>::min()) return fail(jump_too_far());
  fb.code.push_back(encode_i16(OpCode::Jump, static_cast<int16_t>(offset)));
  return {};
}

void Compiler::record_span(const std::optional<varneth::Span>& span) {
  if (!span) return;
  FunctionBuilder& fb = current_fn();
  // A span is tied to the index of the next instruction emitted, so spans stay in code order.
  fb.spans.emplace_back(static_cast<uint32_t>(fb.code.size()), prototype::Span::from_ast_span(*span));
}

// ---- Shared helpers ----

InternId Compiler::intern(std::string_view text) { return vm_->interner.intern(text); }

std::string_view Compiler::text_of(InternId id) const { return vm_->interner.text(id); }

std::optional<uint16_t> Compiler::native_row(InternId name) const {
  // The lookup is by the symbol's text; nullopt means the name has no native row.
  auto it = native_names_->find(text_of(name));
  if (it == native_names_->end()) return std::nullopt;
  return it->second;
}

}  // namespace varneth::vm
