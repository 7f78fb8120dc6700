// The text reader: program text to span-carrying forms.
//
// Every form read is wrapped in Meta with its span. The whole text is read before anything else
// happens, and the first reading error fails the whole text (no forms are returned).
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reader/error.h"
#include "platform/limits.h"
#include "platform/stack_guard.h"
#include "reader/span.h"
#include "reader/form.h"

namespace varneth {

class Reader {
 public:
  explicit Reader(std::string_view source) : src_(source) {}
  // The same over `scratch`, an empty buffer whose room the reader uses for the items of the
  // collections it reads (take_scratch hands it back, empty).
  Reader(std::string_view source, std::vector<Value> scratch) : src_(source), scratch_(std::move(scratch)) {}
  // The same reader with its spans carrying the interned source name.
  Reader& with_source_id(InternId id) {
    source_id_ = id;
    return *this;
  }

  // Every form of the text in order, or the first error.
  ReadResult<std::vector<Value>> read_all();
  // The same appended to `forms` (on an error `forms` holds the forms before it).
  Status<Error> read_all_into(std::vector<Value>& forms);
  std::vector<Value> take_scratch() {
    scratch_.clear();
    return std::move(scratch_);
  }
  // Skips whitespace and comments and reads one form, wrapped in Meta with its span.
  ReadResult<Value> read_form();

  size_t pos() const { return pos_; }

 private:
  // The rules below return the value read, or nothing after storing the failure in error_; this
  // keeps the frames of the recursive descent small.
  using Read = std::optional<Value>;
  std::nullopt_t fail(Error e) {
    error_.emplace(std::move(e));
    return std::nullopt;
  }
  // Store a reading error with the given span (fail_here, fail_span); kept out of line so the
  // recursive rules need no room for an Error in their frames.
  [[gnu::cold, gnu::noinline]] std::nullopt_t fail_between(size_t start, size_t end, std::string message);
  std::nullopt_t fail_here(const char* message) { return fail_between(pos_, pos_, message); }
  std::nullopt_t fail_span(size_t start, const char* message) { return fail_between(start, pos_, message); }
  Error take_error() { return std::move(*error_); }

  // Scanning.
  bool at_end() const { return pos_ >= src_.size(); }
  unsigned char peek_byte() const { return static_cast<unsigned char>(src_[pos_]); }
  std::optional<char32_t> peek() const;
  std::optional<char32_t> advance() {
    if (!at_end() && peek_byte() < 0x80) {
      char32_t c = peek_byte();
      ++pos_;
      count_position(c);
      return c;
    }
    return advance_slow();
  }
  std::optional<char32_t> advance_slow();
  // Line and column past the character `c` just read.
  void count_position(char32_t c) {
    if (c == '\n') {
      ++line_;
      col_ = 0;
    } else {
      ++col_;
    }
  }
  // Steps over `c`, the character the caller has just seen at the current position.
  void expect_char(char c);
  void skip_whitespace_and_comments();
  std::string_view read_token();

  // Errors: spans carry byte offsets only.
  Error error_between(size_t start, size_t end, std::string message) const;

  // Nesting: every rule that reads forms inside itself enters its levels first (false: too deep).
  bool enter(size_t levels) {
    if (depth_ + levels > kMaxNesting || stack_nearly_exhausted()) return too_deep();
    depth_ += levels;
    return true;
  }
  [[gnu::cold, gnu::noinline]] bool too_deep();

  Read form();           // read_form without the Result wrapper
  Read form_at_depth();  // dispatch on the first character, no span wrapper

  // Atoms and strings.
  [[gnu::noinline]] Read read_atom();
  [[gnu::noinline]] Read read_keyword();
  [[gnu::noinline]] Read read_string();
  Value name_value(std::string_view text, size_t name_start, bool keyword);

  // Collections, prefixes and dispatch forms.
  // Reads items up to the closing character onto the scratch stack, then hands them over.
  std::optional<PersistentVector> read_items(char close, size_t open_at, const char* unclosed);
  Read read_list();
  Read read_vector();
  Read read_map();
  Read read_prefixed(size_t prefix_len, const char* head);
  Read read_quote();
  Read read_syntax_quote();
  Read read_unquote();
  Read read_deref();
  Read read_dispatch();
  Read read_discard();
  [[gnu::noinline]] Read read_xpath();
  Read read_set(size_t start);
  [[gnu::noinline]] Read read_regex(size_t start);
  Read read_anon_fn(size_t start);
  [[gnu::noinline]] Read finish_anon_fn(PersistentVector body);

  std::string_view src_;
  size_t pos_ = 0;
  size_t line_ = 0;
  size_t col_ = 0;
  std::optional<InternId> source_id_;
  size_t depth_ = 0;
  std::optional<Error> error_;
  std::vector<Value> scratch_;  // items of the collections being read, innermost last
  // Recently read symbols and keywords by their source text, so repeated names share one form.
  struct NameSlot {
    std::string_view text;
    Value form;
  };
  static constexpr size_t kMinNameSlots = 16;
  static constexpr size_t kNameSlots = 1024;
  size_t name_mask_ = 0;
  // A text shorter than this has too few names to repeat many: each is made anew.
  static constexpr size_t kNamesCachedFrom = 128;
  std::unique_ptr<NameSlot[]> names_;
};

namespace reader {

// Reads every form of the text with spans carrying the source id.
ReadResult<std::vector<Value>> read_str_with_source(std::string_view text, InternId source_id);
// Reads every form of the text without a source name.
ReadResult<std::vector<Value>> read_str(std::string_view text);

// The number a token spells, if any. `error` is set (and `value` meaningless) for a token that
// claims a number it cannot be: a zero denominator, a bad hex or radix literal.
struct NumberParse {
  enum class Outcome : uint8_t { NotNumber, Number, Error } outcome = Outcome::NotNumber;
  Value value;
  const char* error = nullptr;
};
NumberParse parse_number(std::string_view token);

// A signed 64-bit integer in the given base (2 to 36, letters in either case): an optional "+" or
// "-", then at least one digit below the base and nothing else. Overflow fails.
std::optional<int64_t> parse_signed(std::string_view s, int base);
// Decimal floating-point notation: optional sign, digits with an optional fraction (one of the two
// may be empty, not both), an optional exponent. Locale-independent; never accepts inf or nan; an
// exponent too large gives an infinity and one too small gives zero.
std::optional<double> parse_float(std::string_view s);

// A ratio in lowest terms with the sign on the numerator, or an error message when the reduced
// parts do not fit in 64 bits. `denom` must not be zero.
Result<Value, const char*> reduce_ratio(int64_t numer, int64_t denom);
// Greatest common divisor of the magnitudes of a and b (b not zero), by Euclid's remainders. The
// magnitude of the most negative 64-bit integer is taken exactly.
uint64_t gcd_i64(int64_t a, int64_t b);

// Splits a symbol or keyword token at its first "/" when that is neither the first nor the last
// character: {namespace, name}; otherwise no namespace and the whole token is the name.
std::pair<std::optional<std::string_view>, std::string_view> split_namespace(std::string_view token);

// Anonymous-function argument rewriting: "%" becomes "%1", and the highest "%N" and any "%&" used
// decide the parameter vector of the (fn [params] body) form that replaces #(body).
struct AnonFnState {
  size_t max_index = 0;
  bool used_percent = false;
  bool used_rest = false;
};
// The highest argument index an anonymous function may use.
inline constexpr size_t kMaxAnonArg = 255;
// The number N of a symbol named "%N" (all ASCII digits), or none. Digit strings too large for a
// machine word give SIZE_MAX.
std::optional<size_t> parse_percent_index(std::string_view name);
// Fails (with the offending span's offsets) when an argument index exceeds kMaxAnonArg.
ReadResult<Value> rewrite_anon_args(const Value& form, AnonFnState& state, std::optional<Span> at = std::nullopt);
ReadResult<Value> desugar_anon_fn(List body);

}  // namespace reader

}  // namespace varneth
