// Values held alone: the rule, and the compiler's part in it.
//
// A map, set or vector that nothing else can see may be changed in place. The compiler finds the
// words where that holds (Prototype::owned_words, Prototype::hands_back_first); quicken gives them
// forms of their own; the machine marks the values held alone (GcCell::owned, VM::hold_alone), ends
// that at a sharing read (VM::share), and makes the change (VM::update_in_place).
//
// - An update: a call of a native with an in-place form (NativeEntry::in_place: assoc, dissoc, conj)
//   whose first argument is a loop variable read right before its other arguments, and whose value
//   becomes the variable's next value by recur, no later value of that recur reading the variable.
//   The variable then holds the update's value alone.
// - Every other read of such a variable in the loop's body is a sharing read (its value may be held
//   elsewhere from then on), unless it is the first argument of a native that borrows it
//   (NativeEntry::borrows_first: count, get neither keep nor return it).
// - A function whose value is an update of its first parameter, which it reads nowhere else, on
//   every path, hands back its first argument: a fold that holds its accumulator alone
//   (Callback::hold_results_alone) gets it back changed in place.
//
// The facts come from the emitter: the extent of the last native call's first argument
// (FunctionBuilder::last_native_call), the borrowed reads, and each recur's values.
#include <algorithm>

#include "compiler/compiler.h"
#include "vm/vm.h"

namespace varneth::vm {

namespace {
bool borrowed(const FunctionBuilder& f, size_t at) {
  return std::find(f.borrowed_reads.begin(), f.borrowed_reads.end(), at) != f.borrowed_reads.end();
}
}  // namespace

std::optional<std::pair<uint32_t, uint32_t>> Compiler::owned_update_at(int slot, uint32_t start) const {
  const FunctionBuilder& f = functions_.back();
  const FunctionBuilder::NativeCall& m = f.last_native_call;
  if (slot == LoopInfo::kDiscardSlot || f.code.empty() || m.call != f.code.size() - 1 ||
      m.args != start || m.after_first != start + 1 || f.code[start] != encode(OpCode::GetLocal, static_cast<uint8_t>(slot)))
    return std::nullopt;
  const uint16_t row = arg_u16(f.code[m.call]);
  const std::vector<NativeEntry>& table = vm_->native_table();
  if (row >= table.size() || !table[row].in_place) return std::nullopt;
  return std::pair{start, m.call};
}

[[gnu::noinline]] void Compiler::note_first_handed_back(const LoopInfo& params) {
  FunctionBuilder& f = current_fn();
  const FunctionBuilder::NativeCall& m = f.last_native_call;
  if (params.destructuring || params.slots.empty() || params.slots[0] != 0 || f.code.empty() ||
      m.call != f.code.size() - 1 || !owned_update_at(0, m.args))
    return;
  // The one read of the parameter that is not borrowed is the update's.
  const uint32_t read = f.code[m.args];
  size_t reads = 0;
  for (size_t p = 0; p < f.code.size(); ++p) reads += f.code[p] == read && !borrowed(f, p);
  if (reads != 1) return;
  // Every way to the end runs the whole update: jumps land at its start or before it, or stay
  // within its arguments.
  for (size_t p = 0; p < f.code.size(); ++p) {
    const auto op = static_cast<OpCode>(word_opcode(f.code[p]));
    if (op != OpCode::Jump && op != OpCode::JumpIfFalse && op != OpCode::JumpIfTrue) continue;
    const int64_t to = static_cast<int64_t>(p) + 1 + arg_i16(f.code[p]);
    const bool inside = p >= m.args && p < m.call && to >= m.args && to <= m.call;
    if (!inside && !(p < m.args && to <= m.args)) return;
  }
  f.hands_back_first = true;
  f.owned_words.push_back(m.call);
}

void Compiler::note_recur_updates(const std::vector<std::pair<int, std::pair<uint32_t, uint32_t>>>& updates) {
  // An update stands when no later value reads its variable: that read would see the change.
  FunctionBuilder& f = current_fn();
  for (const auto& [slot, words] : updates) {
    const uint32_t read = encode(OpCode::GetLocal, static_cast<uint8_t>(slot));
    if (std::find(f.code.begin() + words.second + 1, f.code.end(), read) == f.code.end())
      f.owned_updates.push_back({static_cast<uint32_t>(f.loops.size()), words.first, words.second});
  }
}

[[gnu::noinline]] void Compiler::finish_owned_updates(uint32_t start_ip) {
  FunctionBuilder& f = current_fn();
  const auto depth = static_cast<uint32_t>(f.loops.size());
  auto mine = [&](const FunctionBuilder::OwnedUpdate& u) { return u.loop == depth; };
  for (const FunctionBuilder::OwnedUpdate& u : f.owned_updates) {
    if (!mine(u)) continue;
    f.owned_words.push_back(u.call);
    const uint32_t w = f.code[u.read];
    for (size_t p = start_ip; p < f.code.size(); ++p) {
      if (f.code[p] != w) continue;
      const bool own_read = std::any_of(f.owned_updates.begin(), f.owned_updates.end(),
                                        [&](const auto& o) { return mine(o) && o.read == p; });
      const bool listed = std::find(f.owned_words.begin(), f.owned_words.end(), p) != f.owned_words.end();
      if (!own_read && !listed && !borrowed(f, p)) f.owned_words.push_back(static_cast<uint32_t>(p));
    }
  }
  std::erase_if(f.owned_updates, mine);
}

}  // namespace varneth::vm
