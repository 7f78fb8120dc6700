// Shapes of native functions, host functions and host effect handlers.
#pragma once
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vm/error.h"
#include "vm/leaf.h"
#include "vm/value.h"

namespace varneth::vm {

class NativeContext;

// A table native: what it may touch of the machine (NativeContext) and the argument values (call order; owned by the caller, never
// kept) to a value or an error.
using NativeFunc = Result<VMValue> (*)(NativeContext& vm, std::span<const VMValue> args);

struct HeapObject;

// A table native's change in place: the change its call would make, made to `target` (the object
// its first argument names), which the caller holds alone. False when it does not apply (another
// kind of object, another count of arguments): the native is called instead. A native that has one
// makes a new object whenever its result is a map, set or vector other than its first argument. It
// stores no reference the collector traces but those among its other arguments (a canonical key
// stands for its argument), so a change given none of them adds none to `target`.
using InPlaceFunc = bool (*)(NativeContext& vm, HeapObject& target, std::span<const VMValue> args);

// Rows of the native table that compiled code or the machine names by number (the table's order is
// fixed: a row never moves).
namespace native_row {
inline constexpr uint16_t kNth = 0;
inline constexpr uint16_t kFirst = 1;
inline constexpr uint16_t kRest = 2;
inline constexpr uint16_t kCons = 3;
inline constexpr uint16_t kCount = 5;
inline constexpr uint16_t kEmpty = 6;
inline constexpr uint16_t kGet = 8;
inline constexpr uint16_t kAssoc = 9;
inline constexpr uint16_t kContains = 13;
inline constexpr uint16_t kDeref = 15;
inline constexpr uint16_t kSwap = 17;
inline constexpr uint16_t kReduce = 65;
inline constexpr uint16_t kDrop = 67;
inline constexpr uint16_t kMod = 97;
inline constexpr uint16_t kSqrt = 105;
inline constexpr uint16_t kEven = 99;
inline constexpr uint16_t kOdd = 100;
inline constexpr uint16_t kQuot = 125;
}  // namespace native_row

// One row of the native table (the row number is the native's number).
struct NativeEntry {
  std::string_view name;
  std::string_view doc;  // empty for the internal rows
  NativeFunc func = nullptr;
  InPlaceFunc in_place = nullptr;
  // The native neither keeps its first argument nor gives it, or a part that could stand for the
  // whole, back (count, nth, get): a map, set or vector it reads stays as unseen by others as it
  // was (vm/held.h).
  bool borrows_first = false;
  // The fast case of the word a call of the native with two arguments compiles to (`+` and Add):
  // where it holds, its value is the native's on those arguments.
  LeafWord word = nullptr;
};

// A host function (numbered from the table's length on). Shared so that a call keeps it alive even
// if the host registers more functions while it runs.
using DynamicNativeFunc = std::shared_ptr<const std::function<Result<VMValue>(NativeContext& vm, std::span<const VMValue> args)>>;

// One the collector freed (in_use false) has no function: the number is given out again.
struct DynamicNative {
  std::string name;
  DynamicNativeFunc func;
  bool in_use = true;
};

// Answer of a host effect handler; both kinds act alike (the value is the perform's result).
struct HandlerAction {
  enum class Kind : uint8_t { Resume, Abort };
  Kind kind = Kind::Resume;
  VMValue value;
  static HandlerAction resume(VMValue v) { return {Kind::Resume, v}; }
  static HandlerAction abort(VMValue v) { return {Kind::Abort, v}; }
};

// A host effect handler: what it may touch of the machine, the operation name and the arguments.
using NativeHandler =
    std::shared_ptr<const std::function<Result<HandlerAction>(NativeContext& vm, InternId op_name, std::vector<VMValue> args)>>;

template <class F>
DynamicNativeFunc make_dynamic_native(F&& f) {
  return std::make_shared<const std::function<Result<VMValue>(NativeContext&, std::span<const VMValue>)>>(std::forward<F>(f));
}
template <class F>
NativeHandler make_native_handler(F&& f) {
  return std::make_shared<const std::function<Result<HandlerAction>(NativeContext&, InternId, std::vector<VMValue>)>>(
      std::forward<F>(f));
}

}  // namespace varneth::vm
