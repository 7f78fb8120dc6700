// UTF-8 helpers. Positions and lengths of text count Unicode scalar values.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace varneth::platform::utf8 {

// Number of scalar values in valid UTF-8 text.
size_t count(std::string_view s);
// Decodes the scalar at byte offset `pos` and advances `pos`; invalid bytes give U+FFFD and advance one byte.
char32_t decode(std::string_view s, size_t& pos);
// Appends the UTF-8 encoding of `c` (surrogates and values past U+10FFFF become U+FFFD).
void encode(char32_t c, std::string& out);
// Byte offset of scalar number `index` (s.size() when index == count(s); npos when past the end).
size_t byte_offset(std::string_view s, size_t index);
// Whether the bytes are well-formed UTF-8.
bool valid(std::string_view s);
// The Unicode White_Space property.
bool is_white_space(char32_t c);

}  // namespace varneth::platform::utf8
