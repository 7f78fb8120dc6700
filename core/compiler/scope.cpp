// Scopes, locals, name resolution and captured values.
//
// A name is a local of the current function, a value captured from an enclosing function, or a
// global. Captures chain through every function in between: a local declared n functions out is
// captured by the function just inside its owner, then passed on as a captured value of each
// function further in.
#include "compiler/compiler.h"
#include "vm/vm.h"

namespace varneth::vm {

namespace {

// The slot of the newest local named `name` in the function's open scopes.
std::optional<uint8_t> find_local(const FunctionBuilder& fb, InternId name) {
  for (auto scope = fb.scopes.rbegin(); scope != fb.scopes.rend(); ++scope)
    for (auto local = scope->rbegin(); local != scope->rend(); ++local)
      if (local->name == name) return local->slot;
  return std::nullopt;
}

// The index of `desc` in the function's captured values, appending it when new.
CompileResult<uint8_t> capture(FunctionBuilder& fb, UpvalueDesc desc) {
  for (size_t i = 0; i < fb.upvalues.size(); ++i)
    if (fb.upvalues[i] == desc) return static_cast<uint8_t>(i);
  if (fb.upvalues.size() >= kMaxUpvalues) return fail(CompileError::syntax("too many upvalues"));
  fb.upvalues.push_back(desc);
  return static_cast<uint8_t>(fb.upvalues.size() - 1);
}

}  // namespace

void Compiler::begin_scope() { current_fn().scopes.emplace_back(); }

void Compiler::end_scope() {
  FunctionBuilder& fb = current_fn();
  if (!fb.scopes.empty()) fb.scopes.pop_back();
}

CompileResult<uint8_t> Compiler::declare_local_with_span(InternId name, std::optional<varneth::Span> span) {
  FunctionBuilder& fb = current_fn();
  if (fb.local_count >= kMaxLocals) return fail(CompileError::make(CompileErrorKind::TooManyLocals));
  auto slot = static_cast<uint8_t>(fb.local_count++);
  if (!fb.scopes.empty()) fb.scopes.back().push_back(Local{name, slot, std::move(span)});
  return slot;
}

bool Compiler::is_local(InternId name) const { return find_local(current_fn(), name).has_value(); }

CompileResult<Resolution> Compiler::resolve_symbol(InternId name) {
  if (auto slot = find_local(current_fn(), name)) return Resolution::local(*slot);
  // Walk outwards to the innermost function that declares the name (the top-level code, at index
  // 0, is searched too: its locals can be captured, but nothing encloses it).
  size_t owner = functions_.size() - 1;
  std::optional<uint8_t> slot;
  while (owner > 0 && !slot) {
    --owner;
    slot = find_local(functions_[owner], name);
  }
  if (!slot) return Resolution::global(name);
  // Thread the capture inwards: the function just inside the owner captures the local, each one
  // further in captures its enclosing function's captured value.
  UpvalueDesc desc{UpvalueDesc::Kind::Local, *slot};
  uint8_t index = 0;
  for (size_t f = owner + 1; f < functions_.size(); ++f) {
    COMPILE_TRY(i, capture(functions_[f], desc));
    index = i;
    desc = UpvalueDesc{UpvalueDesc::Kind::Upvalue, i};
  }
  return Resolution::upvalue(index);
}

void Compiler::reserve_global_slot(InternId name) {
  // The slot is given out in the machine at once, holding the unbound marker until the definition
  // runs. So every read by slot addresses the right global whatever order the definitions of one
  // form run in (or whether they run at all), and a read before the definition fails as an
  // undefined variable. A slot of a form that then fails to compile stays unbound.
  if (global_slots_.count(name)) return;
  global_slots_.emplace(name, vm_->reserve_global(name));
}

std::optional<uint16_t> Compiler::readable_global_slot(InternId name) const {
  // A slot above the 16-bit operand is read by name.
  auto it = vm_->global_index.find(name);
  if (it == vm_->global_index.end() || it->second > UINT16_MAX) return std::nullopt;
  return static_cast<uint16_t>(it->second);
}

}  // namespace varneth::vm
