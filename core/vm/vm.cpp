// Machine construction, globals, prototypes and docs, allocation helpers, keys by content, and
// host registration.
#include "vm/vm.h"
#include "vm/walk.h"

namespace varneth::vm {

namespace {
// Collects the heap key of a value that refers to the heap. The allocation helpers below pass
// these keys as extra roots, so a collection run before storing the values does not free what they
// name.
void push_key_if_ref(std::vector<HeapKey>& out, VMValue v) {
  if (v.is_heap_ref()) out.push_back(v.heap_key());
}
}  // namespace

// The order matters. Foreign work ends first, so everything allocated from here on counts toward
// memory_used. The optics, effects and native globals are made with emplace_no_gc, so no
// collection runs while the machine is only half built.
VM::VM(std::vector<NativeEntry> table) : natives(std::move(table)) {
  heap.end_foreign_work();  // what the machine makes from here on counts (memory_used)
  stack.reserve(1024);
  frames.reserve(64);
  handlers.reserve(16);
  // The five shared optics come first in the heap.
  optic_each = heap.emplace_no_gc<OpticKind>(optic::Each{});
  optic_vals = heap.emplace_no_gc<OpticKind>(optic::Vals{});
  optic_keys = heap.emplace_no_gc<OpticKind>(optic::Keys{});
  optic_deep = heap.emplace_no_gc<OpticKind>(optic::Deep{});
  optic_some = heap.emplace_no_gc<OpticKind>(optic::Some{});
  // Maps each native's name to its row. When two rows share a name, the later assignment
  // overwrites the earlier one.
  for (size_t row = 0; row < natives.size(); ++row) native_rows[natives[row].name] = static_cast<uint16_t>(row);
  // Only natives with a non-empty doc get an entry, keyed by the interned name.
  for (const NativeEntry& n : natives)
    if (!n.doc.empty()) docs[intern(n.name)] = DocEntry{std::string(n.doc), DefKind::Native, std::nullopt};
  // Each of these calls goes through set_global, which rebinds an existing slot. So an effect or
  // optic registered later takes over a native global of the same name.
  register_natives();
  register_builtin_effects();
  register_optic_globals();
}

void VM::register_natives() {
  // Native numbers must fit in uint16_t, so rows past 0xFFFF get no global.
  for (size_t i = 0; i < natives.size() && i <= 0xFFFF; ++i)
    set_global(natives[i].name, VMValue::native_fn(static_cast<uint16_t>(i)));
}

void VM::register_builtin_effects() {
  struct Builtin {
    const char* name;
    EffectId id;
    std::vector<std::pair<const char*, uint8_t>> ops;
  };
  // Each builtin effect has a fixed id and a list of (operation, arity) pairs, both interned into
  // the Effect record.
  const Builtin builtins[] = {
      {"exn", kExnEffectId, {{"raise", 1}}},
      {"console", kConsoleEffectId, {{"print", 1}, {"println", 1}, {"read-line", 0}}},
      {"random", kRandomEffectId, {{"rand", 0}, {"rand-int", 1}}},
  };
  for (const Builtin& b : builtins) {
    Effect e;
    e.id = b.id;
    e.name = intern(b.name);
    for (const auto& [op, arity] : b.ops) e.ops.emplace_back(intern(op), arity);
    HeapKey k = heap.emplace_no_gc<Effect>(std::move(e));
    set_global(b.name, VMValue::heap_ref(k));
  }
}

void VM::register_optic_globals() {
  set_global("each", VMValue::heap_ref(optic_each));
  set_global("_vals", VMValue::heap_ref(optic_vals));
  set_global("_keys", VMValue::heap_ref(optic_keys));
  set_global("deep", VMValue::heap_ref(optic_deep));
  // `deep` and `DEEP` are two globals bound to the same optic object.
  set_global("DEEP", VMValue::heap_ref(optic_deep));
  set_global("_some", VMValue::heap_ref(optic_some));
}

void VM::merge_docs(DocMap entries) {
  // An entry replaces any existing doc under the same name.
  for (auto& [name, entry] : entries) docs[name] = std::move(entry);
}

// ---------------------------------------------------------------- globals

void VM::set_global(InternId name, VMValue value) {
  // A new name gets the next free position. For example, with 3 globals a new name gets slot 3 and
  // is appended; an existing name keeps its slot and only its value changes.
  auto [it, inserted] = global_index.try_emplace(name, static_cast<uint32_t>(globals.size()));
  if (inserted) globals.push_back(value);
  else globals[it->second] = value;
}

std::optional<VMValue> VM::get_global(InternId name) const {
  auto it = global_index.find(name);
  // A slot holding the unbound marker reads as absent, the same as an unknown name.
  if (it == global_index.end() || is_unbound(globals[it->second])) return std::nullopt;
  return globals[it->second];
}

uint32_t VM::reserve_global(InternId name) {
  // Unlike set_global, this never overwrites the value of a name that already has a slot.
  auto [it, inserted] = global_index.try_emplace(name, static_cast<uint32_t>(globals.size()));
  if (inserted) globals.push_back(unbound_global());
  return it->second;
}

void VM::record_stdlib_fns() {
  static constexpr std::string_view kNames[kStdlibFnCount] = {"update", "inc", "dec", "min", "max"};
  for (size_t i = 0; i < kStdlibFnCount; ++i) {
    // Each binding is reset first. A name that is no longer bound to a closure then keeps a null
    // key, and builtin_intact returns false for it.
    stdlib_fns[i] = StdlibBinding{};
    // The lookup does not intern, and a name that was never interned cannot be bound.
    const auto id = interner.lookup(kNames[i]);
    const auto it = id ? global_index.find(*id) : global_index.end();
    if (it == global_index.end()) continue;
    const VMValue v = globals[it->second];
    // Only a Closure value is recorded. Any other value leaves the binding empty.
    if (heap_as<Closure>(v)) stdlib_fns[i] = StdlibBinding{it->second, v.heap_key()};
  }
}

std::string VM::global_name_of_slot(uint32_t slot) const {
  // This is a linear search over every name. A slot with no name gives an empty string.
  for (const auto& [name, s] : global_index)
    if (s == slot) return std::string(resolve(name));
  return {};
}

std::optional<VMValue> VM::get_global(std::string_view name) const {
  auto id = interner.lookup(name);
  if (!id) return std::nullopt;
  return get_global(*id);
}

// ---------------------------------------------------------------- allocation

// Each string is built in its cell.
VMValue NativeContext::alloc_string(std::string_view text) { return VMValue::heap_ref(make<platform::SharedString>(text)); }

VMValue NativeContext::alloc_string(platform::SharedString text) {
  return VMValue::heap_ref(make<platform::SharedString>(std::move(text)));
}

VMValue NativeContext::alloc_substring(const platform::SharedString& of, size_t from, size_t to) {
  return VMValue::heap_ref(make<platform::SharedString>(of, from, to));
}

VMValue NativeContext::char_string(std::string_view c) {
  constexpr uint32_t kKept = 0x800;  // the code points of one or two bytes
  const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(c[i])); };
  // kKept here means the string is not a cached character.
  uint32_t cp = kKept;
  if (c.size() == 1 && byte(0) < 0x80) cp = byte(0);
  // Two bytes of the shortest form only: each code point has one string.
  else if (c.size() == 2 && byte(0) >= 0xC2 && byte(0) <= 0xDF && (byte(1) & 0xC0) == 0x80)
    cp = ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
  // Anything else goes to ordinary allocation: three- or four-byte sequences, overlong forms and
  // malformed bytes. For example, C3 A9 gives cp = (3 << 6) | 0x29 = 233, so it is cached.
  if (cp >= kKept) return alloc_string(c);
  // Collection happens before the cache is read, because a collection may free the cached cell;
  // the check below then catches that.
  if (heap.needs_gc()) collect_for_make();
  // The table of 0x800 keys is made on first use.
  if (!char_strings_) char_strings_ = std::make_unique<HeapKey[]>(kKept);
  HeapKey& k = char_strings_[cp];
  const platform::SharedString* kept = heap.get_as<platform::SharedString>(k);
  // A cached key may now name a freed or reused cell. It is kept only if it still holds a string
  // with the same bytes; otherwise it is interned again.
  if (!kept || kept->view() != c) k = heap.intern_string(c);
  return VMValue::heap_ref(k);
}

VMValue VM::alloc_string_constant(std::string_view text) {
  return VMValue::heap_ref(heap.emplace_no_gc<platform::SharedString>(text));
}

VMValue NativeContext::intern_string(std::string_view text) {
  // No extra roots are needed here, because the text is not in the heap.
  machine().maybe_collect();
  return VMValue::heap_ref(heap.intern_string(text));
}

namespace {
template <class Range>
std::vector<HeapKey> keys_of(const Range& values) {
  std::vector<HeapKey> out;
  for (const VMValue& v : values) push_key_if_ref(out, v);
  return out;
}
}  // namespace

VMValue NativeContext::intern_seq(SeqKind kind, PersistentVector items) {
  // Items are rooted during a collection that is due, so interning can still read them afterwards.
  if (heap.needs_gc()) machine().collect_due(keys_of(items));
  return VMValue::heap_ref(heap.intern_seq(SeqData{std::move(items), kind}));
}

VMValue NativeContext::intern_set(PersistentSet set) {
  if (heap.needs_gc()) machine().collect_due(keys_of(set));
  return VMValue::heap_ref(heap.intern_set(std::move(set)));
}

VMValue NativeContext::intern_map(PersistentMap map) {
  if (heap.needs_gc()) {
    std::vector<HeapKey> keys;
    // Both keys and values can be heap references, so both are rooted.
    for (const auto& [k, v] : map) {
      push_key_if_ref(keys, k);
      push_key_if_ref(keys, v);
    }
    machine().collect_due(std::move(keys));
  }
  return VMValue::heap_ref(heap.intern_map(std::move(map)));
}

VMValue NativeContext::make_list(std::vector<VMValue> items) {
  // The items are copied into a persistent vector, then handed to the overload below.
  return make_list(PersistentVector::from_range(items.begin(), items.end()));
}

VMValue NativeContext::make_list(PersistentVector items) {
  if (heap.needs_gc()) machine().collect_due(keys_of(items));
  // Unlike intern_seq, this makes a fresh cell that is not interned.
  return VMValue::heap_ref(heap.emplace_no_gc<SeqData>(std::move(items), SeqKind::List));
}

VMValue NativeContext::make_vector(PersistentVector items) {
  if (heap.needs_gc()) machine().collect_due(keys_of(items));
  return VMValue::heap_ref(heap.emplace_no_gc<SeqData>(std::move(items), SeqKind::Vector));
}

// ---------------------------------------------------------------- keys by content

Result<VMValue> NativeContext::polled_key(HeapKey key, bool lookup) {
  // The poll lets a walk over large content take poll steps. A failure of that poll becomes this
  // call's error.
  WalkPoll poll(this);
  // `lookup` picks key_for_lookup; otherwise canonical_of is used.
  const HeapKey k = lookup ? heap.key_for_lookup(key, &poll) : heap.canonical_of(key, &poll);
  if (poll.failed()) return fail(poll.take());
  return VMValue::heap_ref(k);
}

Result<std::optional<VMValue>> NativeContext::map_get(const PersistentMap& map, VMValue key) {
  // Reads and removals go through lookup_key, while the inserting helpers go through
  // canonical_key, so the key a map or set stores is found by content.
  VM_TRY(k, lookup_key(key));
  const VMValue* v = map.find(k);
  if (!v) return std::optional<VMValue>();
  return std::optional<VMValue>(*v);
}

Result<PersistentMap> NativeContext::map_insert(const PersistentMap& map, VMValue key, VMValue value) {
  VM_TRY(k, canonical_key(key));
  return map.insert(k, value);
}

Result<PersistentMap> NativeContext::map_remove(const PersistentMap& map, VMValue key) {
  VM_TRY(k, lookup_key(key));
  return map.remove(k);
}

Result<bool> NativeContext::set_contains(const PersistentSet& set, VMValue member) {
  VM_TRY(k, lookup_key(member));
  return set.contains(k);
}

Result<PersistentSet> NativeContext::set_insert(const PersistentSet& set, VMValue member) {
  VM_TRY(k, canonical_key(member));
  return set.insert(k);
}

Result<PersistentSet> NativeContext::set_remove(const PersistentSet& set, VMValue member) {
  VM_TRY(k, lookup_key(member));
  return set.remove(k);
}

// ---------------------------------------------------------------- host registration

Result<uint16_t> VM::register_dynamic_native(std::string_view name, DynamicNativeFunc func) {
  // The next new number comes after the native table and every host function registered so far.
  const size_t next = natives.size() + dynamic_natives.size();
  // A full collection runs only when numbers have run out, none are free, and collection is not
  // held off. It frees the numbers of host functions no value names any more.
  if (free_host_numbers.empty() && next > 0xFFFF && heap.gc_inhibit_depth() == 0) collect_garbage();
  // The callables of freed host functions are released before their numbers are reused.
  release_freed_host_functions();
  uint16_t number;
  if (!free_host_numbers.empty()) {
    number = free_host_numbers.back();
    // Host functions are indexed by number less the table length. For example, with 100 natives,
    // number 103 goes in entry 3.
    dynamic_natives[number - natives.size()] = DynamicNative{std::string(name), std::move(func)};
    free_host_numbers.pop_back();
  } else {
    // This fails only when no number is free and the next one would pass 0xFFFF.
    if (next > 0xFFFF) return fail(VMError::value_error("too many host functions (max 65536 natives)"));
    dynamic_natives.push_back(DynamicNative{std::string(name), std::move(func)});
    number = static_cast<uint16_t>(next);
  }
  set_global(name, VMValue::native_fn(number));
  return number;
}

void VM::register_native_handler(EffectId id, NativeHandler handler) { native_handlers[id] = std::move(handler); }

Status VM::poll_host() {
  // The countdown restarts before the hook runs, so the next poll comes poll_interval_ steps later
  // whatever the hook does.
  interp.poll_countdown = poll_interval_;
  // Memory is checked only when a limit is set.
  if (heap.memory_limit() != 0) check_memory_at_poll();
  if (!poll_hook_) return {};
  // What the host runs meanwhile is no call of a fold's (take_fold_apart).
  const uint32_t fold = std::exchange(apart_fold_, kNoFold);
  Status s = poll_hook_(poll_ctx_);
  // The fold's frame count is restored once the host's code has returned.
  apart_fold_ = fold;
  return s;
}

std::optional<EffectId> VM::get_effect_id(std::string_view name) const {
  auto v = get_global(name);
  if (!v) return std::nullopt;
  const Effect* e = heap_as<Effect>(*v);
  if (!e) return std::nullopt;
  return e->id;
}

std::optional<std::string> VM::effect_name_by_id(EffectId id) const {
  std::optional<std::string> out;
  bool found = false;
  // for_each cannot stop early, so `found` makes every later cell a no-op. The first matching
  // effect in slot order wins.
  heap.for_each([&](HeapKey, const GcCell& c) {
    if (found) return;
    const Effect* e = c.obj.as<Effect>();
    if (!e || e->id != id) return;
    found = true;
    // A matching effect whose name is missing or no longer valid still ends the search, but gives
    // no name.
    if (e->name && interner.valid(*e->name)) out = std::string(interner.text(*e->name));
  });
  return out;
}

}  // namespace varneth::vm
