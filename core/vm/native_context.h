// What a native function may touch of the machine.
//
// A native (a row of the native table, its in-place form, a host function, a host effect handler,
// the optics) is handed a NativeContext: it reads values (kinds, strings, collections), makes new
// ones, looks keys up by content, calls functions, polls the host, and reads the interner and the
// type registry. Frames, stacks, handlers, globals and the collector's inner workings are not part of
// it; natives do not include vm/vm.h.
//
// The machine is a NativeContext (VM derives from it, at offset 0), so handing one to a native costs
// nothing. The state that NativeContext's own members use (the heap, the interner, the type
// registry, the interpreter's bookkeeping with the host-poll countdown, the roots natives keep while
// they call back, the index of set members by `=`) lives in this base, and VM's code reaches it as
// its own. Making values and keys by content are NativeContext's members (vm.cpp, equality.cpp);
// the few members that need the rest of the machine (apply, `=` and `<`, the host's poll, ...) hand
// the call on to VM's member of the same name (native_context.cpp).
//
// Entries beyond reading, making and calling, each for the natives that need it:
//   set_atom        an atom's value written (reset!, swap!)
//   prototype       the code a plain closure runs (sort recognises a bare comparison)
//   unwinding       whether an abort is travelling out (optics keep its error)
//   folds_alone, share, take_fold_apart, end_fold_apart
//                   a fold that holds its accumulator alone or takes it apart (reduce)
//   atom_value_out, swap_call
//                   an atom that holds its value alone (deref, swap!)
//   alloc_no_gc, intern_string_no_gc
//                   building under a GcHold (the conversion of a host's data)
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/interner.h"
#include "platform/shared_string.h"
#include "vm/error.h"
#include "vm/heap.h"
#include "vm/host_io.h"
#include "vm/interp_state.h"
#include "vm/type_registry.h"
#include "vm/value.h"

namespace varneth::vm {

class VM;
struct Prototype;
struct SetEqualityIndexes;
class CallbackScope;
class RootedVectorBuilder;

// Greatest common divisor (absolute value) by Euclid's algorithm.
__int128 gcd_i128(__int128 a, __int128 b);

class NativeContext {
 public:
  NativeContext(const NativeContext&) = delete;
  NativeContext& operator=(const NativeContext&) = delete;

  // ---- Reading values ----

  // Typed heap access: null unless a live object of that kind.
  template <class T>
  const T* heap_as(VMValue v) const {
    return v.is_heap_ref() ? heap.get_as<T>(v.heap_key()) : nullptr;
  }
  template <class T>
  const T* heap_as(HeapKey key) const {
    return heap.get_as<T>(key);
  }
  // The live object a value (or key) names, or null (other values, stale keys).
  const HeapObject* object_of(VMValue v) const { return v.is_heap_ref() ? heap.get(v.heap_key()) : nullptr; }
  const HeapObject* object_of(HeapKey key) const { return heap.get(key); }
  // The text of a live String value, or nothing.
  std::optional<std::string_view> string_of(VMValue v) const {
    const auto* s = heap_as<platform::SharedString>(v);
    if (!s) return std::nullopt;
    return s->view();
  }
  // The language's `=` and `<` (VM::values_equal, VM::compare_lt).
  bool values_equal(VMValue a, VMValue b) const;
  Result<bool> compare_lt(VMValue a, VMValue b) const;
  // `=` as natives and opcodes ask it: the walk of two objects polls the host and ends with the
  // poll's error (WalkPoll).
  Result<bool> values_equal_polled(VMValue a, VMValue b);
  // A hash consistent with `=` (see equality_hash), its walk polling the host.
  Result<uint64_t> equality_hash_of(VMValue v);
  // Normalised n/d (VM::ratio_from_i128).
  static Result<VMValue> ratio_from_i128(__int128 n, __int128 d);

  InternId intern(std::string_view text) { return interner.intern(text); }
  std::string_view resolve(InternId id) const { return interner.text(id); }
  const TypeRegistry& types() const { return type_registry; }
  // The tag of the stdlib's Reduced variant, once the stdlib defined it.
  std::optional<uint32_t> reduced_variant_tag() const;
  // Prototype number `idx` (as a Callback's prototype() names it), read only.
  const Prototype& prototype(uint32_t idx) const;

  // ---- Making values (vm.cpp) ----

  // A new object of kind T built in its cell from `a`, after the collection that is due, if any
  // (with the machine's roots: what `a` refers to in the heap must be reachable from them, or the
  // collection held off, as in a native's call).
  template <class T, class... A>
  HeapKey make(A&&... a) {
    if (heap.needs_gc()) collect_for_make();
    return heap.emplace_no_gc<T>(std::forward<A>(a)...);
  }
  // A new, not interned String (collects first when due).
  VMValue alloc_string(std::string_view text);
  VMValue alloc_string(platform::SharedString text);
  // The same for a text of `n` bytes that write(char* out) writes in its place (see
  // platform::SharedString::Writing), and for the bytes [from, to) of the string `of` (a live
  // string: collecting first leaves it in place).
  template <class Write>
  VMValue alloc_string_written(size_t n, bool ascii, Write&& write) {
    return VMValue::heap_ref(
        make<platform::SharedString>(platform::SharedString::Writing{n, ascii}, std::forward<Write>(write)));
  }
  VMValue alloc_substring(const platform::SharedString& of, size_t from, size_t to);
  // The string of text `c`: for one character below U+0800 the canonical string of it, which the
  // machine remembers while it lives (reading a text by character makes nothing new), else a new
  // one (collects first when due).
  VMValue char_string(std::string_view c);
  // The canonical string of `text`, when the string table knows one.
  std::optional<VMValue> find_string(std::string_view text) const {
    std::optional<HeapKey> k = heap.find_string(text);
    return k ? std::optional<VMValue>(VMValue::heap_ref(*k)) : std::nullopt;
  }
  // Interned by content; each collects first when due (marking the contents too).
  VMValue intern_string(std::string_view text);
  VMValue intern_seq(SeqKind kind, PersistentVector items);
  VMValue intern_seq(SeqData seq) { return intern_seq(seq.kind, std::move(seq.data)); }
  VMValue intern_set(PersistentSet set);
  VMValue intern_map(PersistentMap map);
  // New, not interned list / vector (collect first when due; the items must stay reachable).
  VMValue make_list(std::vector<VMValue> items);
  VMValue make_list(PersistentVector items);
  VMValue make_vector(PersistentVector items);
  // The one interned instance of that content (never collects).
  VMValue intern_variant(VariantInstance inst) { return VMValue::heap_ref(heap.intern_variant(std::move(inst))); }
  EffectId fresh_effect_id();
  // For code that holds collection off (GcHold) while it builds many objects, as a conversion of a
  // host's data does: a new object, or a String interned by content, never collecting.
  HeapKey alloc_no_gc(HeapObject obj) { return heap.alloc_no_gc(std::move(obj)); }
  VMValue intern_string_no_gc(std::string_view text) { return VMValue::heap_ref(heap.intern_string(text)); }

  // ---- Keys by content (vm.cpp) ----

  // Makes a value usable as a map key or set member that compares by content: a string, list,
  // vector, set, map or variant becomes the one canonical object of that content (the interned one,
  // else the key itself, which becomes canonical); every other value is returned unchanged. Two
  // canonicalised keys of equal content are the same key. Nothing is allocated, so nothing is
  // collected (`keep_alive` needs no rooting); content that cannot be hashed (it holds a closure,
  // an atom, ...) stays a key by identity. It never polls the host: for constants and for the
  // conversion of a host's data.
  VMValue canonicalize_key(VMValue key, std::span<const HeapKey> /*keep_alive*/ = {}) {
    return key.is_heap_ref() ? VMValue::heap_ref(heap.canonical_of(key.heap_key())) : key;
  }
  // The same for the keys of natives and opcodes: hashing and comparing a large key polls the
  // host, and the poll's error comes back with nothing filed (Heap::canonical_of).
  Result<VMValue> canonical_key(VMValue key) {
    if (!key.is_heap_ref()) return key;
    return polled_key(key.heap_key(), false);
  }
  // Whether canonical_key and lookup_key answer for `key` without a walk, so without polling and
  // without failing: no heap object, a string, or an object already canonical.
  bool quick_key(VMValue key) const { return !key.is_heap_ref() || heap.canonical_without_walk(key.heap_key()); }
  // The key a map or set holds for content equal to `key`'s (Heap::key_for_lookup): for finding and
  // removing, which never need a new canonical object. Allocates nothing and never collects; polls
  // the host as canonical_key does.
  Result<VMValue> lookup_key(VMValue key) {
    if (!key.is_heap_ref()) return key;
    return polled_key(key.heap_key(), true);
  }

  // Map and set operations by content. Every path that looks up, adds or removes a key of a
  // runtime map or a member of a runtime set goes through these (or canonicalises first). Each
  // fails only with the host poll's error.
  Result<std::optional<VMValue>> map_get(const PersistentMap& map, VMValue key);
  Result<PersistentMap> map_insert(const PersistentMap& map, VMValue key, VMValue value);
  Result<PersistentMap> map_remove(const PersistentMap& map, VMValue key);
  Result<bool> set_contains(const PersistentSet& set, VMValue member);
  Result<PersistentSet> set_insert(const PersistentSet& set, VMValue member);
  Result<PersistentSet> set_remove(const PersistentSet& set, VMValue member);
  // A member of the set `set` equal to `key` by the language's `=` (1 and 1.0, a list and a vector
  // with equal items), if any, without scanning the members (equality.cpp).
  Result<std::optional<VMValue>> set_find_equal(VMValue set, VMValue key) {
    const PersistentSet* s = heap_as<PersistentSet>(set);
    if (!s) return std::optional<VMValue>();
    return set_find_equal(*s, set.heap_key(), key);
  }
  // The same for the set `set` that `set_key` names.
  Result<std::optional<VMValue>> set_find_equal(const PersistentSet& set, HeapKey set_key, VMValue key);

  // ---- Writing in place ----

  // Sets the value of the atom `key` names (with the collector's write barrier); false when the key
  // no longer names an atom.
  bool set_atom(HeapKey key, VMValue value) {
    AtomCell* cell = heap.get_as_mut<AtomCell>(key);
    if (!cell) return false;
    // Only a reference given to the atom is the collector's business (an atom holds one value): the
    // one it holds already (a value changed in place) is none.
    const bool given = value.is_heap_ref() && !cell->value.same_as(value);
    cell->value = value;
    if (given) heap.remember(key);
    return true;
  }

  // ---- Calling back (a function called many times: Callback, callback.h; the values kept meanwhile:
  // CallbackScope and RootedVectorBuilder below) ----

  // Calls a value and runs it to completion (VM::apply).
  Result<VMValue> apply(VMValue callee, std::span<const VMValue> args);
  // A fold that holds its accumulator alone (VM::folds_alone, VM::share).
  bool folds_alone(std::optional<uint32_t> proto) const;
  void share(VMValue v);
  // A fold that takes its values apart (VM::take_fold_apart, VM::end_fold_apart).
  std::optional<uint32_t> take_fold_apart(VMValue f, VMValue init);
  void end_fold_apart(uint32_t before, VMValue acc, bool ended);
  // An atom's value as deref gives it and swap!'s call of its function (VM::atom_value_out,
  // VM::swap_call): where the atom holds its value alone.
  VMValue atom_value_out(VMValue v);
  Result<VMValue> swap_call(VMValue f, std::span<const VMValue> args);
  // Whether an abort is travelling out through the natives (InterpState::Unwind): whatever error
  // a call hands back meanwhile is the abort going on.
  bool unwinding() const { return interp.unwind.under_way(); }

  // ---- Polling the host (see VM::poll_host) ----

  // One step of a native's loop or walk whose length the program or the data decides, counted with
  // the interpreter's jumps and calls, so the host's interrupt ends it too.
  Status poll_host_step() { return __builtin_expect(--interp.poll_countdown == 0, 0) ? poll_host() : Status{}; }
  // `n` steps at once, for work done in pieces (bytes of text mapped in one go).
  Status poll_host_steps(int32_t n) {
    interp.poll_countdown -= n;
    return __builtin_expect(interp.poll_countdown <= 0, 0) ? poll_host() : Status{};
  }
  // The countdown's slow path: restarts it and runs the host's hook, if any.
  Status poll_host();
  // The machine's look at its memory limit, as at a poll of the host (VM::check_memory_at_poll).
  void check_memory_limit();

  // ---- Printed text and input lines ----

  // Where printed text goes and input lines come from: the host's own (kept by the host for the
  // machine's life or until replaced), or with null the process's standard output and input.
  void set_host_output(HostOutput* out);
  void set_host_input(HostInput* in);
  HostInput* host_input() const;
  // Writes one piece of printed text to the host's output, or to standard output (whose writer
  // throws natives::StdoutFailure when it fails).
  Status write_output(std::string_view text);

  friend class MachineEntered;

 protected:
  NativeContext() = default;
  ~NativeContext() = default;

  Heap heap;
  platform::Interner interner;
  TypeRegistry type_registry;
  InterpState interp;
  std::vector<VMValue> native_roots;  // values natives keep while they call back (collector roots)
  // The scopes of natives calling back, innermost first, each linked to the one it runs inside:
  // the values they keep in place (CallbackScope) and the results they build (RootedVectorBuilder)
  // are collector roots.
  CallbackScope* callback_scopes = nullptr;
  RootedVectorBuilder* native_builders = nullptr;
  // Members of the sets searched last, indexed for set_find_equal (equality.cpp).
  std::shared_ptr<SetEqualityIndexes> set_equality_indexes_;
  // The strings char_string gave, by code point (made at its first call; a stale key is one collected).
  std::unique_ptr<HeapKey[]> char_strings_;

 private:
  friend class CallbackScope;
  friend class RootedVectorBuilder;
  friend class GcHold;
  friend class ScratchText;
  std::string scratch_text_;  // ScratchText's buffer, its room kept from call to call
  bool scratch_held_ = false;
  VM& machine();
  const VM& machine() const;
  // canonical_key's and lookup_key's heap objects (vm.cpp).
  Result<VMValue> polled_key(HeapKey key, bool lookup);
  // The collection that is due, with the machine's roots (make).
  void collect_for_make();
};

// The heap whose counts are open on this thread (memory_used): what the thread allocates and frees
// counts for that heap and for no other. A CountsFor switches the thread to a heap, or to none, for
// its scope and back at its end; scopes nest, so whatever runs inside (another engine entered, the
// host's own code, an engine's destruction) counts for whom it should, at any depth.
class CountsFor {
 public:
  explicit CountsFor(Heap* heap) : outer_(open) { switch_to(heap); }
  ~CountsFor() { switch_to(outer_); }
  CountsFor(const CountsFor&) = delete;
  CountsFor& operator=(const CountsFor&) = delete;

 private:
  static void switch_to(Heap* heap) {
    if (open == heap) return;
    if (open) open->begin_foreign_work();
    if (heap) heap->end_foreign_work();
    open = heap;
  }
  static inline thread_local Heap* open = nullptr;
  Heap* outer_;
};

// A host's call of the machine, for its scope: what the thread did before it (other engines, the
// host's own code) does not count for the machine, and what the call did is counted when it ends.
class MachineEntered {
 public:
  explicit MachineEntered(NativeContext& m) : counts_(&m.heap) {}

 private:
  CountsFor counts_;
};

// Code of the host (which may run or drop other engines, or make values of its own), for its scope:
// what the thread allocates and frees meanwhile counts for no machine.
class HostWork {
 private:
  CountsFor counts_{nullptr};
};

// Holds collection off for its scope (objects made meanwhile that nothing else reaches yet).
class GcHold {
 public:
  explicit GcHold(Heap& h) : heap_(h) { heap_.inhibit_gc(); }
  explicit GcHold(NativeContext& cx) : GcHold(cx.heap) {}
  ~GcHold() { heap_.allow_gc(); }
  GcHold(const GcHold&) = delete;
  GcHold& operator=(const GcHold&) = delete;

 private:
  Heap& heap_;
};

// An empty text buffer for a native that builds a text before making a String of it: the machine's
// own, whose room stays from call to call (growing a fresh string to a short text's size costs
// allocations every time), or a fresh one while another call holds that (a host hook run meanwhile
// may start one).
class ScratchText {
 public:
  explicit ScratchText(NativeContext& cx)
      : cx_(cx), own_(!cx.scratch_held_), text_(own_ ? cx.scratch_text_ : local_) {
    cx.scratch_held_ = true;
    text_.clear();
  }
  ~ScratchText() {
    if (!own_) return;
    cx_.scratch_held_ = false;
    if (text_.capacity() > kKeptRoom) text_ = std::string();
  }
  ScratchText(const ScratchText&) = delete;
  ScratchText& operator=(const ScratchText&) = delete;
  std::string& operator*() { return text_; }

 private:
  static constexpr size_t kKeptRoom = 4096;
  NativeContext& cx_;
  bool own_;
  std::string local_;
  std::string& text_;
};

// Lets the collector run while a native calls back into code, so garbage made by the callbacks goes
// as it is made. For the scope, the hold on collection the native's call raised is lifted, and the
// values the native keeps are roots: the first few in the scope itself (linked into the machine's
// chain of scopes, so keeping them costs no allocation), any more in the machine's root list. They
// are addressed by index, as that list may grow. A native ends the scope before it allocates its
// result.
class CallbackScope {
 public:
  explicit CallbackScope(NativeContext& cx)
      : cx_(cx), outer_(cx.callback_scopes), base_(cx.native_roots.size()), lifted_(cx.heap.lift_hold()) {
    cx.callback_scopes = this;
  }
  ~CallbackScope() {
    cx_.callback_scopes = outer_;
    if (n_ > kHeld) cx_.native_roots.resize(base_);
    cx_.heap.restore_hold(lifted_);
  }
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;

  // Keeps `v` alive for the scope; returns its index.
  [[gnu::always_inline]] size_t keep(VMValue v) {
    if (__builtin_expect(n_ < kHeld, 1)) held_[n_] = v;
    else spill(v);
    return n_++;
  }
  void keep_all(std::span<const VMValue> vs) {
    for (const VMValue& v : vs) keep(v);
  }
  VMValue& operator[](size_t i) { return i < kHeld ? held_[i] : cx_.native_roots[base_ + i - kHeld]; }
  size_t size() const { return n_; }
  // Calls f on the values the scope holds itself (those past them are in the root list) and on
  // those of the scopes it runs inside.
  template <class F>
  void for_each_held(F&& f) const {
    for (const CallbackScope* s = this; s; s = s->outer_)
      for (size_t i = 0; i < s->n_ && i < kHeld; ++i) f(s->held_[i]);
  }

 private:
  static constexpr size_t kHeld = 4;
  [[gnu::noinline]] void spill(VMValue v) { cx_.native_roots.push_back(v); }
  NativeContext& cx_;
  CallbackScope* outer_;
  size_t base_;
  uint32_t lifted_;
  size_t n_ = 0;
  VMValue held_[kHeld];
};

// A vector a native builds while it calls back: the items pushed so far are collector roots until
// the builder goes (it is linked into the machine's chain of builders meanwhile).
class RootedVectorBuilder {
 public:
  explicit RootedVectorBuilder(NativeContext& cx) : head_(cx.native_builders), outer_(head_) { head_ = this; }
  ~RootedVectorBuilder() {
    RootedVectorBuilder** at = &head_;
    while (*at != this) at = &(*at)->outer_;
    *at = outer_;
  }
  RootedVectorBuilder(const RootedVectorBuilder&) = delete;
  RootedVectorBuilder& operator=(const RootedVectorBuilder&) = delete;
  // The builder this one was made inside of, if any.
  RootedVectorBuilder* outer() const { return outer_; }
  void push_back(VMValue v) { b_.push_back(v); }
  // Room for the n items expected (PersistentVector::Builder::reserve).
  void reserve(size_t n) { b_.reserve(n); }
  size_t size() const { return b_.size(); }
  PersistentVector finish() { return b_.finish(); }

  // Calls f on the items a collection takes as roots: every item for a full one. Items are never
  // replaced, so one held at the two collections before a young one was marked at both and is old,
  // and so is everything it reaches (what changes later is listed by the write barrier): a young
  // collection takes only the items pushed since the one before the last, and a long result costs
  // each collection what was added lately, not its whole length.
  template <class F>
  void for_each_root(bool young, F&& f) const {
    b_.for_each(f, young ? old_ : 0);
  }
  // The items a young collection leaves out (for checking that they are old).
  template <class F>
  void for_each_old(F&& f) const {
    size_t i = 0;
    b_.for_each([&](const VMValue& v) {
      if (i++ < old_) f(v);
    });
  }
  // After a collection's sweep (a full one, or a young one that took for_each_root's items): the
  // items it marked are counted toward their age.
  void collected(bool full) {
    old_ = full ? b_.size() : seen_;
    seen_ = b_.size();
  }

 private:
  RootedVectorBuilder*& head_;
  RootedVectorBuilder* outer_;
  PersistentVector::Builder b_;
  size_t old_ = 0;   // the items held at the collection before the last (all items after a full one)
  size_t seen_ = 0;  // the items held at the last collection
};

}  // namespace varneth::vm
