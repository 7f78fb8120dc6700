// Regular-expression natives: compiling patterns and finding matches. Every result is the text of
// a whole match (never positions or capture groups).
#include "platform/regex.h"
#include "natives/families.h"

namespace varneth::vm::natives {

namespace {

VMError invalid_regex(const std::string& engine_message) {
  return VMError::value_error("invalid regex: " + engine_message);
}

// Shared checks of the two-argument natives: the expression first, then the text.
struct RegexAndText {
  const Regex* regex;
  std::string_view text;
};
Result<RegexAndText> regex_and_text(const NativeContext& vm, Args args) {
  NATIVE_ARITY_EXACT(2);
  VM_TRY(re, heap_arg<RegexObj>(vm, args[0], "expected a regex"));
  VM_TRY(text, string_arg(vm, args[1]));
  return RegexAndText{re->regex.get(), text};
}

}  // namespace

VARNETH_NATIVE(native_re_pattern) {
  NATIVE_ARITY_EXACT(1);
  VM_TRY(pattern, string_arg(vm, args[0]));
  auto compiled = Regex::compile(pattern);
  if (!compiled) return invalid_regex(compiled.error());
  return VMValue::heap_ref(vm.make<RegexObj>(RegexObj{std::move(compiled).value()}));
}

VARNETH_NATIVE(native_re_find) {
  VM_TRY(in, regex_and_text(vm, args));
  Regex::Groups groups;
  if (!in.regex->find(in.text, groups)) return VMValue::nil();
  return string_result(vm, groups[0]);
}

VARNETH_NATIVE(native_re_matches) {
  VM_TRY(in, regex_and_text(vm, args));
  if (!in.regex->full_match(in.text)) return VMValue::nil();
  return string_result(vm, in.text);
}

VARNETH_NATIVE(native_re_seq) {
  VM_TRY(in, regex_and_text(vm, args));
  PersistentVector::Builder matches;
  PollStep poll{vm};
  SharedPieces share(vm, in.text);
  in.regex->for_each_match(in.text, [&](const Regex::Groups& groups) {
    matches.push_back(share(groups[0]));
    return poll();
  });
  VM_CHECK(poll.status);
  return vm.make_list(matches.finish());
}

}  // namespace varneth::vm::natives
