// The exchange value: every value crosses between Python and the language as one of these.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/pmap.h"
#include "platform/pvector.h"
#include "platform/siphash.h"
#include "platform/limits.h"
#include "platform/regex.h"

namespace varneth {
class Value;
}
namespace varneth::vm {
class NativeContext;
class VMValue;
struct HeapObject;
}  // namespace varneth::vm

namespace varneth::embed::value {

class Value;

struct ValueTraits {
  static uint64_t hash(const Value& v, const platform::HashKeys& keys);
  static bool equal(const Value& a, const Value& b);
};

using Items = platform::PVector<Value>;
using Map = platform::PMap<Value, Value, ValueTraits>;
using Set = platform::PSet<Value, ValueTraits>;
using Regex = std::shared_ptr<const varneth::Regex>;

// Nesting deeper than this is refused by every conversion that builds values.
inline constexpr size_t kMaxDepth = kMaxNesting;
inline constexpr const char* kTooDeep = "value nested more than 1024 levels deep";

// A conversion polls the host (the module's: signal handlers, an exception another thread asked
// for) every so many values it converts, items of containers included: a container of millions of
// items is as interruptible as a value that shares its structure many times over (a vector holding
// one vector twice, nested sixty deep, has far more items than the heap holds objects). A poll
// answers false to end the conversion.
using HostPoll = bool (*)();
class ItemPoll {
 public:
  explicit ItemPoll(HostPoll poll) : poll_(poll) {}
  // With `also`, called with `ctx` at each poll first (it may throw, as allocation does).
  ItemPoll(HostPoll poll, void (*also)(void*), void* ctx) : poll_(poll), also_(also), ctx_(ctx) {}
  // Counts one value; false when the host's poll answered false.
  bool item() {
    if (__builtin_expect(--left_ != 0, 1)) return true;
    return refill();
  }
  // Counts `n` units of a bulk build's work (see PMap::from_entries) as as many values.
  bool step(size_t n) {
    if (__builtin_expect(left_ > n, 1)) {
      left_ -= n;
      return true;
    }
    return refill();
  }

 private:
  // Out of line, so that the recursive walks that count stay small.
  [[gnu::noinline, gnu::cold]] bool refill() {
    left_ = kItems;
    if (also_) also_(ctx_);
    return !poll_ || poll_();
  }
  static constexpr size_t kItems = size_t{1} << 12;
  HostPoll poll_;
  void (*also_)(void*) = nullptr;
  void* ctx_ = nullptr;
  size_t left_ = kItems;
};

class Value {
 public:
  // The tag numbers are the variant order and feed the hash.
  enum class Tag : uint8_t { Nil, Bool, Int, Float, Ratio, String, Keyword, Symbol, List, Vector, Map, Set, Regex, Opaque };

  Value() = default;
  static Value boolean(bool b) { Value v(Tag::Bool); v.s_.b = b; return v; }
  static Value integer(int64_t i) { Value v(Tag::Int); v.s_.i = i; return v; }
  static Value floating(double f) { Value v(Tag::Float); v.s_.f = f; return v; }
  static Value ratio(int64_t numer, int64_t denom) { Value v(Tag::Ratio); v.s_.i = numer; v.denom_ = denom; return v; }
  static Value string(std::string_view t) { return text(Tag::String, t); }
  static Value keyword(std::string_view t) { return text(Tag::Keyword, t); }
  static Value symbol(std::string_view t) { return text(Tag::Symbol, t); }
  static Value opaque(std::string_view t) { return text(Tag::Opaque, t); }
  static Value list(Items items) { return payload(Tag::List, std::move(items)); }
  static Value vector(Items items) { return payload(Tag::Vector, std::move(items)); }
  static Value map(Map m) { return payload(Tag::Map, std::move(m)); }
  static Value set(Set s) { return payload(Tag::Set, std::move(s)); }
  static Value regex(Regex r) { return payload(Tag::Regex, std::move(r)); }

  Tag tag() const { return tag_; }
  bool is(Tag t) const { return tag_ == t; }
  bool as_bool() const { return s_.b; }
  int64_t as_int() const { return s_.i; }
  double as_float() const { return s_.f; }
  int64_t numer() const { return s_.i; }
  int64_t denom() const { return denom_; }
  // String, Keyword, Symbol and Opaque.
  std::string_view text() const { return *get<std::string>(); }
  // List and Vector.
  const Items& items() const { return *get<Items>(); }
  const Map& map() const { return *get<Map>(); }
  const Set& set() const { return *get<Set>(); }
  const Regex& regex() const { return *get<Regex>(); }

  // No numeric tower; floats by bit pattern; a list never equals a vector.
  bool operator==(const Value& o) const;
  bool operator!=(const Value& o) const { return !(*this == o); }
  void hash_into(platform::SipHasher13& h) const;
  uint64_t hash() const;  // SipHash-1-3 with zero keys
  // The display text (strings unescaped).
  std::string display() const;
  void display_to(std::string& out) const;

 private:
  explicit Value(Tag t) : tag_(t) {}
  static Value text(Tag t, std::string_view s) { return payload(t, std::string(s)); }
  template <class T>
  static Value payload(Tag t, T data) {
    Value v(t);
    v.p_ = std::make_shared<const T>(std::move(data));
    return v;
  }
  template <class T>
  const T* get() const { return static_cast<const T*>(p_.get()); }

  Tag tag_ = Tag::Nil;
  union {
    bool b;
    int64_t i;
    double f;
  } s_{.i = 0};
  int64_t denom_ = 0;
  std::shared_ptr<const void> p_;
};

// The shortest decimal text of a float that reads back as the same number, never with an
// exponent, with ".0" added when it has no fractional part; NaN, inf and -inf.
void format_float(double f, std::string& out);

// A source form as an exchange value (span wrappers removed at every level). Nothing when the
// thread's stack runs low.
std::optional<Value> from_ast(const varneth::Value& form);

// A runtime value of `vm` read into an exchange value; leaves the machine unchanged. Nothing when
// the value is nested deeper than kMaxDepth, or when `poll` (run every so many items, if given)
// answered false.
std::optional<Value> from_vm(const vm::NativeContext& vm, vm::VMValue v, HostPoll poll = nullptr);
// The label of a runtime object without an exchange form ("closure", "variant(tag=7)", ...).
std::string opaque_label(const vm::HeapObject& obj);

}  // namespace varneth::embed::value
