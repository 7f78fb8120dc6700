// Strings, symbols and keywords: substrings and lengths (in Unicode scalar values), splitting and
// joining, case mapping, trimming, prefix tests, replacing, and the name parts of symbols.
#include <algorithm>

#include "platform/regex.h"
#include "natives/families.h"
#include "natives/printing.h"
#include "natives/text.h"

namespace varneth::vm::natives {

namespace {

// Callers treat a null result as "not a string" and return their own type error, as native_subs
// and native_string_length do; native_join uses it to tell whether every item is already a string.
const platform::SharedString* shared_string_arg(const NativeContext& vm, VMValue v) { return heap_arg<platform::SharedString>(vm, v); }

// The interned text of a symbol or keyword, or nothing.
std::optional<std::string_view> qualified_text(const NativeContext& vm, VMValue v) {
  // Both kinds carry an intern id that resolves to their text. Strings give nothing here, which is
  // why native_name checks string_of before calling this.
  if (v.is_symbol() || v.is_keyword()) return vm.resolve(v.intern_id());
  return std::nullopt;
}

// Applies a text-to-text mapping to the first argument (a string).
template <class F>
Result<VMValue> map_text(NativeContext& vm, Args args, F&& f) {
  // A first argument that is not a string returns string_arg's error before f runs; otherwise f's
  // text becomes a new VM string.
  VM_TRY(s, string_arg(vm, args[0]));
  return string_result(vm, f(s));
}

// The text a long text operation makes, polling the host as it goes (f gets the go-on question).
template <class F>
Result<VMValue> polled_text(NativeContext& vm, F&& f) {
  // The PollStep is passed to f by reference inside a GoOn, so the operation can ask the host
  // whether to go on as it works.
  PollStep poll{vm};
  std::optional<std::string> out = f(text::GoOn(std::ref(poll)));
  // The status is checked before out is dereferenced, so when the poll stopped the operation and
  // out holds nothing, it is never read.
  VM_CHECK(poll.status);
  return string_result(vm, *out);
}

// upper-case and lower-case. A text known to be ASCII, of one piece of the mapping, is mapped byte by
// byte straight into the new string (the poll asked as for the piece).
Result<VMValue> case_native(NativeContext& vm, Args args, bool upper) {
  // The fast path needs a string already known to be ASCII and no longer than one case piece. It
  // polls once for the whole size, or not at all when the string is empty, and writes the mapped
  // bytes straight into a new string marked ASCII. For example, "abc" polls 3 and writes "ABC".
  NATIVE_ARITY_AT_LEAST(1);
  const platform::SharedString* str = shared_string_arg(vm, args[0]);
  if (str && str->known_ascii() && str->size() <= text::kCasePiece) {
    PollStep poll{vm};
    if (!str->empty()) poll(str->size());
    VM_CHECK(poll.status);
    return vm.alloc_string_written(str->size(), true,
                                   [&](char* out) { text::ascii_case_into(out, str->view(), upper); });
  }
  // Every other argument, such as non-ASCII or long text, goes through the general mapping, which
  // polls piece by piece.
  VM_TRY(s, string_arg(vm, args[0]));
  return polled_text(vm, [&](const text::GoOn& go_on) {
    return upper ? text::to_upper(s, go_on) : text::to_lower(s, go_on);
  });
}

// left and right choose which ends text::trim strips; exactly one argument is accepted.
Result<VMValue> trim_native(NativeContext& vm, Args args, bool left, bool right) {
  NATIVE_ARITY_EXACT(1);
  return map_text(vm, args, [&](std::string_view s) { return text::trim(s, left, right); });
}

template <class Test>
Result<VMValue> affix_native(NativeContext& vm, Args args, Test&& test) {
  // Both arguments must be strings; test gets their views and its result becomes a boolean.
  NATIVE_ARITY_EXACT(2);
  VM_TRY(s, string_arg(vm, args[0]));
  VM_TRY(affix, string_arg(vm, args[1]));
  return VMValue::boolean(test(s, affix));
}

// The replacement is checked before the pattern, so a bad replacement reports its own error first.
// A regex pattern is tried before a string one, and its callback polls one step each time it runs.
// all selects every match or only the first, and pattern_error names the calling native when the
// pattern is neither.
Result<VMValue> replace_native(NativeContext& vm, Args args, bool all, const char* pattern_error) {
  NATIVE_ARITY_EXACT(3);
  VM_TRY(s, string_arg(vm, args[0]));
  VM_TRY(replacement, string_arg(vm, args[2]));
  if (const auto* re = heap_arg<RegexObj>(vm, args[1])) {
    return polled_text(vm, [&](const text::GoOn& go_on) {
      return re->regex->replace(s, replacement, all, [&] { return go_on(1); });
    });
  }
  if (auto pattern = vm.string_of(args[1])) return polled_text(vm, [&](const text::GoOn& go_on) {
    return text::replace(s, *pattern, replacement, all, go_on);
  });
  return VMError::type_error(pattern_error);
}

}  // namespace

VARNETH_NATIVE(native_subs) {
  // start is required and end is optional; without end, SIZE_MAX leaves the range open to the end
  // of the string. Both are scalar indexes that scalar_range turns into the offsets used on
  // view().
  NATIVE_ARITY_AT_LEAST(2);
  const platform::SharedString* s = shared_string_arg(vm, args[0]);
  if (!s) return VMError::type_error("subs requires a string");
  if (!args[1].is_int()) return VMError::type_error("start must be integer");
  if (args[1].int_val() < 0) return VMError::type_error("start must be non-negative");
  size_t end = SIZE_MAX;
  if (args.size() > 2) {
    if (!args[2].is_int()) return VMError::type_error("end must be integer");
    if (args[2].int_val() < 0) return VMError::type_error("end must be non-negative");
    end = static_cast<size_t>(args[2].int_val());
  }
  auto [from, to] = text::scalar_range(*s, static_cast<size_t>(args[1].int_val()), end);
  // An empty or reversed range, such as a start past the end, gives an empty string rather than an
  // error.
  if (from >= to) return string_result(vm, "");
  // Results of at most two bytes come from char_string; longer ones share the source through
  // alloc_substring. For example, "hello" with start 1 and end 3 has a range of 2 and takes the
  // char_string path.
  if (to - from <= 2) return vm.char_string(s->view().substr(from, to - from));
  return vm.alloc_substring(*s, from, to);
}

VARNETH_NATIVE(native_string_length) {
  NATIVE_ARITY_AT_LEAST(1);
  const platform::SharedString* s = shared_string_arg(vm, args[0]);
  if (!s) return VMError::type_error("string-length requires a string");
  // The count is text::length of the string, not its size in bytes.
  return VMValue::integer(static_cast<int64_t>(text::length(*s)));
}

VARNETH_NATIVE(native_split) {
  NATIVE_ARITY_EXACT(2);
  VM_TRY(s, string_arg(vm, args[0]));
  VM_TRY(sep, string_arg(vm, args[1]));
  PersistentVector::Builder pieces;
  PollStep poll{vm};
  // Each piece passes through share, built on the source s, before it goes into the vector. The
  // callback returns poll(), so a poll that says stop ends the splitting early; its status is
  // checked once splitting is over.
  SharedPieces share(vm, s);
  text::split(s, sep, [&](std::string_view piece) {
    pieces.push_back(share(piece));
    return poll();
  });
  VM_CHECK(poll.status);
  return vm.make_vector(pieces.finish());
}

VARNETH_NATIVE(native_join) {
  NATIVE_ARITY_EXACT(2);
  VM_TRY(sep, string_arg(vm, args[0]));
  // A nil collection joins to an empty string, even though the separator has already been checked.
  if (args[1].is_nil()) return string_result(vm, "");
  const SeqData* seq = heap_arg<SeqData>(vm, args[1]);
  if (!seq) return VMError::type_error("join requires a sequence");
  // Strings only: measured first, then copied once into the result's own block.
  size_t bytes = seq->data.empty() ? 0 : sep.size() * (seq->data.size() - 1);
  bool ascii = text::is_ascii(sep);
  PollBatch poll(vm);
  for (const VMValue& item : seq->data) {
    const platform::SharedString* piece = shared_string_arg(vm, item);
    if (!piece) {
      // SIZE_MAX marks that at least one item is not a string; the loop stops and the slower path
      // below formats every item.
      bytes = SIZE_MAX;
      break;
    }
    bytes += piece->size();
    // The result is marked ASCII only if the separator and every piece are.
    ascii = ascii && piece->known_ascii();
    VM_CHECK(poll.step());
  }
  if (bytes != SIZE_MAX) {
    Status copied;  // the poll's error ends the copy; the rest of the block is filled and dropped
    platform::SharedString text = platform::SharedString::written(bytes, ascii, [&](char* out) {
      char* const end = out + bytes;
      bool first = true;
      for (const VMValue& item : seq->data) {
        if (!first) out = std::copy(sep.begin(), sep.end(), out);
        first = false;
        const std::string_view piece = shared_string_arg(vm, item)->view();
        out = std::copy(piece.begin(), piece.end(), out);
        // Each piece is charged by its own bytes plus one separator's worth.
        copied = poll.step_text(piece.size() + sep.size());
        if (!copied.ok()) {
          if (!ascii) std::fill(out, end, ' ');  // read once more to see whether it is ASCII
          return;
        }
      }
    });
    // On a poll error, the block built so far is dropped and the error is returned.
    VM_CHECK(copied);
    return vm.alloc_string(std::move(text));
  }
  // The slow path appends each item's display form (append_value with false) to scratch text and
  // polls by the bytes each item added.
  ScratchText scratch(vm);
  std::string& out = *scratch;
  bool first = true;
  for (const VMValue& item : seq->data) {
    if (!first) out.append(sep);
    first = false;
    const size_t before = out.size();
    VM_CHECK(append_value(out, vm, item, false));
    VM_CHECK(poll.step_text(out.size() - before));
  }
  return string_result(vm, out);
}

VARNETH_NATIVE(native_upper_case) { return case_native(vm, args, true); }
VARNETH_NATIVE(native_lower_case) { return case_native(vm, args, false); }

VARNETH_NATIVE(native_trim) { return trim_native(vm, args, true, true); }
VARNETH_NATIVE(native_triml) { return trim_native(vm, args, true, false); }
VARNETH_NATIVE(native_trimr) { return trim_native(vm, args, false, true); }

VARNETH_NATIVE(native_starts_with) {
  return affix_native(vm, args, [](std::string_view s, std::string_view p) { return s.starts_with(p); });
}
VARNETH_NATIVE(native_ends_with) {
  return affix_native(vm, args, [](std::string_view s, std::string_view p) { return s.ends_with(p); });
}

// replace changes every match and replace-first only the first; each passes its own name in the
// pattern error.
VARNETH_NATIVE(native_replace) { return replace_native(vm, args, true, "replace pattern must be string or regex"); }
VARNETH_NATIVE(native_replace_first) {
  return replace_native(vm, args, false, "replace-first pattern must be string or regex");
}

VARNETH_NATIVE(native_name) {
  NATIVE_ARITY_AT_LEAST(1);
  // A string is returned unchanged, without being copied.
  if (vm.string_of(args[0])) return args[0];
  auto t = qualified_text(vm, args[0]);
  if (!t) return VMError::type_error("name requires a symbol, keyword, or string");
  size_t slash = t->rfind('/');
  // The name is the text after the last slash: "a/b" gives "b", and "x/" gives an empty string. A
  // lone "/" and text without a slash are returned whole.
  if (*t == "/" || slash == std::string_view::npos) return string_result(vm, *t);
  return string_result(vm, t->substr(slash + 1));
}

VARNETH_NATIVE(native_namespace) {
  NATIVE_ARITY_AT_LEAST(1);
  auto t = qualified_text(vm, args[0]);
  if (!t) return VMError::type_error("namespace requires a symbol or keyword");
  size_t slash = t->rfind('/');
  // The namespace is the text before the last slash, so "a/b/c" gives "a/b". A lone "/", text
  // without a slash and text starting with a slash all give nil.
  if (*t == "/" || slash == std::string_view::npos || slash == 0) return VMValue::nil();
  return string_result(vm, t->substr(0, slash));
}

VARNETH_NATIVE(native_symbol_constructor) {
  NATIVE_ARITY_AT_LEAST(1);
  VM_TRY(s, string_arg(vm, args[0]));
  // The string is interned as it is, slashes included, so name and namespace later split it at its
  // last slash.
  return VMValue::symbol(vm.intern(s));
}

VARNETH_NATIVE(native_keyword_constructor) {
  NATIVE_ARITY_AT_LEAST(1);
  VM_TRY(s, string_arg(vm, args[0]));
  return VMValue::keyword(vm.intern(s));
}

}  // namespace varneth::vm::natives
