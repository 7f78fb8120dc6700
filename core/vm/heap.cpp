#include "vm/heap.h"

#include <array>
#include <cstring>
#include <unordered_map>

#include "vm/walk.h"

namespace varneth::vm {

namespace {

// Markers of the content-hash stream.
enum : uint8_t {
  kMarkNil = 0,
  kMarkBool = 1,
  kMarkInt = 2,
  kMarkFloat = 3,
  kMarkRatio = 4,
  kMarkSymbol = 5,
  kMarkKeyword = 6,
  kMarkNativeFn = 7,
  kMarkInternedString = 7,  // the hash an interned string is filed under
  kMarkString = 8,
  kMarkSeq = 10,
  kMarkSet = 11,
  kMarkMap = 12,
  kMarkVariant = 13,
};

uint64_t float_bits_for_hash(double d) { return d == 0.0 ? 0 : std::bit_cast<uint64_t>(d); }

// The hash of a text, eight bytes at a time, under a marker that keeps the hashes of different
// uses apart. Only the intern tables and content hashes use it: it never leaves the heap.
uint64_t text_hash(uint8_t marker, std::string_view text) {
  const char* p = text.data();
  size_t n = text.size();
  uint64_t h = (uint64_t{marker} << 56) ^ (n * 0x9E3779B97F4A7C15ULL);
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * 0xff51afd7ed558ccdULL;
    h ^= h >> 29;
  }
  if (n > 0) {  // the last one to seven bytes, read whole (the pieces may overlap; the length tells)
    uint64_t w;
    if (n >= 4) {
      uint32_t a, b;
      std::memcpy(&a, p, 4);
      std::memcpy(&b, p + n - 4, 4);
      w = (uint64_t{a} << 32) | b;
    } else {
      const auto* u = reinterpret_cast<const unsigned char*>(p);
      w = (uint64_t{u[0]} << 16) | (uint64_t{u[n >> 1]} << 8) | u[n - 1];
    }
    h = (h ^ w) * 0xff51afd7ed558ccdULL;
  }
  return platform::fast_hash_u64(h);
}

constexpr uint64_t int_hash(uint64_t x) {
  platform::SipWords s;
  s.word(kMarkInt | (x << 8));
  return s.finish(x >> 56, 9);
}

// The hashes of the integers keys hold most, worked out once.
constexpr int64_t kSmallIntFirst = -256;
constexpr size_t kSmallInts = 1024;
constexpr std::array<uint64_t, kSmallInts> kSmallIntHashes = [] {
  std::array<uint64_t, kSmallInts> t{};
  for (size_t i = 0; i < kSmallInts; ++i) t[i] = int_hash(static_cast<uint64_t>(kSmallIntFirst + static_cast<int64_t>(i)));
  return t;
}();

// The content hash of a value that is not an object: its marker, then its payload, as words.
uint64_t immediate_hash(const VMValue& v) {
  if (v.is_int()) {
    const uint64_t x = static_cast<uint64_t>(v.int_val());
    const uint64_t i = x - static_cast<uint64_t>(kSmallIntFirst);
    return i < kSmallInts ? kSmallIntHashes[i] : int_hash(x);
  }
  platform::SipWords s;
  switch (v.kind()) {
    case ValueKind::Nil: return s.finish(kMarkNil, 1);
    case ValueKind::Bool: return s.finish(kMarkBool | (uint64_t{v.bool_val()} << 8), 2);
    case ValueKind::Int: break;
    case ValueKind::Float: {
      const uint64_t x = float_bits_for_hash(v.float_val());
      s.word(kMarkFloat | (x << 8));
      return s.finish(x >> 56, 9);
    }
    case ValueKind::Ratio: {
      const uint64_t n = static_cast<uint64_t>(v.ratio_numer()), d = static_cast<uint64_t>(v.ratio_denom());
      s.word(kMarkRatio | (n << 8));
      s.word((n >> 56) | (d << 8));
      return s.finish(d >> 56, 17);
    }
    case ValueKind::Symbol: return s.finish(kMarkSymbol | (uint64_t{v.intern_id()} << 8), 5);
    case ValueKind::Keyword: return s.finish(kMarkKeyword | (uint64_t{v.intern_id()} << 8), 5);
    case ValueKind::NativeFn: return s.finish(kMarkNativeFn | (uint64_t{v.native_index()} << 8), 3);
    case ValueKind::HeapRef: break;
  }
  return 0;
}

}  // namespace

// ---------------------------------------------------------------- store

HeapKey Heap::insert_cell(HeapObject obj, std::optional<uint64_t> hash) {
  charge_cell();
  const HeapKind kind = obj.kind();
  return emplace_young(holds_no_refs(kind), hash, std::move(obj));
}

namespace {
template <size_t... I>
bool leaf_kind(HeapKind kind, std::index_sequence<I...>) {
  return ((static_cast<size_t>(kind) == I &&
           Heap::holds_no_refs<std::variant_alternative_t<I, HeapObject::Data>>()) || ...);
}
}  // namespace

bool Heap::holds_no_refs(HeapKind kind) {
  return leaf_kind(kind, std::make_index_sequence<std::variant_size_v<HeapObject::Data>>{});
}

HeapKey Heap::alloc_no_gc(HeapObject obj) { return insert_cell(std::move(obj), std::nullopt); }

// ---------------------------------------------------------------- content hashing

std::optional<uint64_t> Heap::hash_vmvalue(const VMValue& v) const {
  if (!v.is_heap_ref()) return immediate_hash(v);
  const GcCell* c = cell(v.heap_key());
  if (!c) return std::nullopt;
  HeapKind k = c->obj.kind();
  if (c->content_hash() && (k == HeapKind::Seq || k == HeapKind::Set || k == HeapKind::Map)) return c->content_hash();
  return hash_object(c->obj);
}

std::optional<uint64_t> Heap::compute_collection_hash(const HeapObject& obj, WalkPoll* poll) const {
  switch (obj.kind()) {
    case HeapKind::Seq:
    case HeapKind::Set:
    case HeapKind::Map:
    case HeapKind::Variant: return hash_object(obj, poll);
    default: return std::nullopt;
  }
}

namespace {

uint64_t string_content_hash(std::string_view text) { return text_hash(kMarkString, text); }

// What a list's or vector's content hash streams before its items.
void start_seq_hash(platform::SipHasher13& h, const SeqData& seq) {
  h.write_u8(kMarkSeq);
  h.write_u8(static_cast<uint8_t>(seq.kind));
  h.write_u64(seq.data.size());
}

// The content-hash stream of collections and data values, folded bottom-up: a sequence or data value
// streams its nested hashes in order, a set xors its members' hashes, a map xors 31 * key + value
// over its entries. Interned sequences, sets and maps bring their cached hash.
struct ContentHash {
  const Heap& heap;
  // Shared structure would be folded again at every path to it: see walk::meets_sharing.
  mutable size_t opened = 0;
  mutable std::unordered_map<const HeapObject*, uint64_t> folded;
  bool remembering() const { return walk::meets_sharing(opened, heap); }

  struct State {
    platform::SipHasher13 h;
    uint64_t acc = 0;
    uint64_t key = 0;
  };

  walk::Leaf leaf(const VMValue& v) const {
    if (!v.is_heap_ref()) return {immediate_hash(v)};
    const GcCell* c = heap.cell(v.heap_key());
    if (!c) return {0, nullptr, true};
    switch (c->obj.kind()) {
      case HeapKind::String: return {string_content_hash(c->obj.as_string()->view())};
      case HeapKind::Seq:
      case HeapKind::Set:
      case HeapKind::Map:
        if (c->content_hash()) return {*c->content_hash()};
        return open(c->obj);
      case HeapKind::Variant: return open(c->obj);
      default: return {0, nullptr, true};
    }
  }
  walk::Leaf open(const HeapObject& obj) const {
    ++opened;
    if (remembering())
      if (auto it = folded.find(&obj); it != folded.end()) return {it->second};
    return {0, &obj};
  }
  State start(const HeapObject& obj) const {
    State s;
    if (const SeqData* seq = obj.as_seq()) {
      start_seq_hash(s.h, *seq);
    } else if (const VariantInstance* vi = obj.as_variant()) {
      s.h.write_u8(kMarkVariant);
      s.h.write_u32(vi->tag);
    }
    return s;
  }
  void add(State& s, const HeapObject& obj, uint64_t h, size_t i) const {
    switch (obj.kind()) {
      case HeapKind::Set: s.acc ^= h; break;
      case HeapKind::Map:
        if (i % 2 == 0) s.key = h;
        else s.acc ^= 31 * s.key + h;
        break;
      default: s.h.write_u64(h); break;
    }
  }
  uint64_t finish(State& s, const HeapObject& obj) const {
    size_t n;
    if (const PersistentSet* set = obj.as_set()) {
      s.h.write_u8(kMarkSet);
      n = set->size();
    } else if (const PersistentMap* map = obj.as_map()) {
      s.h.write_u8(kMarkMap);
      n = map->size();
    } else {
      return remember(obj, s.h.finish());
    }
    s.h.write_u64(n);
    s.h.write_u64(s.acc);
    return remember(obj, s.h.finish());
  }
  uint64_t remember(const HeapObject& obj, uint64_t h) const {
    if (remembering()) folded.emplace(&obj, h);
    return h;
  }
};

}  // namespace

// The content hash of a short plain list or vector kept in one run (short_plain_run), streamed as
// ContentHash streams it (start_seq_hash, each item's own hash, finish) without a walk: after the
// first word, two bytes of the stream are always pending. Nothing for any other.
std::optional<uint64_t> Heap::short_plain_seq_hash(const SeqData& seq) const {
  const std::optional<std::span<const VMValue>> items = short_plain_run(seq);
  if (!items) return std::nullopt;
  const uint64_t n = items->size();
  platform::SipWords s;
  s.word(kMarkSeq | (uint64_t{static_cast<uint8_t>(seq.kind)} << 8) | (n << 16));
  uint64_t pending = 0;  // the count's top two bytes: zero
  for (const VMValue& v : *items) {
    const uint64_t h = immediate_hash(v);
    s.word(pending | (h << 16));
    pending = h >> 48;
  }
  return s.finish(pending, 10 + 8 * n);
}

std::optional<uint64_t> Heap::hash_object(const HeapObject& obj, WalkPoll* poll) const {
  switch (obj.kind()) {
    case HeapKind::String: return string_content_hash(obj.as_string()->view());
    case HeapKind::Seq:
      if (const std::optional<uint64_t> h = short_plain_seq_hash(*obj.as_seq())) return h;
      [[fallthrough]];
    case HeapKind::Set:
    case HeapKind::Map:
    case HeapKind::Variant: {
      ContentHash policy{*this, 0, {}};
      return walk::fold_hash(policy, obj, poll);
    }
    default: return std::nullopt;
  }
}

std::optional<uint64_t> Heap::string_intern_hash(std::string_view text) const {
  return text_hash(kMarkInternedString, text);
}

// ---------------------------------------------------------------- structural equality

bool Heap::values_equal(const VMValue& a, const VMValue& b) const { return walk_equal(*this, a, b, Equality::Content); }

bool Heap::structurally_equal(const HeapObject& a, const HeapObject& b, WalkPoll* poll) const {
  return walk_equal_objects(*this, a, b, Equality::Content, poll);
}

bool Heap::structurally_identical(const HeapObject& a, const HeapObject& b) const {
  return walk_equal_objects(*this, a, b, Equality::Identical);
}

// ---------------------------------------------------------------- interning

InternProbe Heap::probe_table(const HeapObject& obj, uint64_t h, TableIdx t, WalkPoll* poll) const {
  if (const platform::SharedString* text = obj.as_string()) return probe_strings(text->view(), h);
  return table(t).find(h, [&](HeapKey k) {
    const GcCell* c = cell(k);
    return c && structurally_equal(c->obj, obj, poll) && !(poll && poll->failed());
  });
}

// A short text is found by its entry alone; a longer one is compared with the string's cell only
// when the hash and the first bytes agree.
InternProbe Heap::probe_strings(std::string_view text, uint64_t h) const {
  const TextHead head = TextHead::of(text);
  return strings_.find(h, head, [&](HeapKey k) {
    if (head.whole()) return true;
    const GcCell* c = cell(k);
    const platform::SharedString* s = c ? c->obj.as_string() : nullptr;
    return s && s->view() == text;
  });
}

void Heap::file(TableIdx t, uint64_t h, HeapKey key, size_t slot) {
  if (t == kStringTable)
    strings_.insert(h, key, slot, TextHead::of(cell(key)->obj.as_string()->view()));
  else
    table(t).insert(h, key, slot);
}

void Heap::unfile(TableIdx t, uint64_t h, HeapKey key) {
  if (t == kStringTable)
    strings_.erase(h, key);
  else
    table(t).erase(h, key);
}

std::optional<HeapKey> Heap::find_in_table(const HeapObject& obj, uint64_t h, TableIdx table) const {
  return probe_table(obj, h, table).found;
}

std::optional<uint64_t> Heap::intern_hash(const HeapObject& obj, WalkPoll* poll) const {
  return obj.kind() == HeapKind::String ? string_intern_hash(obj.as_string()->view())
                                        : compute_collection_hash(obj, poll);
}

// A hash match alone never decides: reuse needs structural equality. Different contents under one
// hash each keep their own entry, so every interned content has exactly one canonical object. An
// object that is not equal to itself (it holds a NaN) is stored with its hash but filed nowhere:
// it can never be found again anyway. The canonical object stands in for a new one only when it is
// identical, floats bit for bit: interning [0.0] never yields an earlier [-0.0]. Such a copy is an
// object of its own, not filed: as a key it still becomes the canonical object (find_canonical).
HeapKey Heap::intern_with_hash(HeapObject obj, uint64_t h, TableIdx table) {
  InternProbe probe = probe_table(obj, h, table);
  bool text = table == kStringTable;  // equal texts are identical
  if (probe.found && (text || structurally_identical(cell(*probe.found)->obj, obj))) return *probe.found;
  bool filed = !probe.found && (text || structurally_equal(obj, obj));
  HeapKey key = insert_cell(std::move(obj), h);
  if (filed) {
    file(table, h, key, probe.slot);
    cell(key)->set_canonical(true);
  }
  return key;
}

HeapKey Heap::intern_string(platform::SharedString text) {
  uint64_t h = *string_intern_hash(text.view());
  return intern_with_hash(HeapObject(std::move(text)), h, kStringTable);
}

// The text is copied only when no equal string is interned yet.
HeapKey Heap::intern_string(std::string_view text) {
  uint64_t h = *string_intern_hash(text);
  InternProbe probe = probe_strings(text, h);
  if (probe.found) return *probe.found;
  HeapKey key = make_cell<platform::SharedString>(h, text);
  file(kStringTable, h, key, probe.slot);
  cell(key)->set_canonical(true);
  return key;
}

HeapKey Heap::intern_object(HeapObject obj) {
  auto table = table_for(obj.kind());
  if (!table) return insert_cell(std::move(obj), std::nullopt);
  std::optional<uint64_t> h = intern_hash(obj);
  if (!h) return insert_cell(std::move(obj), std::nullopt);
  return intern_with_hash(std::move(obj), *h, *table);
}

HeapKey Heap::intern_seq(SeqData seq) { return intern_object(HeapObject(std::move(seq))); }
HeapKey Heap::intern_set(PersistentSet set) { return intern_object(HeapObject(std::move(set))); }
HeapKey Heap::intern_map(PersistentMap map) { return intern_object(HeapObject(std::move(map))); }
HeapKey Heap::intern_variant(VariantInstance v) { return intern_object(HeapObject(std::move(v))); }

std::optional<HeapKey> Heap::find_canonical(HeapKey key) const {
  if (const CanonicalMemo& memo = memo_for(key); memo.from == key) return memo.to;
  const GcCell* c = cell(key);
  if (!c) return std::nullopt;
  if (c->canonical()) return key;
  auto table = table_for(c->obj.kind());
  if (!table) return std::nullopt;
  std::optional<uint64_t> h = c->content_hash() ? c->content_hash() : intern_hash(c->obj);
  if (!h) return std::nullopt;
  return find_in_table(c->obj, *h, *table);
}

std::optional<InternProbe> Heap::probe_canonical(HeapKey key, GcCell& c, WalkPoll* poll) {
  if (const platform::SharedString* text = c.obj.as_string()) {
    if (!c.content_hash()) c.set_content_hash(*string_intern_hash(text->view()));
    InternProbe probe = probe_strings(text->view(), *c.content_hash());
    if (probe.found) memo_for(key) = CanonicalMemo{key, *probe.found};
    return probe;
  }
  auto table = table_for(c.obj.kind());
  if (!table) return std::nullopt;
  if (!c.content_hash()) {
    std::optional<uint64_t> h = intern_hash(c.obj, poll);
    if (!h || (poll && poll->failed())) return std::nullopt;
    c.set_content_hash(*h);
  }
  InternProbe probe = probe_table(c.obj, *c.content_hash(), *table, poll);
  if (poll && poll->failed()) return std::nullopt;
  // A short key's answer is kept; a longer one's walk polls the host each time.
  if (probe.found && c.obj.kind() == HeapKind::Seq && short_plain(*c.obj.as_seq()))
    memo_for(key) = CanonicalMemo{key, *probe.found};
  return probe;
}

HeapKey Heap::key_for_lookup(HeapKey key, WalkPoll* poll) {
  if (const CanonicalMemo& memo = memo_for(key); memo.from == key) return memo.to;
  GcCell* c = cell(key);
  if (!c || c->canonical()) return key;
  std::optional<InternProbe> probe = probe_canonical(key, *c, poll);
  return probe && probe->found ? *probe->found : key;
}

HeapKey Heap::canonical_of(HeapKey key, WalkPoll* poll) {
  if (const CanonicalMemo& memo = memo_for(key); memo.from == key) return memo.to;
  GcCell* c = cell(key);
  if (!c || c->canonical()) return key;
  std::optional<InternProbe> probe = probe_canonical(key, *c, poll);
  if (!probe) return key;
  if (probe->found) return *probe->found;
  if (c->obj.kind() != HeapKind::String && !structurally_equal(c->obj, c->obj, poll)) return key;
  if (poll && poll->failed()) return key;
  file(*table_for(c->obj.kind()), *c->content_hash(), key, probe->slot);
  c->set_canonical(true);
  return key;
}

}  // namespace varneth::vm
