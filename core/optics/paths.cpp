// Path strings: a compact text notation for optics, such as `/users/*[.age >= 18]/name`, parsed by
// the native xpath in one left-to-right pass into the optic kinds it stands for. Names become
// keywords; predicates become Filtered, FalsyKey and Compare kinds.
//
//   path      := ws '/' (step (ws '/' ws step)*)? ws '/'?      consecutive slashes collapse
//   step      := '**' | '*' pred? | '@keys' | '@vals' | '@' | index pred? | '#' name '=' literal | name pred?
//   index     := number | number? ':' number?
//   pred      := '[' ws ( '!:' name | ':' name | '.' name ws op ws literal ) ws ']'
//   op        := '!=' | '<=' | '<' | '>=' | '>' | '='
//   literal   := '"' chars '"' | number | number '.' digits | name     (a bare name is a string)
//
// Text after a complete step that is neither white space nor '/', and a string literal without its
// closing quote, are errors: a path never means less than its text says.
#include <unicode/uchar.h>

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <string>

#include "platform/utf8.h"
#include "reader/reader.h"
#include "natives/families.h"
#include "optics/optics.h"

namespace varneth::vm::optics {

namespace {

bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

bool is_name_char(char32_t c) {
  if (c == '-' || c == '_' || c == '?') return true;
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  int8_t type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

class VmXPathParser {
 public:
  VmXPathParser(NativeContext& vm, std::string_view text) : vm_(vm), text_(text) {}

  Result<OpticKind> parse() {
    skip_whitespace();
    if (peek() != U'/') return error("xpath must start with /");
    advance();
    std::vector<OpticKind> steps;
    while (!at_end()) {
      skip_whitespace();
      if (at_end()) break;
      if (starts_with("**")) {
        pos_ += 2;
        steps.push_back(optic::Deep{});
      } else if (peek() != U'/') {
        VM_TRY(step, parse_segment());
        steps.push_back(std::move(step));
      }
      skip_whitespace();
      if (at_end()) break;
      if (peek() != U'/') return error("unexpected text in xpath");
      advance();
    }
    if (steps.size() == 1) return std::move(steps.front());
    optic::Compose compose;
    for (OpticKind& s : steps) compose.parts.push_back(alloc_optic(vm_, std::move(s)));
    return OpticKind(std::move(compose));
  }

 private:
  static constexpr char32_t kEnd = 0xFFFFFFFF;

  bool at_end() const { return pos_ >= text_.size(); }
  char32_t peek() const {
    if (at_end()) return kEnd;
    size_t p = pos_;
    return platform::utf8::decode(text_, p);
  }
  void advance() {
    if (!at_end()) platform::utf8::decode(text_, pos_);
  }
  bool starts_with(std::string_view s) const { return text_.substr(pos_).starts_with(s); }
  void skip_whitespace() {
    while (!at_end() && platform::utf8::is_white_space(peek())) advance();
  }
  static VMError error(const char* text) { return VMError::value_error(text); }

  std::string parse_identifier() {
    size_t start = pos_;
    while (!at_end() && is_name_char(peek())) advance();
    return std::string(text_.substr(start, pos_ - start));
  }

  // An optional '-' and ASCII digits; absent when nothing was consumed or the text is no 64-bit
  // integer (what was consumed stays consumed).
  std::optional<int64_t> parse_optional_number() {
    size_t start = pos_;
    if (peek() == U'-') advance();
    while (is_ascii_digit(peek())) advance();
    if (pos_ == start) return std::nullopt;
    return reader::parse_signed(text_.substr(start, pos_ - start), 10);
  }

  // A new key box holding the keyword of a name.
  HeapKey name_box(const std::string& name) { return alloc_key_box(vm_, VMValue::keyword(vm_.intern(name))); }

  // `base`, or a composition of `base` and the predicate that follows it directly.
  Result<OpticKind> with_predicate(OpticKind base) {
    if (peek() != U'[') return base;
    VM_TRY(pred, parse_predicate());
    optic::Compose compose;
    compose.parts.push_back(alloc_optic(vm_, std::move(base)));
    compose.parts.push_back(alloc_optic(vm_, std::move(pred)));
    return OpticKind(std::move(compose));
  }

  Result<OpticKind> parse_segment() {
    skip_whitespace();
    char32_t c = peek();
    if (c == U'*') {
      advance();
      return with_predicate(optic::Each{});
    }
    if (c == U'@') {
      advance();
      if (starts_with("keys")) {
        pos_ += 4;
        return OpticKind(optic::Keys{});
      }
      if (starts_with("vals")) pos_ += 4;
      return OpticKind(optic::Vals{});
    }
    if (is_ascii_digit(c) || c == U'-' || c == U':') return parse_index_or_slice();
    if (c == U'#') {
      advance();
      std::string name = parse_identifier();
      if (peek() != U'=') return error("expected '=' after #identifier in xpath");
      advance();
      VM_TRY(literal, parse_literal());
      optic::Compose search;
      search.parts.push_back(alloc_optic(vm_, optic::Deep{}));
      search.parts.push_back(alloc_optic(vm_, optic::Compare{name_box(name), CompareOp::Eq, literal}));
      return OpticKind(optic::First{alloc_optic(vm_, std::move(search))});
    }
    std::string name = parse_identifier();
    return with_predicate(optic::Key{name_box(name)});
  }

  Result<OpticKind> parse_index_or_slice() {
    std::optional<int64_t> a = parse_optional_number();
    OpticKind step;
    if (peek() == U':') {
      advance();
      std::optional<int64_t> b = parse_optional_number();
      step = optic::Slice{a, b};
    } else if (!a) {
      return error("expected number in xpath");
    } else {
      step = optic::Index{*a};
    }
    return with_predicate(std::move(step));
  }

  Result<OpticKind> parse_predicate() {
    advance();  // '['
    skip_whitespace();
    OpticKind pred;
    char32_t c = peek();
    if (c == U'!') {
      advance();
      if (peek() != U':') return error("expected : after ! in predicate");
      advance();
      pred = optic::FalsyKey{name_box(parse_identifier())};
    } else if (c == U':') {
      advance();
      pred = optic::Filtered{name_box(parse_identifier())};
    } else if (c == U'.') {
      advance();
      std::string name = parse_identifier();
      skip_whitespace();
      VM_TRY(op, parse_compare_op());
      skip_whitespace();
      VM_TRY(literal, parse_literal());
      pred = optic::Compare{name_box(name), op, literal};
    } else {
      return error("unsupported predicate syntax");
    }
    skip_whitespace();
    if (peek() != U']') return error("expected ] after predicate");
    advance();
    return pred;
  }

  Result<CompareOp> parse_compare_op() {
    auto two = [&](CompareOp op) {
      pos_ += 2;
      return op;
    };
    auto one = [&](CompareOp op) {
      pos_ += 1;
      return op;
    };
    if (starts_with("!=")) return two(CompareOp::Neq);
    if (starts_with("!")) return error("expected = after !");
    if (starts_with("<=")) return two(CompareOp::Lte);
    if (starts_with("<")) return one(CompareOp::Lt);
    if (starts_with(">=")) return two(CompareOp::Gte);
    if (starts_with(">")) return one(CompareOp::Gt);
    if (starts_with("=")) return one(CompareOp::Eq);
    return error("expected comparison operator");
  }

  Result<VMValue> parse_literal() {
    if (at_end()) return error("expected literal value");
    char32_t c = peek();
    if (c == U'"') {
      advance();
      size_t start = pos_;
      size_t close = text_.find('"', start);
      if (close == std::string_view::npos) return error("unterminated string in xpath");
      pos_ = close + 1;
      return vm_.alloc_string(text_.substr(start, close - start));
    }
    if (c == U'-' || is_ascii_digit(c)) {
      size_t start = pos_;
      if (c == U'-') advance();
      while (is_ascii_digit(peek())) advance();
      bool fraction = peek() == U'.';
      if (fraction) {
        advance();
        while (is_ascii_digit(peek())) advance();
      }
      std::string_view body = text_.substr(start, pos_ - start);
      if (!fraction) {
        auto n = reader::parse_signed(body, 10);
        if (!n) return error("invalid integer");
        return VMValue::integer(*n);
      }
      auto d = parse_float(body);
      if (!d) return error("invalid float");
      return VMValue::from_float(*d);
    }
    if (c == U'_' || (c < 0x80 ? std::isalpha(static_cast<int>(c)) != 0 : u_isalpha(static_cast<UChar32>(c)))) {
      return vm_.alloc_string(parse_identifier());
    }
    return error("expected literal value");
  }

  // Decimal text of the form -?digits*.digits* as a 64-bit float; nothing when it has no digit.
  static std::optional<double> parse_float(std::string_view body) {
    std::string_view digits = body.starts_with("-") ? body.substr(1) : body;
    if (digits == ".") return std::nullopt;
    std::string text(body);
    if (text.starts_with("-.")) text.insert(1, "0");
    else if (text.starts_with(".")) text.insert(0, "0");
    double d = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return d;
  }

  NativeContext& vm_;
  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

}  // namespace varneth::vm::optics

namespace varneth::vm::natives {

VARNETH_NATIVE(native_xpath) {
  NATIVE_ARITY_EXACT(1);
  VM_TRY(text, string_arg(vm, args[0], "xpath requires a string"));
  const std::string copy(text);
  optics::VmXPathParser parser(vm, copy);
  VM_TRY(kind, parser.parse());
  return VMValue::heap_ref(optics::alloc_optic(vm, std::move(kind)));
}

}  // namespace varneth::vm::natives
