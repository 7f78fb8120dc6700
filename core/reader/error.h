// Diagnostics of the forms layer. In this system only the reader builds Error values (kind Reader);
// the compiler's diagnostics reuse Hint, RelatedSpan, SpanRole and Span.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/result.h"
#include "reader/span.h"
#include "reader/form.h"

namespace varneth {

namespace error_kind {
struct Reader {
  std::string message;
};
struct Eval {
  std::string message;
};
struct Exception {
  std::string message;
};
struct Arity {
  std::string expected;
  size_t got = 0;
};
struct Type {
  std::string expected;
  std::string got;
};
struct IndexOutOfBounds {
  int64_t index = 0;
  size_t len = 0;
};
struct Recur {
  std::vector<Value> values;
};
struct ContinuationUsedTwice {
  std::optional<Span> first_span;
};
}  // namespace error_kind

// Declaration order of the alternatives is the kinds' order.
using ErrorKind = std::variant<error_kind::Reader, error_kind::Eval, error_kind::Exception, error_kind::Arity,
                               error_kind::Type, error_kind::IndexOutOfBounds, error_kind::Recur,
                               error_kind::ContinuationUsedTwice>;

namespace hint {
struct DidYouMean {
  std::string name;
};
struct MissingArgument {
  std::string text;
};
struct ExtraArgument {
  size_t expected = 0;
};
struct UseInstead {
  std::string text;
};
}  // namespace hint
using Hint = std::variant<hint::DidYouMean, hint::MissingArgument, hint::ExtraArgument, hint::UseInstead>;

enum class SpanRole : uint8_t { Definition = 0, PreviousUse = 1, Expected = 2, Binding = 3 };

struct RelatedSpan {
  Span span;
  SpanRole role = SpanRole::Definition;
  std::optional<std::string> message;
};

class Error {
 public:
  explicit Error(ErrorKind kind) : kind(std::move(kind)) {}
  static Error make(ErrorKind kind) { return Error(std::move(kind)); }
  // A reading error with no span yet.
  static Error reader(std::string message) { return Error(error_kind::Reader{std::move(message)}); }
  static Error eval(std::string message) { return Error(error_kind::Eval{std::move(message)}); }
  static Error arity(std::string expected, size_t got) { return Error(error_kind::Arity{std::move(expected), got}); }
  static Error type(std::string expected, std::string got) {
    return Error(error_kind::Type{std::move(expected), std::move(got)});
  }
  static Error continuation_used_twice(std::optional<Span> first) {
    return Error(error_kind::ContinuationUsedTwice{std::move(first)});
  }

  Error with_span(Span s) && {
    span = std::move(s);
    return std::move(*this);
  }
  Error with_call_stack(std::vector<value::CallFrame> frames) && {
    call_stack = std::move(frames);
    return std::move(*this);
  }
  Error with_related(RelatedSpan r) && {
    related.push_back(std::move(r));
    return std::move(*this);
  }
  Error with_hint(Hint h) && {
    hint = std::move(h);
    return std::move(*this);
  }

  // The message of a Reader, Eval or Exception error; empty for the other kinds.
  std::string_view message() const;

  // The display text: the kind alone, never the span, hint, stack or related spans.
  std::string to_string() const;

  ErrorKind kind;
  std::optional<Span> span;
  std::vector<value::CallFrame> call_stack;
  std::vector<RelatedSpan> related;
  std::optional<Hint> hint;
};

template <class T>
using ReadResult = Result<T, Error>;

}  // namespace varneth
