// Forms: the source-level values that the reader produces and the compiler consumes.
//
// A Value is 16 bytes: a kind tag and either an immediate payload (nil, booleans, integers, floats)
// or a pointer to a reference-counted, immutable box. Copying a Value copies a pointer and bumps a
// count; vectors, maps and sets inside are persistent and structurally shared. Counts are not
// atomic: a form belongs to the thread that built it.
//
// Equality and hashing look through Meta wrappers (spans never matter) and have no numeric tower:
// Int 1, Float 1.0 and Ratio 1/1 are three different forms.
#pragma once
#include <bit>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/pmap.h"
#include "platform/pvector.h"
#include "platform/shared_string.h"
#include "platform/siphash.h"
#include "platform/regex.h"
#include "reader/span.h"

namespace varneth {

class Value;
class List;

// Hashing and equality of forms used as map keys and set members.
struct ValueTraits {
  static uint64_t hash(const Value& v, const platform::HashKeys& keys);
  static bool equal(const Value& a, const Value& b);
};

using PersistentVector = platform::PVector<Value>;
using PersistentMap = platform::PMap<Value, Value, ValueTraits>;
using PersistentSet = platform::PSet<Value, ValueTraits>;

// Declaration order matters: the index is fed to the hasher.
enum class ValueKind : uint8_t {
  Nil,       // 0
  Bool,      // 1
  Int,       // 2
  Ratio,     // 3
  Float,     // 4
  String,    // 5
  Symbol,    // 6
  Keyword,   // 7
  List,      // 8
  Vector,    // 9
  Map,       // 10
  Set,       // 11
  NativeFn,  // 12
  Meta,      // 13
  Optic,     // 14
  Regex,     // 15
  Effect,    // 16
  Atom,      // 17
};

struct Ratio {
  int64_t numer = 0;
  int64_t denom = 1;
  bool operator==(const Ratio&) const = default;
};

// The name of a symbol or keyword with an optional namespace. Stored as one text, the namespace and
// name joined by "/" when a namespace is present, which is also the runtime spelling.
class QualifiedName {
 public:
  QualifiedName(std::string_view name) : text_(name) {}
  QualifiedName(std::string_view ns, std::string_view name);

  std::string_view name() const { return has_ns() ? std::string_view(text_).substr(ns_len_ + 1) : text_; }
  bool has_ns() const { return ns_len_ != kNoNs; }
  std::optional<std::string_view> ns() const {
    if (!has_ns()) return std::nullopt;
    return std::string_view(text_).substr(0, ns_len_);
  }
  // The namespace, "/" and the name, or the name alone.
  std::string_view full_name() const { return text_; }

  bool operator==(const QualifiedName& o) const { return ns_len_ == o.ns_len_ && text_ == o.text_; }

 private:
  static constexpr uint32_t kNoNs = UINT32_MAX;
  std::string text_;
  uint32_t ns_len_ = kNoNs;
};
using Symbol = QualifiedName;
using Keyword = QualifiedName;

struct Meta;
struct NativeFn;
struct Optic;
struct AtomCell;
namespace value {
struct Effect;
}

namespace detail {
struct Obj {
  uint32_t refs = 1;
};
void destroy(ValueKind kind, Obj* obj);
template <class T>
struct Box : Obj {
  template <class... A>
  explicit Box(A&&... a) : payload(std::forward<A>(a)...) {}
  T payload;
};
}  // namespace detail

class Value {
 public:
  Value() noexcept = default;
  Value(const Value& o) noexcept : kind_(o.kind_), bits_(o.bits_) { retain(); }
  Value(Value&& o) noexcept : kind_(o.kind_), bits_(o.bits_) { o.kind_ = ValueKind::Nil; }
  Value& operator=(const Value& o) noexcept {
    Value t(o);
    swap(t);
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    Value t(std::move(o));
    swap(t);
    return *this;
  }
  ~Value() { release(); }
  void swap(Value& o) noexcept {
    std::swap(kind_, o.kind_);
    std::swap(bits_, o.bits_);
  }

  // Constructors.
  static Value nil() { return Value(); }
  static Value boolean(bool b) { return Value(ValueKind::Bool, b ? 1 : 0); }
  static Value integer(int64_t i) { return Value(ValueKind::Int, static_cast<uint64_t>(i)); }
  static Value floating(double d) { return Value(ValueKind::Float, std::bit_cast<uint64_t>(d)); }
  // Stored exactly as given (the reader gives reduced ratios).
  static Value ratio(int64_t numer, int64_t denom) { return boxed<Ratio>(ValueKind::Ratio, Ratio{numer, denom}); }
  static Value string(std::string text) { return boxed<std::string>(ValueKind::String, std::move(text)); }
  static Value string(std::string_view text) { return string(std::string(text)); }
  static Value string(const char* text) { return string(std::string(text)); }
  // The text is taken whole: a "/" inside it does not make a namespace.
  static Value symbol(std::string_view name) { return boxed<QualifiedName>(ValueKind::Symbol, name); }
  static Value symbol_ns(std::string_view ns, std::string_view name) {
    return boxed<QualifiedName>(ValueKind::Symbol, ns, name);
  }
  static Value keyword(std::string_view name) { return boxed<QualifiedName>(ValueKind::Keyword, name); }
  static Value keyword_ns(std::string_view ns, std::string_view name) {
    return boxed<QualifiedName>(ValueKind::Keyword, ns, name);
  }
  static Value list(List list);
  static Value list_from_iter(std::vector<Value> items);
  static Value list_from_iter(std::initializer_list<Value> items);
  static Value list_from_iter(PersistentVector items);
  static Value vector(PersistentVector items) { return boxed<PersistentVector>(ValueKind::Vector, std::move(items)); }
  static Value map(PersistentMap entries) { return boxed<PersistentMap>(ValueKind::Map, std::move(entries)); }
  static Value set(PersistentSet members) { return boxed<PersistentSet>(ValueKind::Set, std::move(members)); }
  static Value regex(std::shared_ptr<const Regex> re) {
    return boxed<std::shared_ptr<const Regex>>(ValueKind::Regex, std::move(re));
  }
  static Value meta(Value inner, Span span);
  static Value native_fn(NativeFn fn);
  static Value optic(std::shared_ptr<const Optic> optic) {
    return boxed<std::shared_ptr<const Optic>>(ValueKind::Optic, std::move(optic));
  }
  static Value effect(value::Effect effect);
  static Value atom(std::shared_ptr<AtomCell> cell) {
    return boxed<std::shared_ptr<AtomCell>>(ValueKind::Atom, std::move(cell));
  }

  // Kind tests (on this value itself; use strip_meta() first to look through spans).
  ValueKind kind() const { return kind_; }
  bool is(ValueKind k) const { return kind_ == k; }
  bool is_nil() const { return kind_ == ValueKind::Nil; }

  // Payload access; the kind must match.
  bool as_bool() const { return bits_ != 0; }
  int64_t as_int() const { return static_cast<int64_t>(bits_); }
  double as_float() const { return std::bit_cast<double>(bits_); }
  const Ratio& as_ratio() const { return payload<Ratio>(); }
  std::string_view as_string() const { return payload<std::string>(); }
  const Symbol& as_symbol() const { return payload<QualifiedName>(); }
  const Keyword& as_keyword() const { return payload<QualifiedName>(); }
  inline const List& as_list() const;
  const PersistentVector& as_vector() const { return payload<PersistentVector>(); }
  const PersistentMap& as_map() const { return payload<PersistentMap>(); }
  const PersistentSet& as_set() const { return payload<PersistentSet>(); }
  const std::shared_ptr<const Regex>& as_regex() const { return payload<std::shared_ptr<const Regex>>(); }
  // The wrapped form and its span (a copy; use meta_inner() to look inside without copying).
  inline Meta as_meta() const;
  inline const Value& meta_inner() const;
  inline const NativeFn& as_native_fn() const;
  const std::shared_ptr<const Optic>& as_optic() const { return payload<std::shared_ptr<const Optic>>(); }
  inline const value::Effect& as_effect() const;
  const std::shared_ptr<AtomCell>& as_atom() const { return payload<std::shared_ptr<AtomCell>>(); }

  // Looking through span wrappers.
  // The innermost non-Meta value and the span of the outermost wrapper (none when not wrapped).
  inline std::pair<const Value&, std::optional<Span>> split_meta() const;
  inline const Value& strip_meta() const;
  inline std::optional<Span> meta_span() const;

  // "nil", "bool", "int", ... after looking through Meta.
  std::string_view type_name() const;
  // False only for nil and false, after looking through Meta.
  bool is_truthy() const;

  // Form equality and hashing (spans ignored, no numeric tower).
  bool operator==(const Value& o) const;
  void hash_into(platform::SipHasher13& h) const;
  uint64_t hash(platform::HashKeys keys = {}) const;

  // Developer rendering, e.g. Meta(Int(1), Span { ... }).
  std::string debug_string() const;

 private:
  Value(ValueKind k, uint64_t bits) : kind_(k), bits_(bits) {}
  template <class T, class... A>
  static Value boxed(ValueKind k, A&&... a) {
    auto* box = new detail::Box<T>(std::forward<A>(a)...);
    return Value(k, reinterpret_cast<uintptr_t>(static_cast<detail::Obj*>(box)));
  }
  static bool is_boxed(ValueKind k) {
    return k != ValueKind::Nil && k != ValueKind::Bool && k != ValueKind::Int && k != ValueKind::Float;
  }
  detail::Obj* obj() const { return reinterpret_cast<detail::Obj*>(static_cast<uintptr_t>(bits_)); }
  template <class T>
  const T& payload() const {
    return static_cast<const detail::Box<T>*>(obj())->payload;
  }
  void retain() const {
    if (is_boxed(kind_)) ++obj()->refs;
  }
  void release() {
    if (is_boxed(kind_) && --obj()->refs == 0) detail::destroy(kind_, obj());
  }

  ValueKind kind_ = ValueKind::Nil;
  uint64_t bits_ = 0;
};
static_assert(sizeof(Value) == 16);

// A list form: a persistent vector of forms (not a linked list).
class List {
 public:
  List() = default;
  explicit List(PersistentVector items) : items_(std::move(items)) {}

  // All items in order, each as written (with its Meta wrapper).
  const PersistentVector& iter() const { return items_; }
  const PersistentVector& items() const { return items_; }
  PersistentVector::const_iterator begin() const { return items_.begin(); }
  PersistentVector::const_iterator end() const { return items_.end(); }
  const Value& operator[](size_t i) const { return items_[i]; }
  size_t len() const { return items_.size(); }
  bool is_empty() const { return items_.empty(); }

  // The head of a call form; nullptr for an empty list.
  const Value* first() const { return items_.empty() ? nullptr : &items_[0]; }
  // The items after the first (an empty list stays empty).
  List rest() const { return List(items_.drop(1)); }
  // Copies of the items after the first: the arguments of a call form.
  std::vector<Value> args_vec() const;

  bool operator==(const List& o) const;
  // "List([item, item])".
  std::string debug_string() const;

 private:
  PersistentVector items_;
};

// A form with the span of the text it was read from.
struct Meta {
  Value value;
  Span span;
};

namespace detail {
// The stored form of a Meta value. Span fields are kept in 32 bits (saturating), the width that
// compiled code keeps them in as well; this keeps the wrapper, which every read form gets, small.
struct MetaBox : Obj {
  uint32_t start;
  Value value;
  uint32_t end, line, col;
  uint32_t source;  // 0: no source (interned ids start at 1)
  Span span() const {
    std::optional<InternId> id;
    if (source != 0) id = source;
    return Span{start, end, line, col, id};
  }
};
static_assert(sizeof(MetaBox) == 40);
}  // namespace detail

// Callables of native-function forms; nothing in the system builds one.
class NativeCallable {
 public:
  virtual ~NativeCallable() = default;
};
struct NativeFn {
  const char* name = "";
  std::shared_ptr<const NativeCallable> func;
};

// Source-level optic; nothing in the system builds one (runtime optics are a different type).
struct Optic {
  enum class Kind : uint8_t { Key, Index, Compose, Each, Vals, Keys, Deep, Filtered, Slice, Some, When, Custom };
  Kind kind = Kind::Each;
  Value form;  // Key, Filtered, When
  int64_t index = 0;
  std::vector<std::shared_ptr<const Optic>> parts;  // Compose
  std::optional<int64_t> from, to;                  // Slice
  Value get, set;                                   // Custom
};

struct AtomCell {
  Value value;
};

namespace value {

struct EffectId {
  uint64_t value = 0;
  bool operator==(const EffectId&) const = default;
};

struct OpSignature {
  platform::SharedString name;
  std::vector<platform::SharedString> params;
};

struct TextTraits {
  static uint64_t hash(const platform::SharedString& s, const platform::HashKeys& keys) {
    return platform::siphash13(keys, s.view().data(), s.size());
  }
  static bool equal(const platform::SharedString& a, const platform::SharedString& b) { return a == b; }
};

struct Effect {
  EffectId id;
  std::optional<platform::SharedString> name;
  platform::PMap<platform::SharedString, OpSignature, TextTraits> ops;
};

// A frame of a diagnostic's call stack (distinct from the interpreter's call frames).
struct CallFrameKind {
  enum class Tag : uint8_t { UserFn, Anonymous, Native, Effect, Handler };
  Tag tag = Tag::Anonymous;
  platform::SharedString name;    // UserFn
  const char* native_name = "";   // Native
  platform::SharedString effect;  // Effect, Handler
  platform::SharedString op;      // Effect, Handler
};
struct CallFrame {
  CallFrameKind kind;
  std::optional<Span> span;
};

}  // namespace value

// Inline accessors that need the payload types.
inline const List& Value::as_list() const { return payload<List>(); }
inline const Value& Value::meta_inner() const { return static_cast<const detail::MetaBox*>(obj())->value; }
inline Meta Value::as_meta() const {
  const auto* box = static_cast<const detail::MetaBox*>(obj());
  return Meta{box->value, box->span()};
}
inline const NativeFn& Value::as_native_fn() const { return payload<NativeFn>(); }
inline const value::Effect& Value::as_effect() const { return payload<value::Effect>(); }

inline const Value& Value::strip_meta() const {
  const Value* v = this;
  while (v->kind_ == ValueKind::Meta) v = &v->meta_inner();
  return *v;
}
inline std::optional<Span> Value::meta_span() const {
  if (kind_ != ValueKind::Meta) return std::nullopt;
  return static_cast<const detail::MetaBox*>(obj())->span();
}
inline std::pair<const Value&, std::optional<Span>> Value::split_meta() const {
  return {strip_meta(), meta_span()};
}

inline uint64_t ValueTraits::hash(const Value& v, const platform::HashKeys& keys) { return v.hash(keys); }
inline bool ValueTraits::equal(const Value& a, const Value& b) { return a == b; }

}  // namespace varneth
