// Text of runtime values: the display rendering (for people) and the readable rendering (strings
// quoted, collections shown), and the shared standard-output writer of the printing natives.
#pragma once
#include <string>
#include <string_view>

#include "natives/stdout_writer.h"
#include "vm/native_context.h"

namespace varneth::vm::natives {

// Display rendering (`readable` false): nil is empty, strings unquoted, collections as fixed labels
// ("<seq>"). Readable rendering: "nil", quoted and escaped strings, collections with their
// contents. Stale keys render as "<invalid>". Works with an explicit stack, so nesting depth is
// bounded only by memory.
//
// Appends either rendering, polling the host as it goes: a value that shares its structure many
// times over renders far more text than the heap holds, and its rendering ends with the poll's
// error (a host interrupt) or memory exhausted (std::bad_alloc). `out` then holds part of the text.
Status append_value(std::string& out, NativeContext& vm, VMValue v, bool readable);
Result<std::string> render_value(NativeContext& vm, VMValue v, bool readable);
// The same renderings without polling, so without an end for such a value: for texts of values
// known to be small (tests, diagnostics).
std::string value_to_string(const NativeContext& vm, VMValue v);
std::string value_to_pr_string(const NativeContext& vm, VMValue v);
// Backslashes doubled, then double quotes escaped; nothing else changes.
std::string escape_string(std::string_view text);
// "#Type/Variant" or "#Type/Variant{field: value, ...}"; "<unknown-variant>" for an unknown type.
std::string variant_to_string(const NativeContext& vm, const VariantInstance& inst, bool readable);

}  // namespace varneth::vm::natives
