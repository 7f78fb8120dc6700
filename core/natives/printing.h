// Text of runtime values: the display rendering (for people) and the readable rendering (strings
// quoted, collections shown), and the shared standard-output writer of the printing natives.
#pragma once
#include <string>
#include <string_view>

#include "natives/stdout_writer.h"
#include "vm/vm.h"

namespace varneth::vm::natives {

// Display rendering: nil is empty, strings unquoted, collections as fixed labels ("<seq>").
std::string value_to_string(const VM& vm, VMValue v);
// Readable rendering: "nil", quoted and escaped strings, collections with their contents.
std::string value_to_pr_string(const VM& vm, VMValue v);
// Appends either rendering. Never fails; stale keys render as "<invalid>". Works with an explicit
// stack, so nesting depth is bounded only by memory.
void append_value(std::string& out, const VM& vm, VMValue v, bool readable);
// Backslashes doubled, then double quotes escaped; nothing else changes.
std::string escape_string(std::string_view text);
// "#Type/Variant" or "#Type/Variant{field: value, ...}"; "<unknown-variant>" for an unknown type.
std::string variant_to_string(const VM& vm, const VariantInstance& inst, bool readable);

}  // namespace varneth::vm::natives
