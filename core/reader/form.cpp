/*
 * Out-of-line parts of the form Value: boxed constructors, the delete dispatch for each boxed
 * kind, type names, truthiness, equality, hashing and a debug renderer. Equality and hashing both
 * call strip_meta and then switch on the kind, so a span wrapper changes neither result. The two
 * agree case by case: sequences compare and hash in order, maps and sets compare by lookup and
 * hash by an order-independent XOR, and optics and atoms go by pointer identity. The renderer,
 * unlike them, shows Meta wrappers and their spans.
 */
#include "reader/form.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace varneth {

using platform::SipHasher13;

// ns_len_ marks where the namespace ends, so ns() and name() can slice the joined text; e.g. ns
// "a.b" and name "c" store "a.b/c" with ns_len_ 3.
QualifiedName::QualifiedName(std::string_view ns, std::string_view name) : ns_len_(static_cast<uint32_t>(ns.size())) {
  text_.reserve(ns.size() + 1 + name.size());
  text_.append(ns).push_back('/');
  text_.append(name);
}

namespace detail {
// Runs when a box's count reaches zero. The kind picks the static type to delete, so each case
// must name the same Box<T> that the constructors and payload accessors use for that kind. Symbol
// and Keyword share QualifiedName, and Meta has its own MetaBox layout. Immediate kinds own no
// box, and release never passes them here.
void destroy(ValueKind kind, Obj* obj) {
  switch (kind) {
    case ValueKind::Ratio: delete static_cast<Box<Ratio>*>(obj); break;
    case ValueKind::String: delete static_cast<Box<std::string>*>(obj); break;
    case ValueKind::Symbol:
    case ValueKind::Keyword: delete static_cast<Box<QualifiedName>*>(obj); break;
    case ValueKind::List: delete static_cast<Box<List>*>(obj); break;
    case ValueKind::Vector: delete static_cast<Box<PersistentVector>*>(obj); break;
    case ValueKind::Map: delete static_cast<Box<PersistentMap>*>(obj); break;
    case ValueKind::Set: delete static_cast<Box<PersistentSet>*>(obj); break;
    case ValueKind::NativeFn: delete static_cast<Box<NativeFn>*>(obj); break;
    case ValueKind::Meta: delete static_cast<MetaBox*>(obj); break;
    case ValueKind::Optic: delete static_cast<Box<std::shared_ptr<const Optic>>*>(obj); break;
    case ValueKind::Regex: delete static_cast<Box<std::shared_ptr<const Regex>>*>(obj); break;
    case ValueKind::Effect: delete static_cast<Box<value::Effect>*>(obj); break;
    case ValueKind::Atom: delete static_cast<Box<std::shared_ptr<AtomCell>>*>(obj); break;
    case ValueKind::Nil:
    case ValueKind::Bool:
    case ValueKind::Int:
    case ValueKind::Float: break;
  }
}
}  // namespace detail

Value Value::list(List list) { return boxed<List>(ValueKind::List, std::move(list)); }
Value Value::list_from_iter(PersistentVector items) { return list(List(std::move(items))); }
Value Value::list_from_iter(std::vector<Value> items) {
  PersistentVector::Builder b;
  // Items are moved out of the vector into the builder, so the caller's vector is left holding
  // moved-from values.
  for (auto& v : items) b.push_back(std::move(v));
  return list_from_iter(b.finish());
}
Value Value::list_from_iter(std::initializer_list<Value> items) { return list_from_iter(PersistentVector(items)); }
Value Value::meta(Value inner, Span span) {
  // Span fields wider than 32 bits saturate instead of wrapping; e.g. an offset of 2^32 + 5 is
  // stored as 4294967295.
  auto narrow = [](size_t x) { return static_cast<uint32_t>(x < UINT32_MAX ? x : UINT32_MAX); };
  auto* box = new detail::MetaBox;
  box->start = narrow(span.start);
  box->value = std::move(inner);
  box->end = narrow(span.end);
  box->line = narrow(span.line);
  box->col = narrow(span.col);
  // A missing source id is stored as 0, which MetaBox::span() reads back as no source.
  box->source = span.source_id.value_or(0);
  // The box starts with a count of one, which the new Value takes over.
  return Value(ValueKind::Meta, reinterpret_cast<uintptr_t>(static_cast<detail::Obj*>(box)));
}
Value Value::native_fn(NativeFn fn) { return boxed<NativeFn>(ValueKind::NativeFn, std::move(fn)); }
Value Value::effect(value::Effect effect) { return boxed<value::Effect>(ValueKind::Effect, std::move(effect)); }

std::string_view Value::type_name() const {
  // Looks through every Meta layer, so a wrapped int reports "int" and the Meta case is never
  // taken here.
  switch (strip_meta().kind_) {
    case ValueKind::Nil: return "nil";
    case ValueKind::Bool: return "bool";
    case ValueKind::Int: return "int";
    case ValueKind::Ratio: return "ratio";
    case ValueKind::Float: return "float";
    case ValueKind::String: return "string";
    case ValueKind::Symbol: return "symbol";
    case ValueKind::Keyword: return "keyword";
    case ValueKind::List: return "list";
    case ValueKind::Vector: return "vector";
    case ValueKind::Map: return "map";
    case ValueKind::Set: return "set";
    case ValueKind::NativeFn: return "native-fn";
    case ValueKind::Meta: return "meta";
    case ValueKind::Optic: return "optic";
    case ValueKind::Regex: return "regex";
    case ValueKind::Effect: return "effect";
    case ValueKind::Atom: return "atom";
  }
  // Reached only when kind_ holds a value outside the enum.
  return "nil";
}

bool Value::is_truthy() const {
  const Value& v = strip_meta();
  if (v.kind_ == ValueKind::Nil) return false;
  if (v.kind_ == ValueKind::Bool) return v.as_bool();
  // Every other kind is truthy, including Int 0, the empty string and empty collections.
  return true;
}

namespace {

template <class Seq>
bool items_equal(const Seq& a, const Seq& b) {
  // Once the sizes match, testing only b's end keeps ia in range too.
  if (a.size() != b.size()) return false;
  auto ia = a.begin();
  for (auto ib = b.begin(); ib != b.end(); ++ia, ++ib)
    if (!(*ia == *ib)) return false;
  return true;
}

// Feeds an order-independent digest of a map or set: the XOR of one zero-key hash per entry.
template <class Coll, class Feed>
void hash_unordered(const Coll& coll, SipHasher13& h, Feed feed) {
  // Each entry's digest is XORed, so two maps with the same entries in different iteration orders
  // feed the same value; only the combined word passes through h.
  uint64_t acc = 0;
  for (const auto& item : coll) {
    SipHasher13 entry(0, 0);
    feed(item, entry);
    acc ^= entry.finish();
  }
  h.write_u64(acc);
}

}  // namespace

bool List::operator==(const List& o) const { return items_equal(items_, o.items_); }

bool Value::operator==(const Value& other) const {
  const Value& a = strip_meta();
  const Value& b = other.strip_meta();
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case ValueKind::Nil: return true;
    case ValueKind::Bool:
    case ValueKind::Int:
    // Comparing bits makes a NaN equal to itself when the payloads match, and makes 0.0 and -0.0
    // different.
    case ValueKind::Float: return a.bits_ == b.bits_;  // floats: identical bit patterns
    case ValueKind::Ratio: return a.as_ratio() == b.as_ratio();
    case ValueKind::String: return a.as_string() == b.as_string();
    case ValueKind::Symbol:
    case ValueKind::Keyword: return a.as_symbol() == b.as_symbol();
    // The same box pointer skips the item-by-item walk.
    case ValueKind::List: return a.obj() == b.obj() || a.as_list() == b.as_list();
    case ValueKind::Vector: return a.obj() == b.obj() || items_equal(a.as_vector(), b.as_vector());
    case ValueKind::Map: {
      const auto& ma = a.as_map();
      const auto& mb = b.as_map();
      // With equal sizes, finding every key of a in b with an equal value means both hold the same
      // entries; the lookup uses ValueTraits, so spans on keys do not matter.
      if (ma.size() != mb.size()) return false;
      for (const auto& [k, v] : ma) {
        const Value* other_v = mb.find(k);
        if (!other_v || !(*other_v == v)) return false;
      }
      return true;
    }
    case ValueKind::Set: {
      const auto& sa = a.as_set();
      const auto& sb = b.as_set();
      if (sa.size() != sb.size()) return false;
      for (const auto& m : sa)
        if (!sb.contains(m)) return false;
      return true;
    }
    // Native functions are equal by name text alone, whatever callable each one holds.
    case ValueKind::NativeFn: return std::strcmp(a.as_native_fn().name, b.as_native_fn().name) == 0;
    case ValueKind::Optic: return a.as_optic() == b.as_optic();
    case ValueKind::Atom: return a.as_atom() == b.as_atom();
    case ValueKind::Regex: return a.as_regex()->pattern() == b.as_regex()->pattern();
    // Effects compare by id only; name and ops are not looked at.
    case ValueKind::Effect: return a.as_effect().id == b.as_effect().id;
    case ValueKind::Meta: break;  // unreachable after strip_meta
  }
  return false;
}

void Value::hash_into(SipHasher13& h) const {
  const Value& v = strip_meta();
  // The kind index goes first, so values with the same payload bits, e.g. Int 0 and Float 0.0,
  // hash differently; this is why ValueKind's order must stay fixed.
  h.write_u64(static_cast<uint64_t>(v.kind_));
  switch (v.kind_) {
    case ValueKind::Nil: break;
    case ValueKind::Bool: h.write_u8(v.as_bool() ? 1 : 0); break;
    case ValueKind::Int:
    case ValueKind::Float: h.write_u64(v.bits_); break;
    case ValueKind::Ratio:
      h.write_i64(v.as_ratio().numer);
      h.write_i64(v.as_ratio().denom);
      break;
    case ValueKind::String: h.write_str(v.as_string()); break;
    case ValueKind::Regex: h.write_str(v.as_regex()->pattern()); break;
    case ValueKind::NativeFn: h.write_str(v.as_native_fn().name); break;
    case ValueKind::Symbol:
    case ValueKind::Keyword: {
      const QualifiedName& n = v.as_symbol();
      // The flag separates the plain name "a/b" from namespace "a" with name "b", which also
      // differ under QualifiedName equality through ns_len_.
      h.write_u64(n.has_ns() ? 1 : 0);
      if (auto ns = n.ns()) h.write_str(*ns);
      h.write_str(n.name());
      break;
    }
    case ValueKind::List:
      for (const auto& item : v.as_list()) item.hash_into(h);
      break;
    case ValueKind::Vector:
      for (const auto& item : v.as_vector()) item.hash_into(h);
      break;
    case ValueKind::Map:
      hash_unordered(v.as_map(), h, [](const auto& entry, SipHasher13& e) {
        entry.first.hash_into(e);
        entry.second.hash_into(e);
      });
      break;
    case ValueKind::Set:
      hash_unordered(v.as_set(), h, [](const Value& m, SipHasher13& e) { m.hash_into(e); });
      break;
    // Optics and atoms hash by pointer, which matches their identity equality.
    case ValueKind::Optic: h.write_u64(reinterpret_cast<uintptr_t>(v.as_optic().get())); break;
    case ValueKind::Atom: h.write_u64(reinterpret_cast<uintptr_t>(v.as_atom().get())); break;
    case ValueKind::Effect: h.write_u64(v.as_effect().id.value); break;
    case ValueKind::Meta: break;  // unreachable after strip_meta
  }
}

uint64_t Value::hash(platform::HashKeys keys) const {
  SipHasher13 h(keys);
  hash_into(h);
  return h.finish();
}

// ---- Debug rendering ----

namespace {

void quote_text(std::string_view s, std::string& out) {
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void render_float(double d, std::string& out) {
  if (std::isnan(d)) {
    out += "NaN";
  } else if (std::isinf(d)) {
    out += d < 0 ? "-inf" : "inf";
  } else {
    // Even the longest fixed forms, about 309 digits for the largest doubles and about 326
    // characters for the smallest subnormal, fit in 400 bytes; e.g. 1e20 renders as
    // 100000000000000000000.
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    out.append(buf, r.ptr);
  }
}

void render_name(const QualifiedName& n, std::string& out) {
  out += "{ namespace: ";
  if (auto ns = n.ns()) {
    out += "Some(";
    quote_text(*ns, out);
    out += ")";
  } else {
    out += "None";
  }
  out += ", name: ";
  quote_text(n.name(), out);
  out += " }";
}

template <class Seq, class Each>
void render_items(const Seq& seq, char open, char close, std::string& out, Each each) {
  out.push_back(open);
  bool first = true;
  for (const auto& item : seq) {
    if (!first) out += ", ";
    first = false;
    each(item);
  }
  out.push_back(close);
}

void render(const Value& v, std::string& out);

void render_optic(const Optic& o, std::string& out) {
  // Indexed by Kind's numeric value, so this order must follow Optic::Kind's declaration; Each,
  // Vals, Keys, Deep and Some print their name alone.
  static const char* const names[] = {"Key",  "Index",    "Compose", "Each", "Vals", "Keys",
                                      "Deep", "Filtered", "Slice",   "Some", "When", "Custom"};
  out += names[static_cast<int>(o.kind)];
  switch (o.kind) {
    case Optic::Kind::Key:
    case Optic::Kind::Filtered:
    case Optic::Kind::When:
      out += "(";
      render(o.form, out);
      out += ")";
      break;
    case Optic::Kind::Index: out += "(" + std::to_string(o.index) + ")"; break;
    case Optic::Kind::Compose:
      out += "(";
      render_items(o.parts, '[', ']', out, [&](const auto& p) { render_optic(*p, out); });
      out += ")";
      break;
    case Optic::Kind::Slice:
      out += " { from: " + (o.from ? "Some(" + std::to_string(*o.from) + ")" : std::string("None")) +
             ", to: " + (o.to ? "Some(" + std::to_string(*o.to) + ")" : std::string("None")) + " }";
      break;
    case Optic::Kind::Custom:
      out += " { get: ";
      render(o.get, out);
      out += ", set: ";
      render(o.set, out);
      out += " }";
      break;
    default: break;
  }
}

// Unlike equality and hashing, this does not strip Meta, so wrappers and their spans appear in the
// output.
void render(const Value& v, std::string& out) {
  switch (v.kind()) {
    case ValueKind::Nil: out += "Nil"; return;
    case ValueKind::Bool: out += v.as_bool() ? "Bool(true)" : "Bool(false)"; return;
    case ValueKind::Int: out += "Int(" + std::to_string(v.as_int()) + ")"; return;
    case ValueKind::Ratio:
      out += "Ratio(" + std::to_string(v.as_ratio().numer) + "/" + std::to_string(v.as_ratio().denom) + ")";
      return;
    case ValueKind::Float:
      out += "Float(";
      render_float(v.as_float(), out);
      out += ")";
      return;
    case ValueKind::String:
      out += "String(";
      quote_text(v.as_string(), out);
      out += ")";
      return;
    case ValueKind::Symbol:
    case ValueKind::Keyword:
      out += v.is(ValueKind::Symbol) ? "Symbol(Symbol " : "Keyword(Keyword ";
      render_name(v.as_symbol(), out);
      out += ")";
      return;
    case ValueKind::List:
      out += "List(";
      // List::debug_string adds its own "List(" prefix, so a list value renders as
      // List(List([...])).
      out += v.as_list().debug_string();
      out += ")";
      return;
    case ValueKind::Vector:
      out += "Vector(";
      render_items(v.as_vector(), '[', ']', out, [&](const Value& x) { render(x, out); });
      out += ")";
      return;
    case ValueKind::Map:
      out += "Map(";
      render_items(v.as_map(), '{', '}', out, [&](const auto& e) {
        render(e.first, out);
        out += ": ";
        render(e.second, out);
      });
      out += ")";
      return;
    case ValueKind::Set:
      out += "Set(";
      render_items(v.as_set(), '{', '}', out, [&](const Value& x) { render(x, out); });
      out += ")";
      return;
    case ValueKind::NativeFn: out += std::string("NativeFn(") + v.as_native_fn().name + ")"; return;
    case ValueKind::Meta:
      out += "Meta(";
      render(v.meta_inner(), out);
      // meta_span() is always set here because this value is itself a Meta.
      out += ", " + v.meta_span()->debug_string() + ")";
      return;
    case ValueKind::Optic:
      out += "Optic(";
      render_optic(*v.as_optic(), out);
      out += ")";
      return;
    case ValueKind::Regex:
      out += "Regex(";
      quote_text(v.as_regex()->pattern(), out);
      out += ")";
      return;
    case ValueKind::Effect: {
      const auto& e = v.as_effect();
      out += "Effect(EffectId(" + std::to_string(e.id.value) + "), ";
      if (e.name) {
        out += "Some(";
        quote_text(e.name->view(), out);
        out += ")";
      } else {
        out += "None";
      }
      out += ", ";
      // Ops print in the map's iteration order.
      render_items(e.ops, '{', '}', out, [&](const auto& op) {
        quote_text(op.first.view(), out);
        out += ": OpSignature { name: ";
        quote_text(op.second.name.view(), out);
        out += ", params: ";
        render_items(op.second.params, '[', ']', out, [&](const auto& p) { quote_text(p.view(), out); });
        out += " }";
      });
      out += ")";
      return;
    }
    case ValueKind::Atom:
      out += "Atom(";
      // Shows the atom's current value, not which cell it is.
      render(v.as_atom()->value, out);
      out += ")";
      return;
  }
}

}  // namespace

std::string Value::debug_string() const {
  std::string out;
  render(*this, out);
  return out;
}

std::string List::debug_string() const {
  std::string out = "List(";
  // Shares render with Value::debug_string, so the items keep their Meta wrappers in the output.
  render_items(items_, '[', ']', out, [&](const Value& x) { render(x, out); });
  out += ")";
  return out;
}

std::vector<Value> List::args_vec() const {
  // The check keeps begin() + 1 off an empty vector; a list with only a head also gives no
  // arguments.
  if (items_.size() < 2) return {};
  return std::vector<Value>(items_.begin() + 1, items_.end());
}

}  // namespace varneth
