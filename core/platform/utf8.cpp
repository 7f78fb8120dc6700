/*
 * Byte-level UTF-8 routines behind the utf8 header. decode does the strict work: it rejects
 * overlong forms, surrogates, leads above 0xF4 and truncated or broken sequences, and valid is
 * built on it. count and byte_offset look only at whether each byte is a continuation byte, so on
 * malformed text every non-continuation byte counts as one scalar. encode replaces anything it
 * cannot encode with U+FFFD before it picks a length.
 */
#include "platform/utf8.h"

namespace varneth::platform::utf8 {

size_t count(std::string_view s) {
  size_t n = 0;
  // A byte counts when it is not of the form 10xxxxxx; e.g. "é" as C3 A9 counts 1.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

char32_t decode(std::string_view s, size_t& pos) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (pos >= s.size()) {
    // Past the end still advances pos, so a loop over decode always makes progress.
    ++pos;
    return 0xFFFD;
  }
  unsigned char c = b(pos);
  if (c < 0x80) {
    ++pos;
    return c;
  }
  // The lead byte sets the length: 0xC0 to 0xDF gives 2, 0xE0 to 0xEF gives 3, 0xF0 and above
  // gives 4; a stray continuation byte gives 0.
  int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (len == 0 || c > 0xF4 || pos + len > s.size()) {
    ++pos;
    return 0xFFFD;
  }
  // Keeps the lead's payload bits: 0x7F >> 2 is 0x1F for a 2-byte lead, 0x0F for 3, 0x07 for 4.
  char32_t v = c & (0x7F >> len);
  for (int i = 1; i < len; ++i) {
    unsigned char t = b(pos + i);
    // Only the lead is skipped, so the next call starts again at the offending byte.
    if ((t & 0xC0) != 0x80) {
      ++pos;
      return 0xFFFD;
    }
    v = (v << 6) | (t & 0x3F);
  }
  // The smallest scalar each length may carry; e.g. C0 80 decodes to 0, below 0x80, and is
  // rejected as overlong.
  static const char32_t min_for_len[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < min_for_len[len] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
    ++pos;
    return 0xFFFD;
  }
  pos += len;
  return v;
}

void encode(char32_t c, std::string& out) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

size_t byte_offset(std::string_view s, size_t index) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (n == index) return i;
      ++n;
    }
  }
  // An index equal to the scalar count maps to one past the end; any larger index gives npos.
  return n == index ? s.size() : std::string_view::npos;
}

bool valid(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    size_t before = pos;
    char32_t c = decode(s, pos);
    // decode gives U+FFFD both for errors and for a literal U+FFFD; only the literal consumes the
    // three bytes EF BF BD.
    if (c == 0xFFFD && !(pos - before == 3 && s.substr(before, 3) == "\xEF\xBF\xBD")) return false;
  }
  return true;
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace varneth::platform::utf8
