// The payload of an Optic heap object. What each kind does when viewed or updated belongs to the
// optics (natives); the machine stores, traces and merges these records.
#pragma once
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "vm/value.h"

namespace varneth::vm {

enum class CompareOp : uint8_t { Gt = 0, Lt = 1, Gte = 2, Lte = 3, Eq = 4, Neq = 5 };

namespace optic {
struct Key {
  HeapKey box;  // KeyBox holding the key
};
struct Index {
  int64_t index = 0;
};
struct Slice {
  std::optional<int64_t> from;
  std::optional<int64_t> to;
};
struct Each {};
struct Vals {};
struct Keys {};
struct Deep {};
struct Some {};
struct Compose {
  std::vector<HeapKey> parts;  // Optic objects, outermost first
};
struct Filtered {
  HeapKey target;  // KeyBox or function object
};
struct When {
  HeapKey target;  // KeyBox or function object
};
struct First {
  HeapKey inner;  // Optic object
};
struct Custom {
  HeapKey get;
  HeapKey set;
};
struct FalsyKey {
  HeapKey box;
};
struct Compare {
  HeapKey key;  // KeyBox
  CompareOp op = CompareOp::Eq;
  VMValue value;
};
}  // namespace optic

// Variants in their fixed order (index() is the variant number).
using OpticKind = std::variant<optic::Key, optic::Index, optic::Slice, optic::Each, optic::Vals, optic::Keys,
                               optic::Deep, optic::Some, optic::Compose, optic::Filtered, optic::When, optic::First,
                               optic::Custom, optic::FalsyKey, optic::Compare>;

// Calls f(key) for every heap key the optic holds (Compare's value too when it is a HeapRef).
template <class F>
void for_each_optic_key(const OpticKind& k, F&& f) {
  std::visit(
      [&](const auto& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, optic::Key> || std::is_same_v<T, optic::FalsyKey>) f(o.box);
        else if constexpr (std::is_same_v<T, optic::Compose>) for (HeapKey p : o.parts) f(p);
        else if constexpr (std::is_same_v<T, optic::Filtered> || std::is_same_v<T, optic::When>) f(o.target);
        else if constexpr (std::is_same_v<T, optic::First>) f(o.inner);
        else if constexpr (std::is_same_v<T, optic::Custom>) { f(o.get); f(o.set); }
        else if constexpr (std::is_same_v<T, optic::Compare>) {
          f(o.key);
          if (o.value.is_heap_ref()) f(o.value.heap_key());
        }
      },
      k);
}

// The same walk with write access (unit merging rewrites the keys).
template <class F>
void for_each_optic_key_mut(OpticKind& k, F&& f) {
  std::visit(
      [&](auto& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, optic::Key> || std::is_same_v<T, optic::FalsyKey>) f(o.box);
        else if constexpr (std::is_same_v<T, optic::Compose>) for (HeapKey& p : o.parts) f(p);
        else if constexpr (std::is_same_v<T, optic::Filtered> || std::is_same_v<T, optic::When>) f(o.target);
        else if constexpr (std::is_same_v<T, optic::First>) f(o.inner);
        else if constexpr (std::is_same_v<T, optic::Custom>) { f(o.get); f(o.set); }
        else if constexpr (std::is_same_v<T, optic::Compare>) {
          f(o.key);
          if (o.value.is_heap_ref()) {
            HeapKey k2 = o.value.heap_key();
            f(k2);
            o.value = VMValue::heap_ref(k2);
          }
        }
      },
      k);
}

}  // namespace varneth::vm
