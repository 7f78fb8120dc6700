/*
 * Out-of-line parts of VMValue: the SipHash of a ratio's two words, and debug text for each kind,
 * where a float's shortest round-trip scientific form is rewritten as plain decimal.
 */
#include "vm/value.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace varneth::vm {

uint64_t VMValue::ratio_key_hash(const platform::HashKeys& keys) const {
  platform::SipHasher13 h(keys);
  // The kind number goes in first, then the numerator (payload) and denominator (meta).
  h.write_u64(static_cast<uint64_t>(ValueKind::Ratio));
  h.write_u64(payload_);
  h.write_u64(meta_);
  return h.finish();
}

std::string float_debug_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  // With no precision, to_chars gives the shortest digits that read back to the same double.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));  // e.g. "-1.25e+20"
  std::string out;
  if (!sci.empty() && sci[0] == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  // The mantissa without its point: "1.25e+20" gives "125".
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  // strtol reads the signed exponent, "+20" as 20.
  long exp = std::strtol(std::string(sci.substr(e + 1)).c_str(), nullptr, 10);
  long point = exp + 1;  // digits before the decimal point
  long n = static_cast<long>(digits.size());
  // 1.25e-3: exp -3, point -2, so "0." then two zeros then "125" gives "0.00125".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    // 1.25e+00: point 1 splits "125" into "1.25".
    out += digits.substr(0, static_cast<size_t>(point));
    out += '.';
    out += digits.substr(static_cast<size_t>(point));
  }
  return out;
}

std::string heap_key_debug_text(HeapKey k) {
  return "HeapKey(" + std::to_string(k.slot) + "v" + std::to_string(k.version) + ")";
}

std::string intern_id_debug_text(InternId id) { return "InternId(" + std::to_string(id) + ")"; }

std::string VMValue::debug_text() const {
  switch (kind()) {
    case ValueKind::Nil: return "nil";
    case ValueKind::Bool: return bool_val() ? "true" : "false";
    case ValueKind::Int: return std::to_string(int_val());
    case ValueKind::Float: return float_debug_text(float_val());
    case ValueKind::Ratio: return std::to_string(ratio_numer()) + "/" + std::to_string(ratio_denom());
    case ValueKind::Symbol: return "sym(" + intern_id_debug_text(intern_id()) + ")";
    case ValueKind::Keyword: return ":" + intern_id_debug_text(intern_id());
    case ValueKind::HeapRef: return "heap(" + heap_key_debug_text(heap_key()) + ")";
    case ValueKind::NativeFn: return "native(" + std::to_string(native_index()) + ")";
  }
  return "?";
}

}  // namespace varneth::vm
