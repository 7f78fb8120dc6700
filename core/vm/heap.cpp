#include "vm/heap.h"

#include <unordered_set>

namespace varneth::vm {

namespace {

// Walks deeper than this are cut off: hashing reports "unhashable" (the value then keys by
// identity) and structural equality reports "different", so no walk can exhaust the native stack.
constexpr int kMaxWalkDepth = 2048;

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

// Recursion depth of the current walk (hashing and equality are never re-entered across machines
// in a way that matters: the counter only bounds nesting).
thread_local int walk_depth = 0;
struct DepthGuard {
  bool ok;
  DepthGuard() : ok(++walk_depth <= kMaxWalkDepth) {}
  ~DepthGuard() { --walk_depth; }
};

}  // namespace

// ---------------------------------------------------------------- store

HeapKey Heap::insert_cell(HeapObject obj, std::optional<uint64_t> hash) {
  return objects_.insert(std::make_unique<GcCell>(GcCell{hash, std::move(obj), false}));
}

HeapKey Heap::alloc(HeapObject obj, std::vector<HeapKey> roots) {
  if (needs_gc()) collect(std::move(roots));
  return insert_cell(std::move(obj), std::nullopt);
}

HeapKey Heap::alloc_no_gc(HeapObject obj) { return insert_cell(std::move(obj), std::nullopt); }

// ---------------------------------------------------------------- content hashing

bool Heap::hash_value_into(const VMValue& v, platform::SipHasher13& h) const {
  switch (v.kind()) {
    case ValueKind::Nil: h.write_u8(kMarkNil); return true;
    case ValueKind::Bool:
      h.write_u8(kMarkBool);
      h.write_u8(v.bool_val() ? 1 : 0);
      return true;
    case ValueKind::Int:
      h.write_u8(kMarkInt);
      h.write_i64(v.int_val());
      return true;
    case ValueKind::Float:
      h.write_u8(kMarkFloat);
      h.write_u64(float_bits_for_hash(v.float_val()));
      return true;
    case ValueKind::Ratio:
      h.write_u8(kMarkRatio);
      h.write_i64(v.ratio_numer());
      h.write_i64(v.ratio_denom());
      return true;
    case ValueKind::Symbol:
      h.write_u8(kMarkSymbol);
      h.write_u32(v.intern_id());
      return true;
    case ValueKind::Keyword:
      h.write_u8(kMarkKeyword);
      h.write_u32(v.intern_id());
      return true;
    case ValueKind::NativeFn: {
      h.write_u8(kMarkNativeFn);
      uint16_t n = v.native_index();
      uint8_t bytes[2] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)};
      h.write(bytes, 2);
      return true;
    }
    case ValueKind::HeapRef: break;
  }
  return false;
}

std::optional<uint64_t> Heap::hash_vmvalue(const VMValue& v) const {
  if (!v.is_heap_ref()) {
    platform::SipHasher13 h;
    hash_value_into(v, h);
    return h.finish();
  }
  const GcCell* c = cell(v.heap_key());
  if (!c) return std::nullopt;
  HeapKind k = c->obj.kind();
  if (c->content_hash && (k == HeapKind::Seq || k == HeapKind::Set || k == HeapKind::Map)) return c->content_hash;
  return hash_object(c->obj);
}

std::optional<uint64_t> Heap::compute_collection_hash(const HeapObject& obj) const {
  switch (obj.kind()) {
    case HeapKind::Seq:
    case HeapKind::Set:
    case HeapKind::Map:
    case HeapKind::Variant: return hash_object(obj);
    default: return std::nullopt;
  }
}

std::optional<uint64_t> Heap::hash_object(const HeapObject& obj) const {
  DepthGuard guard;
  if (!guard.ok) return std::nullopt;
  platform::SipHasher13 h;
  switch (obj.kind()) {
    case HeapKind::String:
      h.write_u8(kMarkString);
      h.write_str(obj.as_string()->view());
      return h.finish();
    case HeapKind::Seq: {
      const SeqData& s = *obj.as_seq();
      h.write_u8(kMarkSeq);
      h.write_u8(static_cast<uint8_t>(s.kind));
      h.write_u64(s.data.size());
      for (const VMValue& e : s.data) {
        auto eh = hash_vmvalue(e);
        if (!eh) return std::nullopt;
        h.write_u64(*eh);
      }
      return h.finish();
    }
    case HeapKind::Set: {
      const PersistentSet& s = *obj.as_set();
      uint64_t acc = 0;
      for (const VMValue& m : s) {
        auto mh = hash_vmvalue(m);
        if (!mh) return std::nullopt;
        acc ^= *mh;
      }
      h.write_u8(kMarkSet);
      h.write_u64(s.size());
      h.write_u64(acc);
      return h.finish();
    }
    case HeapKind::Map: {
      const PersistentMap& m = *obj.as_map();
      uint64_t acc = 0;
      for (const auto& [k, v] : m) {
        auto kh = hash_vmvalue(k);
        if (!kh) return std::nullopt;
        auto vh = hash_vmvalue(v);
        if (!vh) return std::nullopt;
        acc ^= 31 * *kh + *vh;
      }
      h.write_u8(kMarkMap);
      h.write_u64(m.size());
      h.write_u64(acc);
      return h.finish();
    }
    case HeapKind::Variant: {
      const VariantInstance& vi = *obj.as_variant();
      h.write_u8(kMarkVariant);
      h.write_u32(vi.tag);
      for (const VMValue& f : vi.fields) {
        auto fh = hash_vmvalue(f);
        if (!fh) return std::nullopt;
        h.write_u64(*fh);
      }
      return h.finish();
    }
    default: return std::nullopt;
  }
}

std::optional<uint64_t> Heap::string_intern_hash(std::string_view text) const {
  platform::SipHasher13 h;
  h.write_u8(kMarkInternedString);
  h.write_str(text);
  return h.finish();
}

// ---------------------------------------------------------------- structural equality

bool Heap::values_equal(const VMValue& a, const VMValue& b) const {
  if (a.is_heap_ref() && b.is_heap_ref()) {
    if (a.heap_key() == b.heap_key()) return true;
    const HeapObject* oa = get(a.heap_key());
    const HeapObject* ob = get(b.heap_key());
    return oa && ob && structurally_equal(*oa, *ob);
  }
  return a == b;  // strict by kind; Float by IEEE
}

bool Heap::structurally_equal(const HeapObject& a, const HeapObject& b) const {
  if (a.kind() != b.kind()) return false;
  DepthGuard guard;
  if (!guard.ok) return false;
  switch (a.kind()) {
    case HeapKind::String: return a.as_string()->view() == b.as_string()->view();
    case HeapKind::Seq: {
      const SeqData& x = *a.as_seq();
      const SeqData& y = *b.as_seq();
      if (x.kind != y.kind || x.data.size() != y.data.size()) return false;
      for (size_t i = 0; i < x.data.size(); ++i)
        if (!values_equal(x.data[i], y.data[i])) return false;
      return true;
    }
    case HeapKind::Set: {
      const PersistentSet& x = *a.as_set();
      const PersistentSet& y = *b.as_set();
      if (x.size() != y.size()) return false;
      // Both ways, so the relation stays symmetric when members match several others.
      auto covered = [&](const PersistentSet& p, const PersistentSet& q) {
        for (const VMValue& m : p) {
          bool found = q.contains(m);
          for (auto it = q.begin(); !found && it != q.end(); ++it) found = values_equal(m, *it);
          if (!found) return false;
        }
        return true;
      };
      return covered(x, y) && covered(y, x);
    }
    case HeapKind::Map: {
      const PersistentMap& x = *a.as_map();
      const PersistentMap& y = *b.as_map();
      if (x.size() != y.size()) return false;
      auto covered = [&](const PersistentMap& p, const PersistentMap& q) {
        for (const auto& [k, v] : p) {
          const VMValue* w = q.find(k);
          for (auto it = q.begin(); !w && it != q.end(); ++it)
            if (values_equal(k, it->first)) w = &it->second;
          if (!w || !values_equal(v, *w)) return false;
        }
        return true;
      };
      return covered(x, y) && covered(y, x);
    }
    case HeapKind::Variant: {
      const VariantInstance& x = *a.as_variant();
      const VariantInstance& y = *b.as_variant();
      if (x.tag != y.tag || x.fields.size() != y.fields.size()) return false;
      for (size_t i = 0; i < x.fields.size(); ++i)
        if (!values_equal(x.fields[i], y.fields[i])) return false;
      return true;
    }
    default: return false;
  }
}

// ---------------------------------------------------------------- interning

std::optional<Heap::TableIdx> Heap::table_for(HeapKind kind) {
  switch (kind) {
    case HeapKind::String: return kStringTable;
    case HeapKind::Seq: return kSeqTable;
    case HeapKind::Set: return kSetTable;
    case HeapKind::Map: return kMapTable;
    case HeapKind::Variant: return kVariantTable;
    default: return std::nullopt;
  }
}

std::optional<HeapKey> Heap::find_in_table(const HeapObject& obj, uint64_t h, TableIdx table) const {
  auto [lo, hi] = tables_[table].equal_range(h);
  for (auto it = lo; it != hi; ++it) {
    const GcCell* c = cell(it->second);
    if (c && structurally_equal(c->obj, obj)) return it->second;
  }
  return std::nullopt;
}

// A hash match alone never decides: reuse needs structural equality. Different contents under one
// hash each keep their own entry, so every interned content has exactly one canonical object. An
// object that is not equal to itself (it holds a NaN) is stored with its hash but filed nowhere:
// it can never be found again anyway.
HeapKey Heap::intern_with_hash(HeapObject obj, uint64_t h, TableIdx table) {
  if (auto found = find_in_table(obj, h, table)) return *found;
  bool self_equal = structurally_equal(obj, obj);
  HeapKey key = insert_cell(std::move(obj), h);
  if (self_equal) tables_[table].emplace(h, key);
  return key;
}

HeapKey Heap::intern_string(platform::SharedString text) {
  uint64_t h = *string_intern_hash(text.view());
  return intern_with_hash(HeapObject(std::move(text)), h, kStringTable);
}

HeapKey Heap::intern_object(HeapObject obj) {
  auto table = table_for(obj.kind());
  if (!table) return insert_cell(std::move(obj), std::nullopt);
  std::optional<uint64_t> h = obj.kind() == HeapKind::String ? string_intern_hash(obj.as_string()->view())
                                                             : compute_collection_hash(obj);
  if (!h) return insert_cell(std::move(obj), std::nullopt);
  return intern_with_hash(std::move(obj), *h, *table);
}

HeapKey Heap::intern_seq(SeqData seq) { return intern_object(HeapObject(std::move(seq))); }
HeapKey Heap::intern_set(PersistentSet set) { return intern_object(HeapObject(std::move(set))); }
HeapKey Heap::intern_map(PersistentMap map) { return intern_object(HeapObject(std::move(map))); }
HeapKey Heap::intern_variant(VariantInstance v) { return intern_object(HeapObject(std::move(v))); }

std::optional<HeapKey> Heap::find_canonical(HeapKey key) const {
  const GcCell* c = cell(key);
  if (!c) return std::nullopt;
  auto table = table_for(c->obj.kind());
  if (!table) return std::nullopt;
  std::optional<uint64_t> h = c->content_hash;
  if (!h) h = c->obj.kind() == HeapKind::String ? string_intern_hash(c->obj.as_string()->view())
                                                 : compute_collection_hash(c->obj);
  if (!h) return std::nullopt;
  auto [lo, hi] = tables_[*table].equal_range(*h);
  for (auto it = lo; it != hi; ++it)
    if (it->second == key) return key;
  if (auto found = find_in_table(c->obj, *h, *table)) return found;
  return std::nullopt;
}

void Heap::rebuild_intern_tables() {
  InternTable old[kTableCount];
  for (int t = 0; t < kTableCount; ++t) old[t] = std::move(tables_[t]), tables_[t].clear();
  // Surviving entries first: an object that was canonical stays canonical.
  std::unordered_set<HeapKey, HeapKeyHash> filed;
  for (int t = 0; t < kTableCount; ++t)
    for (const auto& [h, key] : old[t])
      if (contains(key) && filed.insert(key).second) tables_[t].emplace(h, key);
  // Then every other live interned object whose content has no canonical object yet.
  objects_.for_each([&](HeapKey key, std::unique_ptr<GcCell>& c) {
    if (!c->content_hash || filed.count(key)) return;
    auto table = table_for(c->obj.kind());
    if (!table || find_in_table(c->obj, *c->content_hash, *table)) return;
    if (structurally_equal(c->obj, c->obj)) tables_[*table].emplace(*c->content_hash, key);
  });
}

}  // namespace varneth::vm
