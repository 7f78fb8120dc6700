// The reader's scanning layer: characters, lines and columns, whitespace and comments, tokens,
// the dispatch on a form's first character, span wrapping, errors and the nesting bound.
#include "reader/reader.h"

#include "platform/utf8.h"
#include "platform/limits.h"

namespace varneth {

namespace utf8 = platform::utf8;

namespace {

// ASCII characters that end a token: whitespace and the delimiters. Everything else (the single
// quote, "#", "@", "^", "\", "|" among them) belongs to the token.
struct DelimiterTable {
  // Indexed by a byte; callers look up only bytes below 0x80, so 128 entries cover every lookup.
  bool ends_token[128] = {};
  constexpr DelimiterTable() {
    // Filled at compile time: whitespace, the double quote, the brackets, comma, semicolon,
    // backquote and tilde end a token.
    for (unsigned char c : std::string_view("\t\n\v\f\r \"(),;[]`{}~")) ends_token[c] = true;
  }
};
constexpr DelimiterTable kDelimiters;

bool is_ascii_space(unsigned char b) { return b == ' ' || (b >= '\t' && b <= '\r'); }

}  // namespace

std::optional<char32_t> Reader::peek() const {
  if (at_end()) return std::nullopt;
  // ASCII takes the one-byte path; otherwise the character is decoded from a copy of the position,
  // so peeking leaves pos_ unmoved.
  if (peek_byte() < 0x80) return peek_byte();
  size_t p = pos_;
  return utf8::decode(src_, p);
}

std::optional<char32_t> Reader::advance_slow() {
  if (at_end()) return std::nullopt;
  // decode moves pos_ past all of the character's bytes, and count_position then adds one column
  // however many bytes it took.
  char32_t c = utf8::decode(src_, pos_);
  count_position(c);
  return c;
}

void Reader::expect_char(char c) {
  (void)c;
  advance();
}

void Reader::skip_whitespace_and_comments() {
  while (!at_end()) {
    unsigned char b = peek_byte();
    if (b < 0x80) {
      // A comma counts as whitespace. A line feed starts a new line at column 0; any other space,
      // carriage return included, adds one column.
      if (is_ascii_space(b) || b == ',') {
        ++pos_;
        if (b == '\n') {
          ++line_;
          col_ = 0;
        } else {
          ++col_;
        }
      } else if (b == ';') {
        // A comment runs to its line feed, which is consumed with it; a comment on the last line
        // ends the text and adds its characters, not its bytes, to the column.
        size_t nl = src_.find('\n', pos_);
        if (nl == std::string_view::npos) {
          col_ += utf8::count(src_.substr(pos_));
          pos_ = src_.size();
        } else {
          pos_ = nl + 1;
          ++line_;
          col_ = 0;
        }
      } else {
        return;
      }
    } else {
      size_t p = pos_;
      // Non-ASCII whitespace is skipped one character at a time; any other non-ASCII character
      // begins a form and ends the skip.
      if (!utf8::is_white_space(utf8::decode(src_, p))) return;
      pos_ = p;
      ++col_;
    }
  }
}

std::string_view Reader::read_token() {
  size_t start = pos_;
  while (!at_end()) {
    unsigned char b = peek_byte();
    if (b < 0x80) {
      // Only ASCII delimiters and non-ASCII whitespace stop the scan; starting on a delimiter
      // gives an empty token with pos_ unmoved.
      if (kDelimiters.ends_token[b]) break;
      ++pos_;
    } else {
      size_t p = pos_;
      if (utf8::is_white_space(utf8::decode(src_, p))) break;
      pos_ = p;
    }
    ++col_;  // tokens never hold a line feed
  }
  return src_.substr(start, pos_ - start);
}

Error Reader::error_between(size_t start, size_t end, std::string message) const {
  return Error::reader(std::move(message)).with_span(Span{start, end, 0, 0, source_id_});
}

bool Reader::too_deep() {
  // Always false, so enter can return it directly once the error is stored.
  fail_here("Nesting too deep");
  return false;
}

std::nullopt_t Reader::fail_between(size_t start, size_t end, std::string message) {
  return fail(error_between(start, end, std::move(message)));
}

ReadResult<Value> Reader::read_form() {
  Read r = form();
  if (!r) return take_error();
  return std::move(*r);
}

Reader::Read Reader::form() {
  skip_whitespace_and_comments();
  size_t start = pos_, line = line_, col = col_;
  Read r = form_at_depth();
  if (!r) return r;
  return Value::meta(std::move(*r), Span{start, pos_, line, col, source_id_});
}

Reader::Read Reader::form_at_depth() {
  if (at_end()) return fail_here("Unexpected EOF");
  // Every other first byte, digits and non-ASCII included, goes to read_atom.
  switch (peek_byte()) {
    case '"': return read_string();
    case '#': return read_dispatch();
    case '\'': return read_quote();
    case '(': return read_list();
    case ':': return read_keyword();
    case '@': return read_deref();
    case '[': return read_vector();
    case '`': return read_syntax_quote();
    case '{': return read_map();
    case '~': return read_unquote();
    default: return read_atom();
  }
}

ReadResult<std::vector<Value>> Reader::read_all() {
  std::vector<Value> forms;
  auto r = read_all_into(forms);
  if (!r.ok()) return varneth::fail(std::move(r).error());
  return forms;
}

Status<Error> Reader::read_all_into(std::vector<Value>& forms) {
  scratch_.reserve(8);  // the items of a short form's lists, without growing one at a time
  for (;;) {
    skip_whitespace_and_comments();
    // Text that ends in whitespace or a comment ends cleanly here rather than failing with an
    // unexpected EOF from form_at_depth.
    if (at_end()) return {};
    Read r = form();
    if (!r) return take_error();
    forms.push_back(std::move(*r));
  }
}

namespace reader {

ReadResult<std::vector<Value>> read_str_with_source(std::string_view text, InternId source_id) {
  Reader r(text);
  r.with_source_id(source_id);
  return r.read_all();
}

ReadResult<std::vector<Value>> read_str(std::string_view text) { return Reader(text).read_all(); }

}  // namespace reader

}  // namespace varneth
