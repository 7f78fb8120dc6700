/*
 * Renders floats through the machine's debug text and parses the integer and float text that the
 * parsing natives accept, handing the digit syntax to the reader. parse_double_text first checks
 * for the infinity and NaN words, which only it handles, and gives everything else to
 * reader::parse_float.
 */
#include "natives/numtext.h"

#include <cmath>
#include <limits>

#include "reader/reader.h"
#include "vm/value.h"

namespace varneth::vm::natives {

// One float rule for every rendering: the machine's debug text already writes it.
void append_float(std::string& out, double x) { out += float_debug_text(x); }

// Builds a fresh string through append_float, so both entry points produce the same float text.
std::string format_float(double x) {
  std::string s;
  append_float(s, x);
  return s;
}

std::optional<int64_t> parse_int_text(std::string_view text, int64_t radix) {
  // The radix is checked while it is still 64-bit, before the narrowing cast, so a huge radix
  // cannot wrap into the 2..36 range.
  if (radix < 2 || radix > 36) return std::nullopt;
  return reader::parse_signed(text, static_cast<int>(radix));
}

// Only ASCII A to Z is folded, and only in `a`, so `lower` must already be lowercase: "INF"
// matches "inf".
static bool equals_ignoring_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

std::optional<double> parse_double_text(std::string_view text) {
  std::string_view word = text;
  bool negative = false;
  if (!word.empty() && (word[0] == '+' || word[0] == '-')) {
    negative = word[0] == '-';
    word.remove_prefix(1);
  }
  const double sign = negative ? -1.0 : 1.0;
  if (equals_ignoring_case(word, "inf") || equals_ignoring_case(word, "infinity"))
    return sign * std::numeric_limits<double>::infinity();
  // copysign gives "-nan" a NaN with its sign bit set, and "nan" or "+nan" one without.
  if (equals_ignoring_case(word, "nan")) return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);
  return reader::parse_float(text);
}

}  // namespace varneth::vm::natives
