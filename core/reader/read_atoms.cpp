// Atoms (nil, booleans, numbers, symbols, keywords) and string literals.
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "platform/utf8.h"
#include "reader/reader.h"

namespace varneth {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Maps 0-9, a-z and A-Z to digit values 0 to 35 in either case. Any other character gets 99, above
// every base used here, so a `d >= base` or `>= 16` test rejects it.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// An unsigned 32-bit decimal number: an optional "+", then at least one digit.
std::optional<uint32_t> parse_radix_prefix(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

using NumberParse = reader::NumberParse;
NumberParse number(Value v) { return {NumberParse::Outcome::Number, std::move(v), nullptr}; }
NumberParse number_error(const char* message) { return {NumberParse::Outcome::Error, Value(), message}; }

}  // namespace

namespace reader {

// Accepts an optional sign, then at least one digit below `base`, and accumulates the magnitude
// unsigned. The negative limit is one larger, so "-9223372036854775808" parses while the same
// digits without a sign fail.
std::optional<int64_t> parse_signed(std::string_view s, int base) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t mag = 0;
  for (char c : s) {
    int d = digit_value(c);
    if (d >= base) return std::nullopt;
    // Rejects before multiplying when mag * base + d would pass the limit. In base 10 with limit
    // 2^63 - 1, mag 922337203685477580 fails with d 8 and passes with d 7.
    if (mag > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return std::nullopt;
    mag = mag * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  return neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
}

// Checks the grammar by hand first: a sign, digits with an optional point, at least one mantissa
// digit, and an optional exponent with at least one digit. As a result from_chars never sees
// spellings it would also accept, such as "inf" or "nan".
std::optional<double> parse_float(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  size_t mantissa_start = i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  size_t point = i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  size_t mantissa_end = i;
  int64_t exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) exp_neg = s[i++] == '-';
    if (i == s.size()) return std::nullopt;
    for (; i < s.size(); ++i) {
      if (!is_digit(s[i])) return std::nullopt;
      // Stops growing the exponent past a billion. Any larger value already means overflow or
      // underflow, and the cap keeps exp from wrapping on long digit strings.
      if (exp < 1'000'000'000) exp = exp * 10 + (s[i] - '0');
    }
    if (exp_neg) exp = -exp;
  }
  if (i != s.size()) return std::nullopt;

  std::string_view body = s.substr(mantissa_start);  // from_chars takes no "+"; the sign goes on after
  double value = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Decide between overflow and underflow from the decimal exponent of the first significant digit.
    int64_t lead = 0;
    bool found = false;
    for (size_t k = mantissa_start; k < mantissa_end; ++k) {
      if (s[k] == '.' || s[k] == '0') continue;
      // lead is the power of ten just above the first nonzero digit. For "123.4e400" it is 3, so
      // lead + exp = 403 > 0 gives infinity. For "0.001e-400" the digit is at index 4 and the
      // point at 1, so lead = -2 and the sum is negative, giving 0.0.
      lead = k < point ? static_cast<int64_t>(point - k) : -static_cast<int64_t>(k - point) + 1;
      found = true;
      break;
    }
    value = found && lead + exp > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  return neg ? -value : value;
}

// Works on unsigned magnitudes, so the minimum int64 is never negated in signed arithmetic.
// gcd_i64(0, y) is |y|.
uint64_t gcd_i64(int64_t x, int64_t y) {
  auto magnitude = [](int64_t v) { return v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v); };
  uint64_t a = magnitude(x), b = magnitude(y);
  while (b != 0) {
    uint64_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

Result<Value, const char*> reduce_ratio(int64_t numer, int64_t denom) {
  // Uses 128-bit working copies because negating after the division can reach 2^63, as in
  // -9223372036854775808/-1. The range check below then rejects that value instead of overflowing.
  __int128 n = numer, d = denom;
  uint64_t g = gcd_i64(numer, denom);
  n /= g;
  d /= g;
  // Moves the sign onto the numerator: 6/-4 reduces by g = 2 to 3/-2 and becomes -3/2.
  if (d < 0) {
    n = -n;
    d = -d;
  }
  if (n < std::numeric_limits<int64_t>::min() || n > std::numeric_limits<int64_t>::max() ||
      d > std::numeric_limits<int64_t>::max())
    return fail("Ratio literal out of range");
  return Value::ratio(static_cast<int64_t>(n), static_cast<int64_t>(d));
}

NumberParse parse_number(std::string_view token) {
  if (token.empty()) return {};
  char c0 = token[0];
  if (!is_digit(c0) && c0 != '+' && c0 != '-' && c0 != '.') return {};  // no rule can match

  // The common case first: a decimal integer of up to 18 digits, which always fits.
  if (const size_t first = c0 == '+' || c0 == '-' ? 1 : 0; token.size() > first && token.size() - first <= 18) {
    // Up to 18 digits stay below 10^18, under the int64 maximum, so v needs no overflow checks.
    // "-42" returns here, while "1.5" or "1/2" stop at a non-digit and fall through.
    int64_t v = 0;
    size_t i = first;
    while (i < token.size() && is_digit(token[i])) v = v * 10 + (token[i++] - '0');
    if (i == token.size()) return number(Value::integer(c0 == '-' ? -v : v));
  }

  // Ratios are tried before the hex, radix and float rules. A token whose two halves do not both
  // parse falls through to those later rules.
  if (size_t slash = token.find('/'); slash != std::string_view::npos) {
    auto n = parse_signed(token.substr(0, slash), 10);
    auto d = n ? parse_signed(token.substr(slash + 1), 10) : std::nullopt;
    if (n && d) {
      if (*d == 0) return number_error("Division by zero in ratio literal");
      auto r = reduce_ratio(*n, *d);
      if (!r) return number_error(r.error());
      return number(std::move(r).value());
    }
  }
  if (token.size() >= 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X')) {
    auto v = parse_signed(token.substr(2), 16);
    if (!v) return number_error("Invalid hex literal");
    return number(Value::integer(*v));
  }
  // "2r101" reads radix 2 and gives 5. A prefix that is not a decimal number from 2 to 36, as in
  // "37r1", is not taken as radix syntax and falls through.
  if (size_t r = token.find('r'); r != std::string_view::npos) {
    auto radix = parse_radix_prefix(token.substr(0, r));
    if (radix && *radix >= 2 && *radix <= 36) {
      auto v = parse_signed(token.substr(r + 1), static_cast<int>(*radix));
      if (!v) return number_error("Invalid radix literal");
      return number(Value::integer(*v));
    }
  }
  if (token.find_first_of(".eE") != std::string_view::npos) {
    if (auto f = parse_float(token)) return number(Value::floating(*f));
  }
  if (token == "+" || token == "-") return {};
  if (auto v = parse_signed(token, 10)) return number(Value::integer(*v));
  return {};
}

// Splits at the first slash only, and only when both sides are nonempty. "a/b/c" gives "a" and
// "b/c", while "/" and "a/" stay whole names.
std::pair<std::optional<std::string_view>, std::string_view> split_namespace(std::string_view token) {
  size_t slash = token.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash == token.size() - 1) return {std::nullopt, token};
  return {token.substr(0, slash), token.substr(slash + 1)};
}

}  // namespace reader

// `text` is the source text of the whole form (with the colon of a keyword); the token starts at
// `name_start` within it.
Value Reader::name_value(std::string_view text, size_t name_start, bool keyword) {
  auto make = [&] {
    auto [ns, name] = reader::split_namespace(text.substr(name_start));
    if (ns) return keyword ? Value::keyword_ns(*ns, name) : Value::symbol_ns(*ns, name);
    return keyword ? Value::keyword(name) : Value::symbol(name);
  };
  if (src_.size() < kNamesCachedFrom) return make();
  if (!names_) {
    // Sized for the text: a short text has few names, and the table is only a cache.
    name_mask_ = kMinNameSlots - 1;
    while (name_mask_ + 1 < kNameSlots && (name_mask_ + 1) * 8 < src_.size()) name_mask_ = name_mask_ * 2 + 1;
    // The slot count is a power of two, so name_mask_ works as a modulus. The count doubles until
    // it reaches kNameSlots or covers eight source bytes per slot.
    names_ = std::make_unique<NameSlot[]>(name_mask_ + 1);
  }
  uint64_t h = 0xcbf29ce484222325ULL;  // FNV-1a
  for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ULL;
  NameSlot& slot = names_[(h ^ (h >> 32)) & name_mask_];
  // Each slot holds one entry, and a colliding name overwrites it. The key includes any leading
  // colon, so the symbol a and the keyword :a never share an entry.
  if (slot.text.data() == nullptr || slot.text != text) {
    slot.form = make();
    slot.text = text;
  }
  return slot.form;
}

Reader::Read Reader::read_atom() {
  size_t start = pos_;
  std::string_view token = read_token();
  if (token.empty()) return fail_here("Unexpected token");
  if (token == "nil") return Value::nil();
  if (token == "true") return Value::boolean(true);
  if (token == "false") return Value::boolean(false);
  reader::NumberParse n = reader::parse_number(token);
  switch (n.outcome) {
    case reader::NumberParse::Outcome::Number: return std::move(n.value);
    case reader::NumberParse::Outcome::Error: return fail_span(start, n.error);
    case reader::NumberParse::Outcome::NotNumber: break;
  }
  return name_value(token, 0, false);
}

Reader::Read Reader::read_keyword() {
  size_t start = pos_;
  expect_char(':');
  std::string_view token = read_token();
  if (token.empty()) return fail_span(start, "Invalid keyword");
  // Passes the text starting at the colon, so the cache tells keywords from symbols; the name
  // itself begins one byte later.
  return name_value(src_.substr(start, pos_ - start), 1, true);
}

Reader::Read Reader::read_string() {
  size_t start = pos_;
  expect_char('"');
  std::string text;
  while (!at_end()) {
    unsigned char b = peek_byte();
    if (b == '"') {
      advance();
      return Value::string(std::move(text));
    }
    if (b != '\\') {
      // A run of plain characters, line feeds included.
      size_t run = pos_;
      while (!at_end()) {
        unsigned char c = peek_byte();
        if (c == '"' || c == '\\') break;
        // Bytes from 0x80 up go through advance(). ASCII bytes update pos_, line_ and col_
        // directly, and the whole run is later copied as raw bytes.
        if (c >= 0x80) {
          advance();
        } else if (c == '\n') {
          ++pos_, ++line_, col_ = 0;
        } else {
          ++pos_, ++col_;
        }
      }
      text.append(src_.substr(run, pos_ - run));
      continue;
    }
    advance();  // the backslash
    std::optional<char32_t> c = advance();
    if (!c) return fail_span(start, "Invalid escape");
    switch (*c) {
      case '"': text.push_back('"'); break;
      case '\\': text.push_back('\\'); break;
      case 'n': text.push_back('\n'); break;
      case 'r': text.push_back('\r'); break;
      case 't': text.push_back('\t'); break;
      case 'u': {
        char32_t code = 0;
        for (int i = 0; i < 4; ++i) {
          std::optional<char32_t> h = advance();
          if (!h || *h > 0x7F || digit_value(static_cast<char>(*h)) >= 16)
            return fail_span(start, "Invalid unicode escape");
          code = code * 16 + static_cast<char32_t>(digit_value(static_cast<char>(*h)));
        }
        // Surrogate values have no UTF-8 encoding, so they are rejected rather than passed to
        // encode.
        if (code >= 0xD800 && code <= 0xDFFF) return fail_span(start, "Invalid unicode code point");
        platform::utf8::encode(code, text);
        break;
      }
      default: return fail_span(start, "Unsupported escape");
    }
  }
  return fail_span(start, "Unclosed string");
}

}  // namespace varneth
