#include "natives/text.h"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>

#include <memory>

#include "platform/utf8.h"

namespace varneth::vm::natives::text {

namespace utf8 = platform::utf8;

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

size_t length(std::string_view s) { return is_ascii(s) ? s.size() : utf8::count(s); }

size_t scalar_width(std::string_view s, size_t pos) {
  size_t next = pos;
  utf8::decode(s, next);
  return next - pos;
}

namespace {

struct CaseMapCloser {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

// One root-locale case map per thread: no language-specific rules apply.
UCaseMap* case_map() {
  thread_local std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode err = U_ZERO_ERROR;
    return std::unique_ptr<UCaseMap, CaseMapCloser>(ucasemap_open("", 0, &err));
  }();
  return map.get();
}

using CaseFn = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

std::string map_case(std::string_view s, CaseFn fn) {
  if (!case_map()) return std::string(s);  // only without ICU's data
  std::string out(s.size() + s.size() / 2 + 8, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode err = U_ZERO_ERROR;
    int32_t n = fn(case_map(), out.data(), static_cast<int32_t>(out.size()), s.data(),
                   static_cast<int32_t>(s.size()), &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(err)) break;
    out.resize(static_cast<size_t>(n));
    return out;
  }
  return std::string(s);  // only reached for text ICU cannot take (over 2 GiB)
}

int32_t icu_upper(const UCaseMap* m, char* d, int32_t cap, const char* s, int32_t n, UErrorCode* e) {
  return ucasemap_utf8ToUpper(m, d, cap, s, n, e);
}
int32_t icu_lower(const UCaseMap* m, char* d, int32_t cap, const char* s, int32_t n, UErrorCode* e) {
  return ucasemap_utf8ToLower(m, d, cap, s, n, e);
}

std::string ascii_case(std::string_view s, bool upper) {
  std::string out(s.size(), '\0');
  ascii_case_into(out.data(), s, upper);
  return out;
}

constexpr char32_t kCapitalSigma = 0x03A3;

bool case_ignorable(char32_t c) {
  if (c < 0x80) return c == '\'' || c == '.' || c == ':' || c == '^' || c == '`';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASE_IGNORABLE);
}
bool cased(char32_t c) {
  if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASED);
}

// Whether a text may be cut between the scalars a and b for case mapping. Final sigma (capital
// sigma lowered), the one mapping that looks at its neighbours, scans past case-ignorable
// characters to the nearest other one on each side. With a neither case-ignorable nor a sigma, a
// scan from the left stops at a at the latest; when a is not cased, a scan from the right that
// reaches the cut sees an uncased character in the whole text and nothing in the piece, which
// decide alike; when a is cased, b must stop the scans from the right itself (neither
// case-ignorable nor a sigma). The pieces then map as the whole text would.
bool case_cut_between(char32_t a, char32_t b) {
  if (a == kCapitalSigma || case_ignorable(a)) return false;
  return !cased(a) || (b != kCapitalSigma && !case_ignorable(b));
}

// The first scalar boundary at or after byte `from` where case_cut_between allows a cut, or the
// text's size.
size_t case_cut(std::string_view s, size_t from) {
  size_t i = from;
  while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;  // to a scalar's start
  if (i >= s.size()) return s.size();
  size_t back = i - 1;
  while (back > 0 && (static_cast<unsigned char>(s[back]) & 0xC0) == 0x80) --back;
  char32_t a = utf8::decode(s, back);  // the scalar before i (back ends at i)
  while (i < s.size()) {
    size_t next = i;
    const char32_t b = utf8::decode(s, next);
    if (case_cut_between(a, b)) return i;
    a = b;
    i = next;
  }
  return s.size();
}

// The text mapped in pieces of about kCasePiece bytes, each ending at the first cut from there on
// (case_cut), so the pieces map as the whole text would. A text without such a cut (past
// kCasePiece, only sigmas and case-ignorable characters between cased ones) maps in one piece.
std::optional<std::string> map_case_pieces(std::string_view s, bool upper, const GoOn& go_on) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const size_t cut = s.size() > kCasePiece ? case_cut(s, kCasePiece) : s.size();
    std::string_view piece = s.substr(0, cut);
    out += is_ascii(piece) ? ascii_case(piece, upper) : map_case(piece, upper ? icu_upper : icu_lower);
    s.remove_prefix(piece.size());
    if (!go_on(piece.size())) return std::nullopt;
  }
  return out;
}

}  // namespace

void ascii_case_into(char* out, std::string_view s, bool upper) {
  const char from = upper ? 'a' : 'A';
  for (char c : s) *out++ = static_cast<char>(c >= from && c <= from + 25 ? c ^ 0x20 : c);
}

std::optional<std::string> to_upper(std::string_view s, const GoOn& go_on) { return map_case_pieces(s, true, go_on); }
std::optional<std::string> to_lower(std::string_view s, const GoOn& go_on) { return map_case_pieces(s, false, go_on); }

// Reads only the white space it removes: from the front scalar by scalar, and from the back one
// scalar at a time (back over continuation bytes to a lead byte whose scalar ends there; anything
// else is not white space).
std::string_view trim(std::string_view s, bool left, bool right) {
  size_t from = 0, to = s.size();
  while (left && from < to) {
    size_t next = from;
    if (!utf8::is_white_space(utf8::decode(s, next))) break;
    from = next;
  }
  while (right && to > from) {
    size_t start = to - 1;
    while (start > from && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t next = start;
    if (!utf8::is_white_space(utf8::decode(s, next)) || next != to) break;
    to = start;
  }
  return s.substr(from, to - from);
}

std::optional<std::string> replace(std::string_view s, std::string_view pattern, std::string_view replacement,
                                   bool all, const GoOn& go_on) {
  std::string out;
  if (pattern.empty()) {
    if (!all) {
      out.append(replacement);
      out.append(s);
      return out;
    }
    out.reserve(s.size() + (length(s) + 1) * replacement.size());
    for (size_t pos = 0; pos < s.size();) {
      size_t w = scalar_width(s, pos);
      out.append(replacement);
      out.append(s.substr(pos, w));
      pos += w;
      if (!go_on(1)) return std::nullopt;
    }
    out.append(replacement);
    return out;
  }
  size_t from = 0;
  for (size_t at; (at = s.find(pattern, from)) != std::string_view::npos;) {
    out.append(s.substr(from, at - from));
    out.append(replacement);
    from = at + pattern.size();
    if (!all) break;
    if (!go_on(1)) return std::nullopt;
  }
  out.append(s.substr(from));
  return out;
}

}  // namespace varneth::vm::natives::text
