#include "natives/numtext.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "vm/value.h"

namespace varneth::vm::natives {

// One float rule for every rendering: the machine's debug text already writes it.
void append_float(std::string& out, double x) { out += float_debug_text(x); }

std::string format_float(double x) {
  std::string s;
  append_float(s, x);
  return s;
}

static int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

std::optional<int64_t> parse_int_text(std::string_view text, int64_t radix) {
  if (radix < 2 || radix > 36) return std::nullopt;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate the magnitude as unsigned; the limit is 2^63 for negatives, 2^63 - 1 otherwise.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t value = 0;
  for (char c : text) {
    int d = digit_value(c);
    if (d >= radix) return std::nullopt;
    if (value > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(radix)) return std::nullopt;
    value = value * static_cast<uint64_t>(radix) + static_cast<uint64_t>(d);
  }
  if (negative) return static_cast<int64_t>(0 - value);
  return static_cast<int64_t>(value);
}

static bool equals_ignoring_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

static bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<double> parse_double_text(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  const double sign = negative ? -1.0 : 1.0;
  if (equals_ignoring_case(text, "inf") || equals_ignoring_case(text, "infinity"))
    return sign * std::numeric_limits<double>::infinity();
  if (equals_ignoring_case(text, "nan")) return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);

  // Check the decimal syntax ourselves; from_chars alone accepts other shapes (hex, bare words).
  size_t i = 0, n = text.size();
  size_t int_digits = 0, frac_digits = 0;
  long lead_exp = 0;  // decimal exponent of the first significant digit, before the explicit exponent
  bool seen_nonzero = false;
  while (i < n && is_digit(text[i])) {
    if (seen_nonzero) ++lead_exp;
    else if (text[i] != '0') seen_nonzero = true;
    ++i, ++int_digits;
  }
  if (i < n && text[i] == '.') {
    ++i;
    while (i < n && is_digit(text[i])) {
      if (!seen_nonzero) {
        --lead_exp;
        if (text[i] != '0') seen_nonzero = true;
      }
      ++i, ++frac_digits;
    }
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    size_t exp_start = i;
    while (i < n && is_digit(text[i])) ++i;
    if (i == exp_start) return std::nullopt;
  }
  if (i != n) return std::nullopt;

  double value = 0;
  auto res = std::from_chars(text.data(), text.data() + n, value, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    // Beyond the double range: decide between infinity and zero from the magnitude's exponent.
    size_t e = text.find_first_of("eE");
    long explicit_exp = 0;
    if (e != std::string_view::npos) {
      std::string_view ex = text.substr(e + 1);
      bool neg = !ex.empty() && ex[0] == '-';
      if (!ex.empty() && (ex[0] == '+' || ex[0] == '-')) ex.remove_prefix(1);
      for (char c : ex) {
        explicit_exp = explicit_exp * 10 + (c - '0');
        if (explicit_exp > 100000000) break;
      }
      if (neg) explicit_exp = -explicit_exp;
    }
    value = seen_nonzero && lead_exp + explicit_exp > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (res.ec != std::errc() || res.ptr != text.data() + n) {
    return std::nullopt;
  }
  return sign * value;
}

}  // namespace varneth::vm::natives
