// Text of numbers: the positional float rendering and the integer and float syntax that the
// parsing natives accept. Nothing here knows about the machine.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varneth::vm::natives {

// Shortest round-trip digits written positionally, never with an exponent: "1", "-0", "0.0000001",
// "1000000000000000000000", "0.30000000000000004"; "NaN", "inf", "-inf".
std::string format_float(double x);
void append_float(std::string& out, double x);

// The whole text must be an optional sign and at least one digit below `radix` (2 to 36, letters in
// either case; reader::parse_signed); the value must fit 64 bits. Anything else, any other radix
// included, gives nothing.
std::optional<int64_t> parse_int_text(std::string_view text, int64_t radix);

// The whole text must be an optional sign and a decimal number (the reader's float notation,
// reader::parse_float) or "inf" / "infinity" / "nan" in any case. Correctly rounded; out-of-range
// magnitudes become infinity or zero.
std::optional<double> parse_double_text(std::string_view text);

}  // namespace varneth::vm::natives
