// Heap objects and the heap that owns them.
//
// Objects never move: the slot map keeps each cell in place until it is freed. Keys are generational,
// so a key of a freed object is stale and never finds another object. Strings, sequences, sets, maps and
// data-variant instances can be interned by content (an unkeyed content hash), so equal contents
// share one object; that is what makes map keys and set members compare by content.
#pragma once
#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "platform/node_pool.h"
#include "platform/pmap.h"
#include "platform/pvector.h"
#include "platform/shared_string.h"
#include "platform/slotmap.h"
#include "platform/small_list.h"
#include "platform/regex.h"
#include "vm/fixed_values.h"
#include "vm/frame.h"
#include "vm/intern_table.h"
#include "vm/optic.h"
#include "vm/prototype.h"
#include "vm/value.h"

namespace varneth::vm {

using PersistentVector = platform::PVector<VMValue>;
using PersistentMap = platform::PMap<VMValue, VMValue, VMValue::KeyTraits>;
using PersistentSet = platform::PSet<VMValue, VMValue::KeyTraits>;

enum class SeqKind : uint8_t { List = 0, Vector = 1 };

// Lists and vectors share one representation.
struct SeqData {
  PersistentVector data;
  SeqKind kind = SeqKind::List;

  SeqData() = default;
  SeqData(PersistentVector d, SeqKind k) : data(std::move(d)), kind(k) {}
};

// assoc's change in place of the items of a vector its caller holds alone: `pairs` of an index and
// a value. When every index is an integer inside the vector, the items are set in order and `refs`
// tells whether a value set is one the collector traces; otherwise false, nothing changed.
inline bool set_items(PersistentVector& items, std::span<const VMValue> pairs, bool& refs) {
  if (pairs.empty() || pairs.size() % 2 != 0) return false;
  for (size_t i = 0; i < pairs.size(); i += 2)
    if (!pairs[i].is_int() || static_cast<uint64_t>(pairs[i].int_val()) >= items.size()) return false;
  for (size_t i = 0; i < pairs.size(); i += 2) {
    items.assign(static_cast<size_t>(pairs[i].int_val()), pairs[i + 1]);
    refs |= pairs[i + 1].is_traced();
  }
  return true;
}

// The language's mutable cell.
struct AtomCell {
  VMValue value;
};

struct Closure {
  static constexpr uint16_t kNoFastArity = 0xFFFF;
  static constexpr uint16_t kByCount = 0xFFFE;
  ClauseList clauses;              // shared with the template and other closures
  [[no_unique_address]] FixedValues upvalues;  // captured values, in capture order (the fields below sit in its padding)
  // A closure of one clause that binds exactly `fast_arity` arguments to its first slots, without
  // patterns or guard, runs prototype `fast_proto`. kByCount: a closure of several clauses, some
  // argument counts of which enter a clause directly (ClauseList::entry); kNoFastArity: every call
  // chooses through the clauses. `fast_proto` is out of range but for a closure of one clause.
  uint16_t fast_arity = kNoFastArity;
  uint32_t fast_proto = UINT32_MAX;

  Closure() = default;
  Closure(ClauseList c, FixedValues up) : clauses(std::move(c)), upvalues(std::move(up)) {}
};

// A one-shot continuation. It stays live while the clause it was given to runs; calling it takes
// that clause's frames off the stacks (a Waiting entry of the handler) so the suspended computation
// goes on; when the with-handler body ends, the clause is put back with the body's value. It holds
// no references.
struct Continuation {
  bool resumed = false;      // called once, or its clause has ended
  // The installed handler under which the lookup found the clause's handler (a hint, checked
  // against the serial: kept current when the clause's frames move with another clause).
  uint32_t handler_idx = 0;
  uint64_t handler_serial = 0;  // the handler whose clause received it (it may wait inside another clause)
  // Resumed on top of a native's callback: the copy of the computation runs there and its handler's
  // form returns its value to that call of k.
  bool on_top = false;
};

struct KeyBox {
  VMValue value;
};

// A compiled regular expression (keeps its pattern text).
struct RegexObj {
  std::shared_ptr<const Regex> regex;
};

struct Effect {
  EffectId id = 0;
  std::optional<InternId> name;                          // set when first bound to a global
  std::vector<std::pair<InternId, uint8_t>> ops;         // (operation name, arity), definition order
};

// An instance of a data variant: tag = (type id << 8) | variant index.
struct VariantInstance {
  uint32_t tag = 0;
  FixedValues fields;

  VariantInstance() = default;
  VariantInstance(uint32_t t, FixedValues f) : tag(t), fields(std::move(f)) {}
  static uint32_t tag_of(TypeId type, uint8_t variant_idx) { return (uint32_t{type} << 8) | variant_idx; }
  static VariantInstance make(TypeId type, uint8_t variant_idx, FixedValues fields) {
    return VariantInstance(tag_of(type, variant_idx), std::move(fields));
  }
  TypeId type_id() const { return static_cast<TypeId>(tag >> 8); }
  uint8_t variant_index() const { return static_cast<uint8_t>(tag); }
};

// Kinds in declaration order (the variant index of HeapObject::data).
enum class HeapKind : uint8_t {
  String = 0,
  Seq,
  Set,
  Map,
  Closure,
  ClosureTemplate,
  Continuation,
  Atom,
  Optic,
  KeyBox,
  Regex,
  Effect,
  Variant,
};

struct HeapObject {
  using Data = std::variant<platform::SharedString, SeqData, PersistentSet, PersistentMap, Closure, ClosureTemplate,
                            Continuation, AtomCell, OpticKind, KeyBox, RegexObj, Effect, VariantInstance>;
  // Tail padding after the variant's index is left to the cell (see GcCell).
  [[no_unique_address]] Data data;

  HeapObject(Data d) : data(std::move(d)) {}
  template <class T, class... A>
  explicit HeapObject(std::in_place_type_t<T> t, A&&... a) : data(t, std::forward<A>(a)...) {}
  HeapKind kind() const { return static_cast<HeapKind>(data.index()); }

  // Typed access: null when the object is of another kind.
  template <class T>
  T* as() { return std::get_if<T>(&data); }
  template <class T>
  const T* as() const { return std::get_if<T>(&data); }
  const platform::SharedString* as_string() const { return as<platform::SharedString>(); }
  const SeqData* as_seq() const { return as<SeqData>(); }
  const PersistentSet* as_set() const { return as<PersistentSet>(); }
  const PersistentMap* as_map() const { return as<PersistentMap>(); }
  const VariantInstance* as_variant() const { return as<VariantInstance>(); }
};

// One heap slot. Its flags sit in the padding after the object's kind, so a cell is the object
// plus the hash.
struct GcCell {
  [[no_unique_address]] HeapObject obj;

  GcCell(std::optional<uint64_t> hash, HeapObject o) : obj(std::move(o)) {
    if (hash) set_content_hash(*hash);
  }
  // An object of kind T built in place from `a`.
  template <class T, class... A>
  GcCell(std::optional<uint64_t> hash, std::in_place_type_t<T> t, A&&... a) : obj(t, std::forward<A>(a)...) {
    if (hash) set_content_hash(*hash);
  }

  // Present once computed for interning (never on unhashable ones).
  std::optional<uint64_t> content_hash() const {
    return (flags_ & kHashed) ? std::optional<uint64_t>(hash_) : std::nullopt;
  }
  void set_content_hash(uint64_t h) {
    hash_ = h;
    flags_ |= kHashed;
  }
  // Filed in the intern tables: the one object of its content.
  bool canonical() const { return (flags_ & kCanonical) != 0; }
  void set_canonical(bool on) { flags_ = on ? (flags_ | kCanonical) : (flags_ & ~kCanonical); }
  // Held alone by one local slot or fold, which may change the object in place (see
  // Prototype::owned_words, VM::hold_alone); cleared once the value is shared.
  bool owned() const { return (flags_ & kOwned) != 0; }
  void set_owned(bool on) { flags_ = on ? (flags_ | kOwned) : (flags_ & ~kOwned); }
  // After a change in place: the content hash, if any, no longer holds.
  void forget_content_hash() { flags_ &= ~kHashed; }
  // Listed among the objects changed since the last collection (Heap::remember).
  bool remembered() const { return (flags_ & kRemembered) != 0; }
  void set_remembered(bool on) { flags_ = on ? (flags_ | kRemembered) : (flags_ & ~kRemembered); }

 private:
  static constexpr uint8_t kHashed = 1, kCanonical = 2, kOwned = 4, kRemembered = 8;
  uint8_t flags_ = 0;
  uint64_t hash_ = 0;
};
static_assert(sizeof(GcCell) == sizeof(HeapObject) + 8, "the cell's flags belong in the object's tail padding");

class WalkPoll;
// One bit for each 16-bit number (a data type's id, a native function's number).
class NumberBits {
 public:
  static constexpr size_t kCount = 65536;
  void set(uint16_t n) { words_[n >> 6] |= uint64_t{1} << (n & 63); }
  bool test(size_t n) const { return n < kCount && ((words_[n >> 6] >> (n & 63)) & 1); }

 private:
  std::array<uint64_t, kCount / 64> words_{};
};

// What a full marking finds besides objects: the prototypes that the objects it marks name (clause
// lists, captured frames and handlers), the data types of the instances among them and the native
// functions that their values name. The prototypes, types and host functions it does not find are
// freed.
struct FullMarks {
  std::vector<uint32_t> protos;
  NumberBits types, natives;
  void note(const VMValue& v) {
    if (v.is_native_fn()) natives.set(v.native_index());
  }
};

class Heap {
 public:
  // Collection is paced by work, counted in bytes (roughly): allocating charges a cell, the nodes
  // persistent structures allocate and the blocks strings allocate; a collection walks each live cell and the
  // items of each live collection. A collection starts once the allocation since the last one
  // reaches the work that one did (kYoungGrowth times it after a young one; and at least a floor),
  // so collecting costs at most a constant share of allocating, however large the live collections
  // are.
  //
  // Collections are generational. An object is young until it survived two young collections (one
  // if it refers to nothing, or one full one), old after that; marks stay on the old between
  // collections (SlotMap::sweep_young).
  // A young collection marks from the roots without clearing the marks, so it walks only young
  // objects, the parts of maps and sets that may hold young ones (see PMap::scan_clean), and the
  // old objects changed lately (`remember`: atoms, closures, updates in place, continuations); its
  // sweep frees the unmarked, which are all young. Values never change once made, so an old object
  // refers to a young one only through those. A young object must survive twice: the versions of a
  // map being built in a loop live until the next step, and one promoted at once would hold its
  // replaced nodes until a full collection. A full collection clears the marks first and walks
  // everything; it runs once the young collections since the last one walked kFullGrowth times as
  // much as it did, or once kFullEvery times that much was allocated and old objects may have died
  // in numbers since (old objects that died wait for it), or at the latest once kFullEveryQuiet
  // times that much was allocated.
  static constexpr size_t kMinGcThreshold = 256 * 1024;
  static constexpr size_t kInitialGcThreshold = kMinGcThreshold;
  // What one cell counts for, allocated or walked.
  static constexpr size_t kCellWork = 64;
  // Sweeps that free at least this many interned objects (and at least one per 64 slots of the
  // intern tables) take them out of the tables by a pass over each table.
  static constexpr size_t kBulkTableErase = 1024;
  // With a floor of 0 (stress testing) every allocation point collects while the live heap's work
  // (counting every item of its collections, walked or not) is at most kStressFullHeap; over a
  // larger heap a collection comes once 1/kStressShare of it is allocated, so code that grows large
  // data still finishes, collecting kStressShare times as often as usual instead of walking the
  // whole heap at every allocation point.
  static constexpr size_t kStressFullHeap = 1 << 20;
  static constexpr size_t kStressShare = 8;
  // Under stress testing, every this many collections one is full.
  static constexpr size_t kStressFullEvery = 8;
  // Old objects that died are found by full collections only: one comes once this many times the
  // work of the last one was allocated if since then a global that named an old object names
  // another, an old object changed (`remember`), or the heap grew kHeldGrowth times the bytes it
  // held after the last full one (old versions of a structure replaced on the stack hold their
  // nodes); otherwise once kFullEveryQuiet times. A program that keeps its large data unchanged
  // then walks it far less often, and one that drops its data still gives it back soon.
  static constexpr size_t kFullEvery = 4;
  static constexpr size_t kFullEveryQuiet = 16;
  static constexpr size_t kHeldGrowth = 2;
  // A full collection walks every live object, the long-lived ones too: the young collections
  // between two promote this many times the work of the last one (old garbage waits meanwhile).
  static constexpr size_t kFullGrowth = 2;
  // Programs that keep much of what they make (a structure rebuilt pass by pass) make young
  // collections walk about what was allocated since the last: waiting for twice that halves the
  // share of the work, for twice the room the young take.
  static constexpr size_t kYoungGrowth = 2;

  Heap() = default;
  Heap(Heap&&) = default;
  Heap& operator=(Heap&&) = default;
  Heap(const Heap&) = delete;
  Heap& operator=(const Heap&) = delete;

  // ---- Store ----

  // Objects of these kinds never refer to other objects or prototypes: their cells are tagged, and
  // marking them does not read them.
  template <class T>
  static constexpr bool holds_no_refs() {
    return std::is_same_v<T, platform::SharedString> || std::is_same_v<T, RegexObj> || std::is_same_v<T, Effect> ||
           std::is_same_v<T, Continuation>;
  }
  static bool holds_no_refs(HeapKind kind);

  // A new object of kind T built in its cell from `a` (never moved), without collecting, not
  // interned. Every make of a value goes through here.
  template <class T, class... A>
  HeapKey emplace_no_gc(A&&... a) {
    return make_cell<T>(std::nullopt, std::forward<A>(a)...);
  }
  // The same for an object already built (moved into its cell).
  HeapKey alloc_no_gc(HeapObject obj);

  // The live object, or null for a stale or out-of-range key.
  HeapObject* get(HeapKey key) {
    GcCell* c = cell(key);
    return c ? &c->obj : nullptr;
  }
  const HeapObject* get(HeapKey key) const {
    const GcCell* c = cell(key);
    return c ? &c->obj : nullptr;
  }
  GcCell* cell(HeapKey key) { return objects_.get(key); }
  const GcCell* cell(HeapKey key) const { return objects_.get(key); }
  bool contains(HeapKey key) const { return cell(key) != nullptr; }
  // Starts fetching the cell of `key` into the cache, for a lookup soon after.
  [[gnu::always_inline]] void prefetch(HeapKey key) const { objects_.prefetch(key); }
  // Reading one heap value waits on memory twice: for its cell, then for what the cell points at.
  // Code that reads many values in a row fetches both ahead (see ReadAhead): first the cell of a
  // value, then, once that has arrived, what it points at (prefetch_contents).
  [[gnu::always_inline]] void prefetch_cell(const VMValue& v) const {
    if (v.is_heap_ref()) prefetch(v.heap_key());
  }
  // Reads the cell of `v` (fetched a while ago) and starts fetching the first lines of what a read
  // of it needs next: a map's root node, a vector's first node and tail, a string's text outside
  // the cell. Nothing for other values.
  void prefetch_contents(const VMValue& v) const {
    if (!v.is_heap_ref()) return;
    const GcCell* c = cell(v.heap_key());
    if (!c) return;
    const HeapObject::Data& d = c->obj.data;
    switch (c->obj.kind()) {
      case HeapKind::Map: std::get_if<PersistentMap>(&d)->prefetch(); break;
      case HeapKind::Seq: std::get_if<SeqData>(&d)->data.prefetch(); break;
      case HeapKind::String: std::get_if<platform::SharedString>(&d)->prefetch(); break;
      default: break;
    }
  }
  // Typed lookup: null when stale or of another kind.
  template <class T>
  const T* get_as(HeapKey key) const {
    const HeapObject* o = get(key);
    return o ? o->as<T>() : nullptr;
  }
  template <class T>
  T* get_as_mut(HeapKey key) {
    HeapObject* o = get(key);
    return o ? o->as<T>() : nullptr;
  }

  // Number of live objects.
  size_t size() const { return objects_.size(); }
  // Slots made for cells, free or not (the pages the cells occupy).
  size_t slots_made() const { return objects_.capacity(); }
  // Number of objects filed in the intern tables.
  size_t interned() const {
    size_t n = 0;
    for_each_table([&](const auto& t) { n += t.size(); });
    return n;
  }
  // Calls f(key, cell) for every live object in slot order.
  template <class F>
  void for_each(F&& f) {
    objects_.for_each([&](HeapKey k, GcCell& c) { f(k, c); });
  }
  template <class F>
  void for_each(F&& f) const {
    objects_.for_each([&](HeapKey k, const GcCell& c) { f(k, c); });
  }

  // ---- Collection hold-off and threshold ----

  bool needs_gc() const { return gc_inhibit_depth_ == 0 && gc_debt_ >= gc_threshold_; }
  // Whether the collection that is due must be a full one.
  bool full_collection_due() const {
    const Generations* g = gen_.get();
    if (!g || g->full_due) return true;
    // Under stress testing most collections are young ones, so objects live through every age
    // between full collections.
    if (min_gc_threshold_ == 0) return collections_ % kStressFullEvery == 0;
    if (g->promoted / kFullGrowth >= g->full_threshold) return true;
    if (g->allocated / kFullEvery < g->full_threshold) return false;
    return g->old_dropped || g->bytes_after_young / kHeldGrowth >= g->bytes_after_full ||
           g->allocated / kFullEveryQuiet >= g->full_threshold;
  }
  // Globals are roots old objects die from: a full collection notes the objects they name, and a
  // young one whether any of those is named no more (full_collection_due).
  void note_old_globals(std::span<const VMValue> globals);
  void compare_old_globals(std::span<const VMValue> globals);
  // Whether young collections check the collector's invariants (verify) before and after marking:
  // never, every one, or sampled: once the work allocated since the last check reaches the live
  // heap's, so checking costs about what allocating does (stress builds, where nearly every
  // allocation point collects). A lost value stays lost, so a check after it finds it.
  enum class Verify : uint8_t { Off, Sampled, Every };
  void set_verification(Verify v) { verify_ = v; }
  // Whether the young collection about to run checks (and then the next sampled check is counted
  // from it).
  bool take_verify_turn() {
    if (verify_ == Verify::Off) return false;
    verify_credit_ += gc_debt_;
    if (verify_ == Verify::Sampled && verify_credit_ < held_work_) return false;
    verify_credit_ = 0;
    return true;
  }
  // Write barrier: call after storing a value in the object `key` made earlier (an atom's value, a
  // closure's captured slot, a map, set or vector changed in place, the frames a continuation takes,
  // a continuation queued on a handler held in one), so the next two young
  // collections walk it (what it was given is old after them); a collection found to hold no
  // references is walked by every collection again.
  void remember(HeapKey key);
  // The collector's invariants, checked by walking everything reachable from `roots` (stress builds
  // and tests): no reachable key is stale, no tagged object refers to anything, and (with
  // `before_young`, as a young collection is about to mark) every reachable old object that refers
  // to a young one is walked by that collection (listed by the write barrier).
  // Nothing when they hold; else the first broken object, what it refers to and its path from a root.
  // Each key of `old_only` must be live and old (reachable objects a young collection does not
  // take as roots).
  std::optional<std::string> verify(const std::vector<HeapKey>& roots, bool before_young,
                                    std::span<const HeapKey> old_only = {}) const;
  void inhibit_gc() { ++gc_inhibit_depth_; }
  void allow_gc() {
    if (gc_inhibit_depth_ > 0) --gc_inhibit_depth_;
  }
  uint32_t gc_inhibit_depth() const { return gc_inhibit_depth_; }
  // A native that calls back lifts the hold its call raised while the callback runs (its working
  // values rooted meanwhile): returns how many levels it lifted (0 or 1) for restore_hold.
  uint32_t lift_hold() {
    if (gc_inhibit_depth_ == 0) return 0;
    --gc_inhibit_depth_;
    return 1;
  }
  void restore_hold(uint32_t lifted) { gc_inhibit_depth_ += lifted; }
  // ---- What the heap holds ----

  // The bytes of the live cells and of the nodes and string blocks this heap's objects hold (and
  // those freed only by the next sweep). Nodes are counted from this thread's figures: what the
  // thread allocates and frees counts for this heap while its counts are open on the thread
  // (CountsFor), from one mark to the next (settle_node_bytes).
  size_t bytes_held() {
    settle_node_bytes();
    return objects_.size() * sizeof(GcCell) + static_cast<size_t>(std::max<int64_t>(gen().node_net, 0));
  }
  // Counts what the thread allocated and freed since the last mark as this heap's.
  void settle_node_bytes() {
    Generations& ac = gen();
    const size_t a = platform::node_bytes_allocated(), f = platform::node_bytes_freed();
    ac.node_net += static_cast<int64_t>(a - ac.alloc_mark) - static_cast<int64_t>(f - ac.freed_mark);
    ac.alloc_mark = a;
    ac.freed_mark = f;
  }
  // What the thread does from now until the next settle_node_bytes is not this heap's: settles,
  // charges the pacing the bytes allocated so far, and marks the thread's figures.
  void begin_foreign_work() {
    settle_node_bytes();
    const size_t nodes = platform::node_bytes_allocated();
    gc_debt_ += nodes - node_bytes_seen_;
    node_bytes_seen_ = nodes;
  }
  // After foreign work (or when this heap's machine is entered again, perhaps on another thread):
  // the thread's figures from now on count for this heap.
  void end_foreign_work() {
    Generations& ac = gen();
    ac.alloc_mark = node_bytes_seen_ = platform::node_bytes_allocated();
    ac.freed_mark = platform::node_bytes_freed();
  }
  // The limit its machine keeps the heap under (0: none; VM::set_memory_limit), and what the machine
  // held after the last collection under it.
  size_t memory_limit() const { return gen_ ? gen_->limit : 0; }
  void set_memory_limit(size_t bytes) { gen().limit = bytes; }
  size_t live_at_collect() const { return gen_ ? gen_->live_at_collect : 0; }
  void set_live_at_collect(size_t bytes) { gen().live_at_collect = bytes; }

  // Work allocated since the last collection, and the amount that starts the next one.
  size_t gc_debt() const { return gc_debt_; }
  size_t gc_threshold() const { return gc_threshold_; }
  // The work of the last full collection: young collections walk kFullGrowth times it (since that
  // one) before the next one is full.
  size_t full_threshold() const { return gen_ ? gen_->full_threshold : kInitialGcThreshold; }
  void set_gc_threshold(size_t t) { gc_threshold_ = t; }
  // The work the last collection did, and how many collections ran.
  size_t live_work() const { return live_work_; }
  size_t collections() const { return collections_; }
  // The work of all collections so far.
  size_t total_work() const { return total_work_; }
  // The floor of the threshold after a sweep; 0 makes every allocation point collect (stress tests;
  // see kStressFullHeap).
  size_t min_gc_threshold() const { return min_gc_threshold_; }
  void set_min_gc_threshold(size_t t) { min_gc_threshold_ = gc_threshold_ = t; }
  // While one lives, in the collector-stress build, every allocation point collects (over a large
  // heap, every few); when it ends the floor is back and the next collection is due as after a
  // sweep. Nothing in other builds. A run of code holds one.
  class StressedRun {
   public:
#if VARNETH_GC_STRESS
    explicit StressedRun(Heap& heap) : heap_(heap), floor_(heap.min_gc_threshold()) { heap.set_min_gc_threshold(0); }
    ~StressedRun() {
      heap_.set_min_gc_threshold(floor_);
      heap_.set_gc_threshold(std::max(heap_.live_work(), floor_));
    }
#else
    explicit StressedRun(Heap&) {}
#endif
    StressedRun(const StressedRun&) = delete;
    StressedRun& operator=(const StressedRun&) = delete;

   private:
#if VARNETH_GC_STRESS
    Heap& heap_;
    size_t floor_;
#endif
  };

  // ---- Interning (never collects by itself) ----

  HeapKey intern_string(platform::SharedString text);
  HeapKey intern_string(std::string_view text);
  HeapKey intern_seq(SeqData seq);
  HeapKey intern_set(PersistentSet set);
  HeapKey intern_map(PersistentMap map);
  HeapKey intern_variant(VariantInstance v);
  // Interns a copy of any hashable object (string, seq, set, map, variant); an unhashable object
  // is inserted as a new plain object.
  HeapKey intern_object(HeapObject obj);

  // The canonical interned object with the same content as the live object `key`, when the intern
  // tables know one (possibly `key` itself); nothing when `key` is stale or unhashable.
  std::optional<HeapKey> find_canonical(HeapKey key) const;
  // The canonical string of `text`, when the string table knows one.
  std::optional<HeapKey> find_string(std::string_view text) const {
    return probe_strings(text, *string_intern_hash(text)).found;
  }
  // The canonical object of the content of `key`: the one the tables know, else `key` itself, which
  // is filed as canonical from now on (its content is hashed once, and the tables probed once).
  // `key` itself when it is stale, unhashable or not equal to itself (it holds a NaN).
  // With a `poll` (a native's or an opcode's key), the walks that hash and compare take steps of
  // it; once it failed, `key` comes back with nothing filed and no hash kept.
  HeapKey canonical_of(HeapKey key, WalkPoll* poll = nullptr);
  // The key a map or set holds for content equal to that of `key`: the canonical object when the
  // tables know one, else `key` itself (no other object can be held for it), which is not filed:
  // a lookup that misses leaves nothing behind. The content hash is kept in the cell either way.
  // `poll` as for canonical_of.
  HeapKey key_for_lookup(HeapKey key, WalkPoll* poll = nullptr);
  // After a change in place of the object `key` (its cell `c`): what was known of its content, its
  // hash and the canonical object found for it, no longer holds.
  // (Only a key with a hash is remembered with its canonical object.)
  void forget_content(HeapKey key, GcCell& c) {
    if (!c.content_hash()) return;
    c.forget_content_hash();
    if (CanonicalMemo& memo = memo_for(key); memo.from == key) memo = CanonicalMemo{};
  }
  // Whether those two answer for `key` without a walk long enough to poll: a stale key, a string,
  // an object already canonical, or a list or vector of a few values that are not objects.
  bool canonical_without_walk(HeapKey key) const {
    const GcCell* c = cell(key);
    if (!c || c->canonical() || c->obj.kind() == HeapKind::String) return true;
    const SeqData* seq = c->obj.as_seq();
    return seq && short_plain(*seq);
  }
  // Whether `key` is a live string filed as the canonical one of its text.
  bool canonical_string(HeapKey key) const {
    const GcCell* c = cell(key);
    return c && c->canonical() && c->obj.kind() == HeapKind::String;
  }
  // A list or vector of at most kShortKey items, none an object (a cell as a map key or a set member
  // mostly is): hashed, filed and compared item by item, without a walk.
  static bool short_plain(const SeqData& seq) {
    if (seq.data.size() > kShortKey) return false;
    for (const VMValue& v : seq.data)
      if (v.is_heap_ref()) return false;
    return true;
  }
  static constexpr size_t kShortKey = 8;
  // The items of a short plain list or vector when it keeps them in one run (a vector made at once
  // does); nothing otherwise, where the general walks answer alike.
  static std::optional<std::span<const VMValue>> short_plain_run(const SeqData& seq) {
    const size_t n = seq.data.size();
    if (n > kShortKey) return std::nullopt;
    if (n == 0) return std::span<const VMValue>();
    const VMValue *p, *end;
    seq.data.run_at(0, p, end);
    if (static_cast<size_t>(end - p) != n) return std::nullopt;
    for (size_t i = 0; i < n; ++i)
      if (p[i].is_heap_ref()) return std::nullopt;
    return std::span<const VMValue>(p, n);
  }

  // ---- Content hashing and structural equality ----

  // Content hash of a value (SipHash-1-3 with zero keys; texts by a word hash); nothing when it holds something unhashable or
  // a stale key. -0.0 hashes as 0.0 (they are equal), so equal content always hashes alike.
  std::optional<uint64_t> hash_vmvalue(const VMValue& v) const;
  // Content hash of a Seq, Set, Map or Variant object (never the cache); nothing otherwise.
  std::optional<uint64_t> compute_collection_hash(const HeapObject& obj, WalkPoll* poll = nullptr) const;
  // Strict structural equality (no numeric tower; a list never equals a vector; 0.0 equals -0.0).
  bool structurally_equal(const HeapObject& a, const HeapObject& b, WalkPoll* poll = nullptr) const;
  bool values_equal(const VMValue& a, const VMValue& b) const;
  // The same, but floats bit for bit: what interning may share (0.0 and -0.0 stay apart).
  bool structurally_identical(const HeapObject& a, const HeapObject& b) const;

  // ---- Collection (implemented by the collector, gc.cpp) ----

  // Mark from `roots`, then sweep (sweep takes dead objects out of the intern tables and sets the new
  // threshold). Always a full collection.
  void collect(std::vector<HeapKey> roots);
  void maybe_collect(std::vector<HeapKey> roots) {
    if (gc_debt_ >= gc_threshold_) collect(std::move(roots));
  }
  // With `full` (a full collection), what the marked objects name besides objects is noted there;
  // `continued` adds to the previous mark's work (one collection
  // that marks in several passes). `root_work` is what finding the roots cost (the slots looked
  // at): it counts as the collection's work, so a deep stack of waiting clauses spaces the full
  // collections that walk it as a large live heap does.
  void mark(std::vector<HeapKey> roots, FullMarks* full = nullptr, bool continued = false, size_t root_work = 0);
  // An empty list for the next marking's roots, with the room the last marking's work list had (a
  // deep stack or a long queue of waiting continuations gives as many roots at every collection):
  // kept unless far larger than recent collections needed.
  std::vector<HeapKey> take_work_list() {
    std::vector<HeapKey> w = std::move(spare_work_);
    w.clear();
    return w;
  }
  // The marking of a young collection: from `roots` and the remembered objects, through young
  // objects only. The sweep after it frees young objects only.
  void mark_young(std::vector<HeapKey> roots);
  // Pushes the keys `obj` refers to; returns the work of walking it (see kCellWork). With `held`,
  // adds the work of walking it whole (items found free of references too); with `full`, notes what
  // it names besides objects (prototypes, its data type, native functions).
  // With `no_refs`, says whether the object is a collection holding nothing a walk must see again
  // (no heap objects, no native functions). With `young` (the heap's cells, in a young walk), the parts of maps and sets an earlier walk
  // found to hold only old objects are skipped.
  static size_t trace_object(const HeapObject& obj, std::vector<HeapKey>& work, size_t* held = nullptr,
                             FullMarks* full = nullptr, bool* no_refs = nullptr,
                             const platform::SlotMap<GcCell>* young = nullptr);
  void sweep();
  // After a full collection that followed an abandoned run: the room kept for refills goes back
  // (the slots above those in use, the lists sized for the run's objects), as what the run made
  // was no measure of what later runs need.
  void release_spare_room();

  // ---- Unit merging ----

  // Moves every object of `unit` into this heap and rewrites the keys inside the moved objects.
  // Interned objects identical to a live canonical object here (floats bit for bit) are not copied:
  // they map to that object, so equal content stays one object across merges; map keys and set
  // members become the canonical object of their content. Returns old key -> new key.
  KeyMap import_from(Heap&& unit);
  // Rewrites the unit-relative prototype and guard indexes of the clause lists of the closure
  // templates and closures among `keys` to the machine slots `slots` (unit index -> slot).
  void place_proto_refs(const std::vector<uint32_t>& slots, std::vector<HeapKey> keys);

 private:
  enum TableIdx { kStringTable = 0, kSeqTable, kSetTable, kMapTable, kVariantTable, kTableCount };

  HeapKey insert_cell(HeapObject obj, std::optional<uint64_t> hash);
  // A new cell holding an object of kind T built from `a`, its work charged (what building it
  // allocated is charged with the next cell).
  template <class T, class... A>
  HeapKey make_cell(std::optional<uint64_t> hash, A&&... a) {
    charge_cell();
    return emplace_young(holds_no_refs<T>(), hash, std::in_place_type<T>, std::forward<A>(a)...);
  }
  // A new cell built from `a`, listed among the young.
  template <class... A>
  HeapKey emplace_young(bool leaf, A&&... a) {
    Generations& g = gen();
    g.room_for();
    HeapKey k = objects_.emplace_tagged(leaf, std::forward<A>(a)...);
    g.young.push_back(k);
    return k;
  }
  // Keeps a marking's work list for the next (see take_work_list); `roots` is how many it started with.
  void keep_work_list(std::vector<HeapKey> work, size_t roots);
  // The marking loop shared by both kinds of collection.
  void mark_from(std::vector<HeapKey>& work, size_t& done, size_t& held, FullMarks* full, bool young);
  // Charges the work of one new cell and of the nodes and string blocks allocated since the last
  // charge (a text grown in place is charged the bytes it grew by).
  void charge_cell() {
    const size_t nodes = platform::node_bytes_allocated();
    gc_debt_ += kCellWork + (nodes - node_bytes_seen_);
    node_bytes_seen_ = nodes;
  }
  // Shared interning step: reuse a live structurally equal object under hash `h`, else insert.
  HeapKey intern_with_hash(HeapObject obj, uint64_t h, TableIdx table);
  std::optional<HeapKey> find_in_table(const HeapObject& obj, uint64_t h, TableIdx table) const;
  InternProbe probe_table(const HeapObject& obj, uint64_t h, TableIdx t, WalkPoll* poll = nullptr) const;
  InternProbe probe_strings(std::string_view text, uint64_t h) const;
  // The probe of the table of the live object `key` (cell `c`) for its content, its content hash
  // kept in the cell; nothing when unhashable, or once `poll` failed.
  std::optional<InternProbe> probe_canonical(HeapKey key, GcCell& c, WalkPoll* poll);
  // The hash an object of a table's kind is filed under; nothing when unhashable.
  std::optional<uint64_t> intern_hash(const HeapObject& obj, WalkPoll* poll = nullptr) const;
  static std::optional<TableIdx> table_for(HeapKind kind) {
    switch (kind) {
      case HeapKind::String: return kStringTable;
      case HeapKind::Seq: return kSeqTable;
      case HeapKind::Set: return kSetTable;
      case HeapKind::Map: return kMapTable;
      case HeapKind::Variant: return kVariantTable;
      default: return std::nullopt;
    }
  }
  std::optional<uint64_t> hash_object(const HeapObject& obj, WalkPoll* poll = nullptr) const;
  std::optional<uint64_t> short_plain_seq_hash(const SeqData& seq) const;
  std::optional<uint64_t> string_intern_hash(std::string_view text) const;

  platform::SlotMap<GcCell> objects_;  // cells in place: one allocation less per object
  // The string table keeps short texts beside their keys (StringTable); the others, one per kind
  // from kSeqTable on, only hashes.
  StringTable strings_;
  InternTable tables_[kTableCount - 1];
  InternTable& table(TableIdx t) { return tables_[t - 1]; }
  const InternTable& table(TableIdx t) const { return tables_[t - 1]; }
  template <class F>
  void for_each_table(F&& f) {
    f(strings_);
    for (InternTable& t : tables_) f(t);
  }
  template <class F>
  void for_each_table(F&& f) const {
    f(strings_);
    for (const InternTable& t : tables_) f(t);
  }
  // Files the live object `key` of table `t`'s kind under `h` (at `slot`, where a find ended) / takes it out.
  void file(TableIdx t, uint64_t h, HeapKey key, size_t slot = SIZE_MAX);
  void unfile(TableIdx t, uint64_t h, HeapKey key);
  // A sweep's list of the dead it found filed in the tables (kept for its room).
  struct DeadEntry {
    uint64_t hash;
    HeapKey key;
    TableIdx table;
  };
  std::vector<DeadEntry> dead_interned_;
  std::vector<HeapKey> spare_work_;
  size_t recent_roots_ = 0;  // the root counts of recent markings, decaying (keep_work_list)
  // Keys lately found to have another canonical object, and that object, by slot: a key is often
  // made canonical twice in a row (a lookup, then an update of the same entry), and the second time
  // needs neither cell. Only sweeps end objects, and each empties it; a change in place of a key
  // drops its entry (forget_content).
  struct CanonicalMemo {
    HeapKey from, to;
  };
  static constexpr size_t kCanonicalMemo = 8;
  CanonicalMemo canonical_memo_[kCanonicalMemo] = {};
  CanonicalMemo& memo_for(HeapKey key) { return canonical_memo_[key.slot % kCanonicalMemo]; }
  const CanonicalMemo& memo_for(HeapKey key) const { return canonical_memo_[key.slot % kCanonicalMemo]; }
  // What young collections need, made with the first object (a heap held on the stack, such as a
  // compiled unit's while the runtime evaluates, stays small).
  struct Generations {
    std::vector<HeapKey> young;              // every young object (some listed may be gone)
    std::vector<HeapKey> remembered;         // objects changed since the last collection (not newborn ones)
    std::vector<HeapKey> remembered_before;  // and those changed before it
    bool young_mark = false;                 // the marking before the next sweep is a young one
    bool full_due = true;    // the first collection, and one after a marking that never swept
    size_t young_work = 0;   // the work of the last young marking
    size_t promoted = 0;     // the work young collections did since the last full one
    size_t allocated = 0;    // the work allocated since the last full one
    size_t full_threshold = kInitialGcThreshold;  // the work of the last full one (full_collection_due)
    size_t bytes_after_full = 0;   // bytes_held after the last full sweep
    size_t bytes_after_young = 0;  // and after the last young one
    bool old_dropped = false;      // old objects may have died since the last full one
    std::vector<HeapKey> old_globals;  // the objects the globals named then (a null key: none)
    // The slots taken in each of the last few intervals between full sweeps (up to the highest):
    // the slot map keeps the most of them, so a program that fills the heap again every few full
    // collections does not fault the pages of its slots in anew each time.
    static constexpr size_t kSweepsKept = 8;
    uint32_t slots_used[kSweepsKept] = {};
    uint32_t full_sweeps = 0;
    // bytes_held's count of node bytes and the thread's figures when last settled, and the memory
    // limit (kept here, off the heap object: heaps are held on the stack).
    int64_t node_net = 0;
    size_t alloc_mark = platform::node_bytes_allocated();
    size_t freed_mark = platform::node_bytes_freed();
    size_t limit = 0;
    size_t live_at_collect = 0;

    // Room to list one more object first, so listing it once made cannot fail.
    void room_for() {
      if (young.size() == young.capacity()) young.reserve(2 * young.size() + 64);
    }
  };
  std::unique_ptr<Generations> gen_;
  Generations& gen() {
    if (!gen_) gen_ = std::make_unique<Generations>();
    return *gen_;
  }
  size_t gc_threshold_ = kInitialGcThreshold;
  size_t min_gc_threshold_ = kMinGcThreshold;
  size_t gc_debt_ = 0;
  size_t node_bytes_seen_ = platform::node_bytes_allocated();  // when last charged (what other engines on this thread allocated before is not ours)
  size_t live_work_ = 0;
  size_t held_work_ = 0;  // live_work_ counting the items of collections found free of references too
  size_t collections_ = 0;
  size_t total_work_ = 0;
  uint32_t gc_inhibit_depth_ = 0;
#if VARNETH_GC_VERIFY
  Verify verify_ = Verify::Sampled;
#else
  Verify verify_ = Verify::Off;
#endif
  size_t verify_credit_ = 0;  // work allocated since the last check
};

}  // namespace varneth::vm
