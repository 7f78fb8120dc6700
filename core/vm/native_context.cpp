// NativeContext's members that need the rest of the machine: each hands its call on to VM's member
// of the same name (a direct call or jump; VM's base is at offset 0).
#include "vm/native_context.h"

#include "natives/stdout_writer.h"
#include "vm/vm.h"
#include "vm/walk.h"

namespace varneth::vm {

bool NativeContext::values_equal(VMValue a, VMValue b) const { return machine().values_equal(a, b); }
Result<bool> NativeContext::compare_lt(VMValue a, VMValue b) const { return machine().compare_lt(a, b); }
// Static on both sides, so it calls VM's function directly without going through machine().
Result<VMValue> NativeContext::ratio_from_i128(__int128 n, __int128 d) { return VM::ratio_from_i128(n, d); }
std::optional<uint32_t> NativeContext::reduced_variant_tag() const { return machine().reduced_tag; }
const Prototype& NativeContext::prototype(uint32_t idx) const { return machine().prototypes[idx]; }
EffectId NativeContext::fresh_effect_id() { return machine().fresh_effect_id(); }
// Runs the collection that is due with the machine's roots; make calls it only when
// heap.needs_gc() says so.
void NativeContext::collect_for_make() { machine().collect_due(); }

Result<VMValue> NativeContext::apply(VMValue callee, std::span<const VMValue> args) {
  return machine().apply(callee, args);
}
bool NativeContext::folds_alone(std::optional<uint32_t> proto) const { return machine().folds_alone(proto); }
void NativeContext::share(VMValue v) { machine().share(v); }
std::optional<uint32_t> NativeContext::take_fold_apart(VMValue f, VMValue init) {
  return machine().take_fold_apart(f, init);
}
void NativeContext::end_fold_apart(uint32_t before, VMValue acc, bool ended) {
  machine().end_fold_apart(before, acc, ended);
}
VMValue NativeContext::atom_value_out(VMValue v) { return machine().atom_value_out(v); }
Result<VMValue> NativeContext::swap_call(VMValue f, std::span<const VMValue> args) { return machine().swap_call(f, args); }
Status NativeContext::poll_host() { return machine().poll_host(); }
// A limit of 0 skips the check entirely; any other limit is checked as at a host poll.
void NativeContext::check_memory_limit() {
  if (machine().memory_limit() != 0) machine().check_memory_at_poll();
}

// Only the pointer is stored: the host keeps the object alive, and null switches back to the
// process's standard output.
void NativeContext::set_host_output(HostOutput* out) { machine().host_output_ = out; }
void NativeContext::set_host_input(HostInput* in) { machine().host_input_ = in; }
HostInput* NativeContext::host_input() const { return machine().host_input_; }
// A host output returns its own status. Otherwise the text goes to standard output, whose writer
// reports failure by throwing natives::StdoutFailure, so this path always returns an empty Status.
Status NativeContext::write_output(std::string_view text) {
  if (HostOutput* out = machine().host_output_) return out->write(*this, text);
  natives::stdout_write(text);
  return {};
}

}  // namespace varneth::vm
