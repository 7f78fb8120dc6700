// Runtime values of the machine.
//
// A VMValue is 16 bytes: one 64-bit payload word and one meta word. The meta word holds a kind tag
// with its high bit set, or, for a Ratio, the ratio's positive denominator (high bit clear). So an
// Int is {value, kTagInt}, a Ratio is {numerator, denominator}, a HeapRef is {version<<32 | slot,
// kTagHeapRef}. Values are copied freely; copying a HeapRef shares the object.
#pragma once
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "platform/siphash.h"
#include "platform/slotmap.h"

namespace varneth::vm {

// Key of a text in the machine's interner (ids from 1).
using InternId = uint32_t;
// Generational key of a heap object: slot index and a version that is never 0.
using HeapKey = platform::SlotKey;
// Index of a data type in the type registry.
using TypeId = uint16_t;
// Identity of an effect. Built-in effects use fixed ids, language effects count from 1.
using EffectId = uint64_t;

inline constexpr EffectId kExnEffectId = 0xFFFF0001ULL;
inline constexpr EffectId kConsoleEffectId = 0xFFFF0002ULL;
inline constexpr EffectId kRandomEffectId = 0xFFFF0004ULL;

// The nine kinds in their fixed order (the number is what hashing feeds first).
enum class ValueKind : uint8_t { Nil = 0, Bool, Int, Float, Ratio, Symbol, Keyword, HeapRef, NativeFn };

inline uint64_t heap_key_word(HeapKey k) { return (uint64_t{k.version} << 32) | k.slot; }
inline HeapKey heap_key_from_word(uint64_t w) {
  return HeapKey{static_cast<uint32_t>(w), static_cast<uint32_t>(w >> 32)};
}

struct HeapKeyHash {
  size_t operator()(HeapKey k) const { return static_cast<size_t>(platform::fast_hash_u64(heap_key_word(k))); }
};
struct FastIdHash {
  size_t operator()(uint64_t x) const { return static_cast<size_t>(platform::fast_hash_u64(x)); }
};

class VMValue {
 public:
  static constexpr uint64_t kTagBit = 0x8000000000000000ULL;
  static constexpr uint64_t tag_of(ValueKind k) { return kTagBit | static_cast<uint64_t>(k); }

  constexpr VMValue() : payload_(0), meta_(tag_of(ValueKind::Nil)) {}

  static constexpr VMValue nil() { return VMValue(); }
  static constexpr VMValue boolean(bool b) { return VMValue(b ? 1 : 0, tag_of(ValueKind::Bool)); }
  static constexpr VMValue integer(int64_t i) { return VMValue(static_cast<uint64_t>(i), tag_of(ValueKind::Int)); }
  static VMValue from_float(double d) { return VMValue(std::bit_cast<uint64_t>(d), tag_of(ValueKind::Float)); }
  // A ratio exactly as given; `denom` must be positive. Arithmetic builds normalised ratios through
  // VM::ratio_from_i128.
  static constexpr VMValue ratio(int64_t numer, int64_t denom) {
    return VMValue(static_cast<uint64_t>(numer), static_cast<uint64_t>(denom));
  }
  static constexpr VMValue symbol(InternId id) { return VMValue(id, tag_of(ValueKind::Symbol)); }
  static constexpr VMValue keyword(InternId id) { return VMValue(id, tag_of(ValueKind::Keyword)); }
  static VMValue heap_ref(HeapKey key) { return VMValue(heap_key_word(key), tag_of(ValueKind::HeapRef)); }
  static constexpr VMValue native_fn(uint16_t index) { return VMValue(index, tag_of(ValueKind::NativeFn)); }

  ValueKind kind() const { return (meta_ & kTagBit) ? static_cast<ValueKind>(meta_ & 0xFF) : ValueKind::Ratio; }
  bool is_nil() const { return meta_ == tag_of(ValueKind::Nil); }
  bool is_bool() const { return meta_ == tag_of(ValueKind::Bool); }
  bool is_int() const { return meta_ == tag_of(ValueKind::Int); }
  bool is_float() const { return meta_ == tag_of(ValueKind::Float); }
  bool is_ratio() const { return (meta_ & kTagBit) == 0; }
  bool is_symbol() const { return meta_ == tag_of(ValueKind::Symbol); }
  bool is_keyword() const { return meta_ == tag_of(ValueKind::Keyword); }
  bool is_heap_ref() const { return meta_ == tag_of(ValueKind::HeapRef); }
  bool is_native_fn() const { return meta_ == tag_of(ValueKind::NativeFn); }
  bool is_number() const { return is_int() || is_float() || is_ratio(); }
  // Whether a full collection must see the value: a heap object, or a native function (the number
  // of a host function that no value names is given out again).
  bool is_traced() const { return is_heap_ref() || is_native_fn(); }

  // Only nil and false are falsy.
  bool is_falsy() const { return is_nil() || (is_bool() && payload_ == 0); }
  bool is_truthy() const { return !is_falsy(); }

  // Unchecked payload readers: call only for the matching kind.
  bool bool_val() const { return payload_ != 0; }
  int64_t int_val() const { return static_cast<int64_t>(payload_); }
  double float_val() const { return std::bit_cast<double>(payload_); }
  int64_t ratio_numer() const { return static_cast<int64_t>(payload_); }
  int64_t ratio_denom() const { return static_cast<int64_t>(meta_); }
  InternId intern_id() const { return static_cast<InternId>(payload_); }  // Symbol or Keyword
  HeapKey heap_key() const { return heap_key_from_word(payload_); }
  uint16_t native_index() const { return static_cast<uint16_t>(payload_); }

  // Checked readers.
  std::optional<int64_t> as_int() const { return is_int() ? std::optional<int64_t>(int_val()) : std::nullopt; }
  // Int to nearest double, Float itself, Ratio as numerator / denominator (each as double).
  std::optional<double> as_float() const {
    if (is_float()) return float_val();
    if (is_int()) return static_cast<double>(int_val());
    if (is_ratio()) return static_cast<double>(ratio_numer()) / static_cast<double>(ratio_denom());
    return std::nullopt;
  }

  // Key equality of runtime maps and sets: same kind, same payload; Float by IEEE equality (NaN is
  // unequal to itself, 0.0 equals -0.0); HeapRef by key. Int 1, Float 1.0 and Ratio 1/1 differ.
  // The language's `=` is VM::values_equal.
  bool operator==(const VMValue& o) const {
    if (meta_ != o.meta_) return false;
    if (is_float()) return float_val() == o.float_val();
    return payload_ == o.payload_;
  }

  // The same value: both words equal (a float's bits, a heap reference's key). A container rebuilt
  // with each part the same as the one it replaces is the container itself.
  bool same_as(const VMValue& o) const { return meta_ == o.meta_ && payload_ == o.payload_; }

  // Hash consistent with operator== under a map's keys. A value of one word (every kind but Ratio)
  // hashes through platform::keyed_word_hash of its payload spread by its kind, a few instructions
  // with nothing looked up: two values of one kind never share a hash, and values of different kinds
  // only one per kind. Float -0.0 hashes as 0.0 (the two are one key). A ratio's two words go
  // through SipHash-1-3.
  uint64_t key_hash(const platform::HashKeys& keys) const {
    if (is_ratio()) return ratio_key_hash(keys);
    const uint64_t word = is_float() && (payload_ << 1) == 0 ? 0 : payload_;
    return platform::keyed_word_hash(word ^ (meta_ * 0x9E3779B97F4A7C15ULL), keys);
  }
  // A small map's tag of the value (seven bits, see platform/pmap.h), consistent with operator== under
  // the map's keys: one keyed multiply of the word key_hash starts from (a ratio: its hash's top bits).
  uint64_t key_tag(const platform::HashKeys& keys) const {
    if (is_ratio()) return ratio_key_hash(keys) >> 57;
    const uint64_t word = is_float() && (payload_ << 1) == 0 ? 0 : payload_;
    return ((word ^ (meta_ * 0x9E3779B97F4A7C15ULL) ^ keys.k0) * (keys.k1 | 1)) >> 57;
  }

  // Debug text ("nil", "42", "1/2", "sym(Id(3))", ":Id(4)", "heap(HeapKey(3v1))", "native(5)").
  std::string debug_text() const;

  // A copy read as two 64-bit words. A value just built from its two words was written as two
  // 64-bit stores, and reading it back in one 128-bit load would wait until both stores retire;
  // the machine's value stack copies through this.
  static VMValue copy_of(const VMValue& v) {
    uint64_t p = v.payload_;
    __asm__("" : "+r"(p));
    return VMValue(p, v.meta_);
  }

  // Raw words, for code that must store or compare values bit for bit.
  uint64_t raw_payload() const { return payload_; }
  uint64_t raw_meta() const { return meta_; }

  // Traits for platform::PMap / PSet keyed by runtime values.
  struct KeyTraits {
    static uint64_t hash(const VMValue& v, const platform::HashKeys& keys) { return v.key_hash(keys); }
    static uint64_t flat_tag(const VMValue& v, const platform::HashKeys& keys) { return v.key_tag(keys); }
    static bool equal(const VMValue& a, const VMValue& b) { return a == b; }
    // The collector's scan of a map or set has nothing to see in a value it does not trace.
    static bool scan_free(const VMValue& v) { return !v.is_traced(); }
    // A map or set knows which kinds of keys it may hold (search by `=` skips the others).
    static uint32_t mark(const VMValue& v) { return kind_bit(v.kind()); }
  };
  static constexpr uint32_t kind_bit(ValueKind k) { return 1u << static_cast<unsigned>(k); }

 private:
  constexpr VMValue(uint64_t payload, uint64_t meta) : payload_(payload), meta_(meta) {}
  uint64_t ratio_key_hash(const platform::HashKeys& keys) const;
  uint64_t payload_;
  uint64_t meta_;
};

static_assert(sizeof(VMValue) == 16);

// Debug text of a float: shortest round-trip digits, never exponent form, no fraction part for
// integral values ("1", "-0", "0.5", "100000000000000000000"), "NaN", "inf", "-inf".
std::string float_debug_text(double d);
// "HeapKey(3v1)".
std::string heap_key_debug_text(HeapKey k);
// "Id(7)".
std::string intern_id_debug_text(InternId id);

}  // namespace varneth::vm
