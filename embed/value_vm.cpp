// Exchange values into and out of a machine's runtime values.
#include "platform/stack_guard.h"
#include "vm/native_context.h"
#include "embed/value.h"

namespace varneth::embed::value {

using vm::VMValue;

namespace {

// Reads runtime values of one machine, polling the host as it goes.
class Reader {
 public:
  // With a null poll, ItemPoll::refill answers true, so the conversion is never stopped by the
  // host.
  Reader(const vm::NativeContext& m, HostPoll poll) : m_(m), poll_(poll) {}
  std::optional<Value> read(VMValue v, size_t depth);

 private:
  std::optional<Items> read_items(const vm::PersistentVector& items, size_t depth);
  std::optional<Value> read_heap(const vm::HeapObject& obj, size_t depth);
  const vm::NativeContext& m_;
  ItemPoll poll_;
};

// The first item that fails makes the whole vector fail; read counts each item against the poll.
std::optional<Items> Reader::read_items(const vm::PersistentVector& items, size_t depth) {
  Items::Builder b;
  b.reserve(items.size());
  for (VMValue item : items) {
    auto c = read(item, depth);
    if (!c) return std::nullopt;
    b.push_back(std::move(*c));
  }
  return b.finish();
}

std::optional<Value> Reader::read_heap(const vm::HeapObject& obj, size_t depth) {
  // Strings and regexes are leaves. Seq, Set and Map fall through to the container code below, and
  // every other kind becomes an Opaque label.
  switch (obj.kind()) {
    case vm::HeapKind::String: return Value::string(obj.as_string()->view());
    case vm::HeapKind::Seq:
    case vm::HeapKind::Set:
    case vm::HeapKind::Map: break;
    case vm::HeapKind::Regex: return Value::regex(obj.as<vm::RegexObj>()->regex);
    default: return Value::opaque(opaque_label(obj));
  }
  // Depth grows only at containers, so leaves never count toward the limit. Starting from read(v,
  // 0), the outermost container is depth 1. Nesting kMaxDepth containers deep is accepted, and one
  // more level returns nullopt.
  if (++depth > kMaxDepth || stack_nearly_exhausted()) return std::nullopt;
  const vm::SeqData* seq = obj.as_seq();
  const vm::PersistentSet* set = obj.as_set();
  const vm::PersistentMap* map = obj.as_map();
  if (seq) {
    auto items = read_items(seq->data, depth);
    if (!items) return std::nullopt;
    return seq->kind == vm::SeqKind::List ? Value::list(std::move(*items)) : Value::vector(std::move(*items));
  }
  // If the object is neither a seq nor a set, it is read as a map.
  if (set) {
    Set::Builder b;
    for (VMValue member : *set) {
      auto c = read(member, depth);
      if (!c) return std::nullopt;
      b.insert(std::move(*c));
    }
    return Value::set(b.finish());
  }
  Map::Builder b;
  for (const auto& [k, val] : *map) {
    // A key that fails stops the read before its value is converted.
    auto ck = read(k, depth);
    if (!ck) return std::nullopt;
    auto cv = read(val, depth);
    if (!cv) return std::nullopt;
    b.insert(std::move(*ck), std::move(*cv));
  }
  return Value::map(b.finish());
}

std::optional<Value> Reader::read(VMValue v, size_t depth) {
  const vm::NativeContext& m = m_;
  // Every value counts against the poll, leaves and container items alike. The host is asked once
  // per 4096 values, and a false answer ends the whole conversion with nullopt.
  if (!poll_.item()) return std::nullopt;
  switch (v.kind()) {
    case vm::ValueKind::Nil: return Value();
    case vm::ValueKind::Bool: return Value::boolean(v.bool_val());
    case vm::ValueKind::Int: return Value::integer(v.int_val());
    case vm::ValueKind::Float: return Value::floating(v.float_val());
    case vm::ValueKind::Ratio: return Value::ratio(v.ratio_numer(), v.ratio_denom());
    // Symbols and keywords hold only an intern id, which is resolved to text through the machine's
    // table.
    case vm::ValueKind::Symbol: return Value::symbol(m.resolve(v.intern_id()));
    case vm::ValueKind::Keyword: return Value::keyword(m.resolve(v.intern_id()));
    case vm::ValueKind::NativeFn: return Value::opaque("native-fn");
    case vm::ValueKind::HeapRef: {
      const vm::HeapObject* obj = m.object_of(v.heap_key());
      // A heap key with no live object behind it reads as nil.
      if (!obj) return Value();
      return read_heap(*obj, depth);
    }
  }
  return Value();
}

}  // namespace

std::string opaque_label(const vm::HeapObject& obj) {
  switch (obj.kind()) {
    case vm::HeapKind::Closure:
    case vm::HeapKind::ClosureTemplate: return "closure";
    case vm::HeapKind::Continuation: return "continuation";
    case vm::HeapKind::Atom: return "atom";
    case vm::HeapKind::Optic: return "optic";
    case vm::HeapKind::KeyBox: return "keybox";
    case vm::HeapKind::Effect: return "effect";
    // Variants carry their numeric tag in the label, for example "variant(tag=7)".
    case vm::HeapKind::Variant: return "variant(tag=" + std::to_string(obj.as_variant()->tag) + ")";
    default: return "object";  // kinds with an exchange form never get here
  }
}

// Each call builds a fresh Reader, so the poll countdown starts anew for every conversion.
std::optional<Value> from_vm(const vm::NativeContext& m, VMValue v, HostPoll poll) { return Reader(m, poll).read(v, 0); }

}  // namespace varneth::embed::value
