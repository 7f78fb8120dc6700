// The exchange value: equality, hashing and display.
#include "embed/value.h"

#include <cmath>
#include <cstring>

#include "platform/stack_guard.h"
#include "reader/form.h"
#include "vm/value.h"

namespace varneth::embed::value {

using platform::SipHasher13;

// This is the keyed hash used by Map and Set. It feeds the same bytes as Value::hash, but with the
// collection's keys. Equal values feed identical bytes, which agrees with equal, which defers to
// operator==.
uint64_t ValueTraits::hash(const Value& v, const platform::HashKeys& keys) {
  SipHasher13 h(keys);
  v.hash_into(h);
  return h.finish();
}

bool ValueTraits::equal(const Value& a, const Value& b) { return a == b; }

namespace {

// This copies the raw bits, so equality and hashing see floats by bit pattern. A NaN equals a NaN
// with the same bits, and 0.0 differs from -0.0.
uint64_t float_bits(double f) {
  uint64_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

// After the size check, a's iterator advances in step with b, so both are read in order.
bool items_equal(const Items& a, const Items& b) {
  if (a.size() != b.size()) return false;
  auto i = a.begin();
  for (const Value& y : b)
    if (*i++ != y) return false;
  return true;
}

// An order-independent hash of a map's entries or a set's members.
template <class Coll, class Feed>
uint64_t unordered_hash(const Coll& coll, Feed feed) {
  // XOR of the per-entry hashes does not depend on the order of iteration. For example, entries
  // hashing to 0b1100 and 0b1010 give 0b0110 whichever comes first. Each entry gets a fresh
  // default-keyed hasher.
  uint64_t acc = 0;
  for (const auto& e : coll) {
    SipHasher13 h;
    feed(h, e);
    acc ^= h.finish();
  }
  return acc;
}

}  // namespace

bool Value::operator==(const Value& o) const {
  // Tags are compared first, so Int 1 never equals Float 1.0, and a list never equals a vector
  // with the same items.
  if (tag_ != o.tag_) return false;
  switch (tag_) {
    case Tag::Nil: return true;
    case Tag::Bool: return s_.b == o.s_.b;
    case Tag::Int: return s_.i == o.s_.i;
    case Tag::Float: return float_bits(s_.f) == float_bits(o.s_.f);
    case Tag::Ratio: return s_.i == o.s_.i && denom_ == o.denom_;
    case Tag::String:
    case Tag::Keyword:
    case Tag::Symbol:
    // Identical payload pointers short-circuit the comparison; otherwise the texts are compared.
    case Tag::Opaque: return p_ == o.p_ || text() == o.text();
    case Tag::List:
    case Tag::Vector: return p_ == o.p_ || items_equal(items(), o.items());
    case Tag::Map: {
      // Equal sizes plus every key of this map being found in the other with an equal value is
      // enough, because a map holds each key once.
      if (map().size() != o.map().size()) return false;
      for (const auto& [k, v] : map()) {
        const Value* other = o.map().find(k);
        if (!other || *other != v) return false;
      }
      return true;
    }
    case Tag::Set: {
      if (set().size() != o.set().size()) return false;
      for (const Value& m : set())
        if (!o.set().contains(m)) return false;
      return true;
    }
    // Regexes compare by pattern text alone.
    case Tag::Regex: return regex()->pattern() == o.regex()->pattern();
  }
  return false;
}

void Value::hash_into(SipHasher13& h) const {
  // The tag goes in first, so the string "a" and the keyword :a, which share the text "a", hash
  // differently.
  h.write_u64(static_cast<uint64_t>(tag_));
  switch (tag_) {
    case Tag::Nil: break;
    case Tag::Bool: h.write_u8(s_.b ? 1 : 0); break;
    case Tag::Int: h.write_i64(s_.i); break;
    case Tag::Float: h.write_u64(float_bits(s_.f)); break;
    case Tag::Ratio:
      h.write_i64(s_.i);
      h.write_i64(denom_);
      break;
    case Tag::String:
    case Tag::Keyword:
    case Tag::Symbol:
    case Tag::Opaque: h.write_str(text()); break;
    case Tag::List:
    case Tag::Vector:
      // Items are fed in order, so [1 2] and [2 1] hash differently.
      for (const Value& item : items()) item.hash_into(h);
      break;
    case Tag::Map:
      // Only the combined order-independent hash of the entries is written, as one u64.
      h.write_u64(unordered_hash(map(), [](SipHasher13& e, const auto& kv) {
        kv.first.hash_into(e);
        kv.second.hash_into(e);
      }));
      break;
    case Tag::Set:
      h.write_u64(unordered_hash(set(), [](SipHasher13& e, const Value& m) { m.hash_into(e); }));
      break;
    case Tag::Regex: h.write_str(regex()->pattern()); break;
  }
}

uint64_t Value::hash() const {
  SipHasher13 h;
  hash_into(h);
  return h.finish();
}

// For example, 3.0 gives "3", which becomes "3.0", while 0.5 stays "0.5". NaN and the infinities
// are not finite, so they get no suffix. Because float_debug_text never produces an exponent, 1e20
// prints as twenty-one digits followed by ".0".
void format_float(double f, std::string& out) {
  std::string text = vm::float_debug_text(f);  // shortest round trip, never an exponent
  out += text;
  if (std::isfinite(f) && text.find('.') == std::string::npos) out += ".0";
}

namespace {

template <class Coll, class Each>
void display_seq(std::string& out, const char* open, const char* sep, const char* close, const Coll& coll, Each each) {
  // The separator is written before every element except the first, so an empty collection shows
  // only open and close.
  out += open;
  bool first = true;
  for (const auto& e : coll) {
    if (!first) out += sep;
    first = false;
    each(e);
  }
  out += close;
}

}  // namespace

void Value::display_to(std::string& out) const {
  switch (tag_) {
    case Tag::Nil: out += "nil"; break;
    case Tag::Bool: out += s_.b ? "true" : "false"; break;
    case Tag::Int: out += std::to_string(s_.i); break;
    case Tag::Float: format_float(s_.f, out); break;
    case Tag::Ratio:
      out += std::to_string(s_.i);
      out += '/';
      out += std::to_string(denom_);
      break;
    case Tag::String:
      // The text goes out unescaped, so a quote inside the string appears raw between the
      // delimiters.
      out += '"';
      out += text();
      out += '"';
      break;
    case Tag::Keyword:
      out += ':';
      out += text();
      break;
    case Tag::Symbol: out += text(); break;
    case Tag::List:
    case Tag::Vector: {
      bool list = tag_ == Tag::List;
      display_seq(out, list ? "(" : "[", " ", list ? ")" : "]", items(), [&](const Value& v) { v.display_to(out); });
      break;
    }
    case Tag::Map:
      // Entries are separated by ", ", and each key is separated from its value by a space, as in
      // {:a 1, :b 2}.
      display_seq(out, "{", ", ", "}", map(), [&](const auto& kv) {
        kv.first.display_to(out);
        out += ' ';
        kv.second.display_to(out);
      });
      break;
    case Tag::Set: display_seq(out, "#{", " ", "}", set(), [&](const Value& v) { v.display_to(out); }); break;
    case Tag::Regex:
      out += "#\"";
      out += regex()->pattern();
      out += '"';
      break;
    case Tag::Opaque:
      out += "#<";
      out += text();
      out += '>';
      break;
  }
}

std::string Value::display() const {
  std::string out;
  display_to(out);
  return out;
}

}  // namespace varneth::embed::value

// ---- forms ------------------------------------------------------------------------------------

namespace varneth::embed::value {

namespace {

// The conversion is all or nothing: the first element that fails makes the whole sequence fail.
std::optional<Items> forms_to_items(const platform::PVector<varneth::Value>& forms) {
  Items::Builder b;
  b.reserve(forms.size());
  for (const varneth::Value& f : forms) {
    auto v = from_ast(f);
    if (!v) return std::nullopt;
    b.push_back(std::move(*v));
  }
  return b.finish();
}

}  // namespace

std::optional<Value> from_ast(const varneth::Value& form) {
  // This is checked at every level because from_ast recurses through forms_to_items and itself. A
  // deep form ends as nullopt rather than overflowing the stack.
  if (stack_nearly_exhausted()) return std::nullopt;
  // strip_meta runs at every level, so no Meta kind reaches the switch.
  const varneth::Value& f = form.strip_meta();
  switch (f.kind()) {
    case ValueKind::Nil: return Value();
    case ValueKind::Bool: return Value::boolean(f.as_bool());
    case ValueKind::Int: return Value::integer(f.as_int());
    case ValueKind::Float: return Value::floating(f.as_float());
    case ValueKind::Ratio: return Value::ratio(f.as_ratio().numer, f.as_ratio().denom);
    case ValueKind::String: return Value::string(f.as_string());
    case ValueKind::Symbol: return Value::symbol(f.as_symbol().full_name());
    case ValueKind::Keyword: return Value::keyword(f.as_keyword().full_name());
    case ValueKind::List:
    case ValueKind::Vector: {
      bool list = f.kind() == ValueKind::List;
      auto items = forms_to_items(list ? f.as_list().items() : f.as_vector());
      if (!items) return std::nullopt;
      return list ? Value::list(std::move(*items)) : Value::vector(std::move(*items));
    }
    case ValueKind::Map: {
      Map::Builder b;
      for (const auto& [k, v] : f.as_map()) {
        auto key = from_ast(k);
        // The value is converted only when the key succeeded, so a single check of val covers both
        // failures.
        auto val = key ? from_ast(v) : std::nullopt;
        if (!val) return std::nullopt;
        b.insert(std::move(*key), std::move(*val));
      }
      return Value::map(b.finish());
    }
    case ValueKind::Set: {
      Set::Builder b;
      for (const varneth::Value& m : f.as_set()) {
        auto member = from_ast(m);
        if (!member) return std::nullopt;
        b.insert(std::move(*member));
      }
      return Value::set(b.finish());
    }
    case ValueKind::Regex: return Value::regex(f.as_regex());
    // Runtime kinds with no exchange form become Opaque values carrying a fixed label.
    case ValueKind::NativeFn: return Value::opaque("native-fn");
    case ValueKind::Optic: return Value::opaque("optic");
    case ValueKind::Effect: return Value::opaque("effect");
    case ValueKind::Atom: return Value::opaque("atom");
    // This case cannot be reached after strip_meta; it and any unlisted kind fall through to nil.
    case ValueKind::Meta: break;  // removed above
  }
  return Value();
}

}  // namespace varneth::embed::value
