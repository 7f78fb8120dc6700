#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "vm/vm.h"
#include "vm/walk.h"

using namespace varneth::vm;

namespace {

VMValue I(int64_t i) { return VMValue::integer(i); }
VMValue F(double d) { return VMValue::from_float(d); }

PersistentVector vec(std::initializer_list<VMValue> items) { return PersistentVector(items); }

SeqData seq(SeqKind k, std::initializer_list<VMValue> items) { return SeqData{vec(items), k}; }

VMValue new_vector(VM& vm, std::initializer_list<VMValue> items) { return vm.make_vector(vec(items)); }

const PersistentMap& map_of(const VM& vm, VMValue v) { return *vm.heap_as<PersistentMap>(v); }
const PersistentSet& set_of(const VM& vm, VMValue v) { return *vm.heap_as<PersistentSet>(v); }

}  // namespace

TEST(VmCoreHeap, InterningReusesEqualContentOnly) {
  Heap h;
  HeapKey v12 = h.intern_seq(seq(SeqKind::Vector, {I(1), I(2)}));
  EXPECT_EQ(h.intern_seq(seq(SeqKind::Vector, {I(1), I(2)})), v12);
  EXPECT_NE(h.intern_seq(seq(SeqKind::List, {I(1), I(2)})), v12);
  EXPECT_NE(h.intern_seq(seq(SeqKind::Vector, {F(1.0), I(2)})), v12);
  ASSERT_TRUE(h.cell(v12)->content_hash());

  // Maps with the same entries inserted in different orders intern to one object.
  PersistentMap a = PersistentMap().insert(VMValue::keyword(1), I(1)).insert(VMValue::keyword(2), I(2));
  PersistentMap b = PersistentMap().insert(VMValue::keyword(2), I(2)).insert(VMValue::keyword(1), I(1));
  EXPECT_EQ(h.intern_map(a), h.intern_map(b));

  // Strings: interned by text; a plainly allocated string is never found by interning.
  HeapKey plain = h.alloc_no_gc(HeapObject(varneth::platform::SharedString(std::string("hi"))));
  HeapKey s1 = h.intern_string(std::string_view("hi"));
  EXPECT_NE(s1, plain);
  EXPECT_EQ(h.intern_string(std::string_view("hi")), s1);
  EXPECT_FALSE(h.cell(plain)->content_hash());
}

TEST(VmCoreHeap, UnhashableAndNaNContentIsNeverShared) {
  Heap h;
  HeapKey atom = h.alloc_no_gc(HeapObject(AtomCell{I(1)}));
  auto with_atom = [&] { return seq(SeqKind::Vector, {VMValue::heap_ref(atom)}); };
  HeapKey x = h.intern_seq(with_atom());
  HeapKey y = h.intern_seq(with_atom());
  EXPECT_NE(x, y);
  EXPECT_FALSE(h.cell(x)->content_hash());

  const double nan = std::numeric_limits<double>::quiet_NaN();
  HeapKey n1 = h.intern_seq(seq(SeqKind::Vector, {F(nan)}));
  HeapKey n2 = h.intern_seq(seq(SeqKind::Vector, {F(nan)}));
  EXPECT_NE(n1, n2);
  EXPECT_EQ(h.hash_vmvalue(VMValue::heap_ref(n1)), h.hash_vmvalue(VMValue::heap_ref(n2)));

  // A stale key finds nothing and has no hash.
  EXPECT_EQ(h.get(HeapKey{x.slot, x.version + 2}), nullptr);
  EXPECT_FALSE(h.hash_vmvalue(VMValue::heap_ref(HeapKey{999, 1})));
}

TEST(VmCoreHeap, ContentHashIgnoresKeysAndSignOfZero) {
  Heap h;
  // The hash of a nested collection is that of its content, interned or not.
  HeapKey inner_interned = h.intern_seq(seq(SeqKind::Vector, {I(1)}));
  HeapKey inner_plain = h.alloc_no_gc(HeapObject(seq(SeqKind::Vector, {I(1)})));
  auto outer = [&](HeapKey inner) {
    return h.hash_vmvalue(VMValue::heap_ref(h.alloc_no_gc(HeapObject(seq(SeqKind::List, {VMValue::heap_ref(inner)})))));
  };
  EXPECT_EQ(outer(inner_interned), outer(inner_plain));
  // [0.0] and [-0.0] are equal as keys, so they hash alike and canonicalise to one key; interning
  // shares only identical content, so each keeps its own sign.
  HeapKey zero = h.intern_seq(seq(SeqKind::Vector, {F(0.0)}));
  HeapKey minus_zero = h.intern_seq(seq(SeqKind::Vector, {F(-0.0)}));
  EXPECT_NE(zero, minus_zero);
  EXPECT_EQ(h.hash_vmvalue(VMValue::heap_ref(zero)), h.hash_vmvalue(VMValue::heap_ref(minus_zero)));
  EXPECT_EQ(h.find_canonical(minus_zero), zero);
  EXPECT_EQ(h.intern_seq(seq(SeqKind::Vector, {F(0.0)})), zero);
}

TEST(VmCoreHeap, InhibitDepthNeverGoesBelowZero) {
  Heap h;
  h.allow_gc();
  EXPECT_EQ(h.gc_inhibit_depth(), 0u);
  h.inhibit_gc();
  h.inhibit_gc();
  h.allow_gc();
  EXPECT_EQ(h.gc_inhibit_depth(), 1u);
  EXPECT_EQ(h.gc_threshold(), Heap::kInitialGcThreshold);
}

// Keys of equal content are one key on every path of the machine's map and set helpers.
TEST(VmCoreHeap, MapKeysAndSetMembersByContent) {
  VM vm;
  VMValue s1 = vm.alloc_string("a");
  VMValue s2 = vm.alloc_string("a");
  EXPECT_NE(s1, s2);
  EXPECT_EQ(vm.canonicalize_key(s1), vm.canonicalize_key(s2));

  PersistentMap m = vm.map_insert(PersistentMap(), s1, I(1)).value();
  EXPECT_EQ(vm.map_get(m, s2).value(), I(1));
  EXPECT_TRUE(vm.map_remove(m, vm.alloc_string("a")).value().empty());

  PersistentSet s = vm.set_insert(PersistentSet(), new_vector(vm, {I(1), I(2)})).value();
  s = vm.set_insert(s, new_vector(vm, {I(1), I(2)})).value();
  EXPECT_EQ(s.size(), 1u);
  EXPECT_TRUE(vm.set_contains(s, new_vector(vm, {I(1), I(2)})).value());
  // Int 1, Float 1.0 and Ratio 1/1 stay three members; 0.0 and -0.0 one.
  for (VMValue v : {I(1), F(1.0), VMValue::ratio(1, 1), F(0.0), F(-0.0)}) s = vm.set_insert(s, v).value();
  EXPECT_EQ(s.size(), 5u);

  // Values without content (closures, atoms, keywords) stay as they are.
  VMValue atom = VMValue::heap_ref(vm.make<AtomCell>(AtomCell{I(1)}));
  EXPECT_EQ(vm.canonicalize_key(atom), atom);
  EXPECT_EQ(vm.canonicalize_key(VMValue::keyword(4)), VMValue::keyword(4));
  // A vector holding an atom keys by identity: the same object is found again.
  VMValue holder = new_vector(vm, {atom});
  PersistentMap m2 = vm.map_insert(PersistentMap(), holder, I(7)).value();
  EXPECT_EQ(vm.map_get(m2, holder).value(), I(7));
}

// A constant merged from a compiled unit and a key built at run time are one key, in both orders.
TEST(VmCoreHeap, EqualContentStaysOneKeyAcrossMergedUnits) {
  VM vm;
  auto unit_with = [](auto fill) {
    CompilationUnit u;
    Prototype p;
    fill(u.heap, p.constants);
    p.code.push_back(encode(OpCode::Return));
    u.prototypes.push_back(std::move(p));
    return u;
  };
  auto load = [&](CompilationUnit u) {
    auto idx = vm.load_unit(std::move(u));
    EXPECT_TRUE(idx.ok());
    return vm.prototypes[idx.value()].constants;
  };

  // (def m {[1 2] :x}) at run time, then a quoted [1 2] from a later form.
  PersistentMap m = vm.map_insert(PersistentMap(), new_vector(vm, {I(1), I(2)}), VMValue::keyword(9)).value();
  auto consts = load(unit_with([](Heap& h, std::vector<VMValue>& c) {
    c.push_back(VMValue::heap_ref(h.intern_seq(seq(SeqKind::Vector, {I(1), I(2)}))));
  }));
  EXPECT_EQ(vm.map_get(m, consts[0]).value(), VMValue::keyword(9));

  // A quoted map constant {"k" 1} looked up with a string made at run time.
  consts = load(unit_with([](Heap& h, std::vector<VMValue>& c) {
    VMValue k = VMValue::heap_ref(h.intern_string(std::string_view("k")));
    c.push_back(VMValue::heap_ref(h.intern_map(PersistentMap().insert(k, I(1)))));
  }));
  EXPECT_EQ(vm.map_get(map_of(vm, consts[0]), vm.alloc_string("k")).value(), I(1));

  // The same constant in two units is one object.
  auto a = load(unit_with([](Heap& h, std::vector<VMValue>& c) {
    c.push_back(VMValue::heap_ref(h.intern_set(PersistentSet().insert(I(5)))));
  }));
  auto b = load(unit_with([](Heap& h, std::vector<VMValue>& c) {
    c.push_back(VMValue::heap_ref(h.intern_set(PersistentSet().insert(I(5)))));
  }));
  EXPECT_EQ(a[0], b[0]);
  EXPECT_EQ(set_of(vm, a[0]).size(), 1u);
}

TEST(VmCoreHeap, MergeRemapsKeysAndRebasesPrototypes) {
  VM vm;
  vm.add_prototype(Prototype{});
  vm.add_prototype(Prototype{});
  CompilationUnit u;
  auto clauses = ClauseList::make();
  clauses->push_back(ClauseInfo{0, 1, false, {}, 1u});
  HeapKey tmpl = u.heap.alloc_no_gc(HeapObject(ClosureTemplate{clauses}));
  HeapKey str = u.heap.alloc_no_gc(HeapObject(varneth::platform::SharedString(std::string("s"))));
  HeapKey box = u.heap.alloc_no_gc(HeapObject(KeyBox{VMValue::heap_ref(str)}));
  Prototype body;
  body.arity = 1;
  Prototype entry;
  entry.constants = {VMValue::heap_ref(tmpl), VMValue::heap_ref(box)};
  entry.code = {encode_u16(OpCode::MakeClosure, 0), encode(OpCode::Return)};
  u.prototypes.push_back(std::move(body));
  u.prototypes.push_back(std::move(entry));
  auto idx = vm.load_unit(std::move(u));
  ASSERT_TRUE(idx.ok());
  EXPECT_EQ(idx.value(), 3u);
  const Prototype& p = vm.prototypes[3];
  EXPECT_EQ(arg_u16(p.code[0]), 2);
  const auto* t = vm.heap_as<ClosureTemplate>(p.constants[0]);
  ASSERT_TRUE(t);
  EXPECT_EQ((*t->clauses)[0].proto_idx, 2u);
  EXPECT_EQ(*(*t->clauses)[0].guard_proto_idx, 3u);
  const auto* kb = vm.heap_as<KeyBox>(p.constants[1]);
  ASSERT_TRUE(kb);
  EXPECT_EQ(vm.string_of(kb->value), "s");
}

TEST(VmCoreHeap, LanguageEqualityOfCollections) {
  VM vm;
  auto set_of_values = [&](std::initializer_list<VMValue> items) {
    PersistentSet s;
    for (VMValue v : items) s = s.insert(v);
    return VMValue::heap_ref(vm.heap.alloc_no_gc(HeapObject(std::move(s))));
  };
  VMValue one_and_float = set_of_values({I(1), F(1.0)});
  VMValue one_and_two = set_of_values({I(1), I(2)});
  EXPECT_FALSE(vm.values_equal(one_and_float, one_and_two));
  EXPECT_FALSE(vm.values_equal(one_and_two, one_and_float));
  EXPECT_TRUE(vm.values_equal(set_of_values({I(1)}), set_of_values({F(1.0)})));

  VMValue list = vm.make_list(std::vector<VMValue>{I(1), I(2)});
  EXPECT_TRUE(vm.values_equal(list, new_vector(vm, {I(1), F(2.0)})));
  EXPECT_FALSE(vm.heap.values_equal(list, new_vector(vm, {I(1), I(2)})));  // strict: kinds differ

  auto map1 = [&](VMValue v) {
    return VMValue::heap_ref(vm.heap.alloc_no_gc(HeapObject(PersistentMap().insert(VMValue::keyword(1), v))));
  };
  EXPECT_TRUE(vm.values_equal(map1(I(1)), map1(F(1.0))));
  EXPECT_FALSE(vm.values_equal(map1(I(1)), map1(I(2))));

  // Stale keys: the same key is equal, different stale keys are not.
  VMValue stale_a = VMValue::heap_ref(HeapKey{500, 1});
  EXPECT_TRUE(vm.values_equal(stale_a, stale_a));
  EXPECT_FALSE(vm.values_equal(stale_a, VMValue::heap_ref(HeapKey{501, 1})));
}

// Walks over values nested far deeper than any reader form stop instead of exhausting the stack.
// Hashing and every equality walk keep their work on the heap: nesting depth changes nothing.
TEST(VmCoreHeap, DeepNestingHashesAndComparesByContent) {
  VM vm;
  vm.heap.inhibit_gc();  // the values live in this test's variables only
  auto nest = [&](int depth, SeqKind kind, VMValue leaf) {
    VMValue v = leaf;
    for (int i = 0; i < depth; ++i) v = VMValue::heap_ref(vm.heap.alloc_no_gc(HeapObject(seq(kind, {v}))));
    return v;
  };
  VMValue a = nest(20000, SeqKind::Vector, I(0)), b = nest(20000, SeqKind::Vector, I(0));
  ASSERT_TRUE(vm.heap.hash_vmvalue(a));
  EXPECT_EQ(vm.heap.hash_vmvalue(a), vm.heap.hash_vmvalue(b));
  EXPECT_TRUE(vm.values_equal(a, b));
  EXPECT_TRUE(vm.heap.values_equal(a, b));
  EXPECT_EQ(vm.canonicalize_key(a), vm.canonicalize_key(b));
  // A difference at the bottom, by `=` and by content.
  VMValue c = nest(20000, SeqKind::List, F(0.0)), d = nest(20000, SeqKind::Vector, I(0));
  EXPECT_TRUE(vm.values_equal(c, d));
  EXPECT_FALSE(vm.heap.values_equal(c, d));
  EXPECT_FALSE(vm.values_equal(a, nest(20000, SeqKind::Vector, I(1))));
  EXPECT_EQ(equality_hash(vm.heap, c), equality_hash(vm.heap, d));
}

// Objects changed in turn over and over before a collection (two atoms set one after the other in
// a loop that allocates nothing) are each listed for the young collections once: the list grew by
// a key per change, without bound, and a young collection walked each change.
TEST(VmCoreHeap, ObjectsChangedInTurnAreRememberedOnce) {
  Heap h;
  const HeapKey a = h.alloc_no_gc(HeapObject(AtomCell{I(0)}));
  const HeapKey b = h.alloc_no_gc(HeapObject(AtomCell{I(0)}));
  h.collect({a, b});
  auto young_work = [&](int changes) {
    for (int i = 0; i < changes; ++i) {
      h.remember(a);
      h.remember(b);
    }
    const size_t before = h.total_work();
    h.mark_young({a, b});
    h.sweep();
    return h.total_work() - before;
  };
  young_work(1);
  const size_t once = young_work(1);  // listed for this collection and the one before
  EXPECT_LE(young_work(100000), once);
  // Changed again after that collection, an object is listed again: the next two walk it.
  const HeapKey inner = h.alloc_no_gc(HeapObject(SeqData{vec({I(1)}), SeqKind::Vector}));
  const HeapKey given = h.alloc_no_gc(HeapObject(SeqData{vec({VMValue::heap_ref(inner)}), SeqKind::Vector}));
  h.cell(a)->obj = HeapObject(AtomCell{VMValue::heap_ref(given)});
  h.remember(a);
  for (int i = 0; i < 2; ++i) {
    h.mark_young({a, b});
    h.sweep();
  }
  EXPECT_TRUE(h.cell(given));
}

// The slots of a heap that filled up and emptied stay made through a few full collections (a
// program that fills the heap again soon would otherwise fault their pages in anew each time), and
// are given back once that many passed without it.
TEST(VmCoreHeap, SlotsOfAFilledHeapOutlastAFewFullCollections) {
  Heap h;
  const HeapKey kept = h.alloc_no_gc(HeapObject(AtomCell{I(0)}));
  for (int i = 0; i < 200000; ++i) h.alloc_no_gc(HeapObject(AtomCell{I(i)}));
  h.collect({kept});
  const size_t made = h.slots_made();
  EXPECT_GE(made, 200000u);
  for (int i = 0; i < 7; ++i) {
    h.collect({kept});
    EXPECT_EQ(h.slots_made(), made);
  }
  for (int i = 0; i < 2; ++i) h.collect({kept});
  EXPECT_LT(h.slots_made(), made / 4);
  EXPECT_TRUE(h.cell(kept));
}

// A string made canonical twice finds the same canonical object; once a collection ended that
// object, the string becomes canonical itself (the collection may not leave a dead key behind).
TEST(VmCoreHeap, AStringsCanonicalObjectIsForgottenWhenItDies) {
  Heap h;
  const HeapKey filed = h.intern_string(std::string_view("a key of some length"));
  const HeapKey fresh = h.alloc_no_gc(HeapObject(varneth::platform::SharedString("a key of some length")));
  EXPECT_EQ(h.canonical_of(fresh), filed);
  EXPECT_EQ(h.canonical_of(fresh), filed);
  EXPECT_EQ(h.find_canonical(fresh), filed);
  h.collect({fresh});
  ASSERT_EQ(h.get(filed), nullptr);
  EXPECT_EQ(h.canonical_of(fresh), fresh);
  EXPECT_EQ(h.find_canonical(fresh), fresh);
  EXPECT_EQ(h.intern_string(std::string_view("a key of some length")), fresh);
}

// Texts near the length kept whole in the string table, and texts that differ only past it, or only
// in length (a trailing NUL): each text has one canonical object, found from a fresh copy, and no
// other text's.
TEST(VmCoreHeap, StringKeysCompareWholeAroundTheKeptLength) {
  const std::string prefix15 = "abcdefghijklmno";
  const std::vector<std::string> texts = {
      "", std::string(1, '\0'), "a", std::string("a\0", 2), prefix15.substr(0, 14), prefix15,
      prefix15 + "p", prefix15 + "q", prefix15 + std::string(1, '\0'), prefix15 + "pqrstuvwxyz0123456789",
      prefix15 + "pqrstuvwxyz0123456788", "\xc3\xa9t\xc3\xa9"};
  Heap h;
  std::vector<HeapKey> filed;
  for (const std::string& t : texts) filed.push_back(h.intern_string(std::string_view(t)));
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(h.intern_string(std::string_view(texts[i])), filed[i]);
    const HeapKey fresh = h.alloc_no_gc(HeapObject(varneth::platform::SharedString(texts[i])));
    EXPECT_EQ(h.key_for_lookup(fresh), filed[i]);
    EXPECT_EQ(h.canonical_of(fresh), filed[i]);
    for (size_t j = 0; j < i; ++j) EXPECT_NE(filed[j], filed[i]);
  }
  EXPECT_EQ(h.interned(), texts.size());
}

// Finding or removing a key whose content has no canonical object files nothing, and a key that is
// its own identity (a vector holding NaN) is still found as itself.
TEST(VmCoreHeap, LookupsThatMissFileNothing) {
  VM vm;
  PersistentMap m = vm.map_insert(PersistentMap(), vm.alloc_string("present"), I(1)).value();
  PersistentSet s = vm.set_insert(PersistentSet(), vm.alloc_string("member")).value();
  const size_t filed = vm.heap.interned();
  for (int i = 0; i < 100; ++i) {
    const VMValue absent = vm.alloc_string("absent " + std::to_string(i));
    EXPECT_FALSE(vm.map_get(m, absent).value());
    EXPECT_EQ(vm.map_remove(m, absent).value().size(), 1u);
    EXPECT_FALSE(vm.set_contains(s, absent).value());
    EXPECT_EQ(vm.set_remove(s, absent).value().size(), 1u);
  }
  EXPECT_EQ(vm.heap.interned(), filed);
  EXPECT_EQ(vm.map_get(m, vm.alloc_string("present")).value(), I(1));
  EXPECT_TRUE(vm.set_contains(s, vm.alloc_string("member")).value());
  EXPECT_TRUE(vm.map_remove(m, vm.alloc_string("present")).value().empty());

  const VMValue nan_key = new_vector(vm, {F(std::nan(""))});
  const PersistentMap by_identity = vm.map_insert(PersistentMap(), nan_key, I(2)).value();
  EXPECT_EQ(vm.map_get(by_identity, nan_key).value(), I(2));
  EXPECT_FALSE(vm.map_get(by_identity, new_vector(vm, {F(std::nan(""))})).value());
}

namespace {

// The content hash of a value that is not an object, streamed field by field: its marker, then its
// payload as little-endian integers.
uint64_t streamed_hash(VMValue v) {
  varneth::platform::SipHasher13 h;
  switch (v.kind()) {
    case ValueKind::Nil: h.write_u8(0); break;
    case ValueKind::Bool: h.write_u8(1), h.write_u8(v.bool_val() ? 1 : 0); break;
    case ValueKind::Int: h.write_u8(2), h.write_i64(v.int_val()); break;
    case ValueKind::Float: h.write_u8(3), h.write_u64(v.float_val() == 0.0 ? 0 : std::bit_cast<uint64_t>(v.float_val())); break;
    case ValueKind::Ratio: h.write_u8(4), h.write_i64(v.ratio_numer()), h.write_i64(v.ratio_denom()); break;
    case ValueKind::Symbol: h.write_u8(5), h.write_u32(v.intern_id()); break;
    case ValueKind::Keyword: h.write_u8(6), h.write_u32(v.intern_id()); break;
    case ValueKind::NativeFn: {
      const uint16_t n = v.native_index();
      const unsigned char bytes[2] = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8)};
      h.write_u8(7), h.write(bytes, 2);
      break;
    }
    case ValueKind::HeapRef: ADD_FAILURE(); break;
  }
  return h.finish();
}

// A list's or vector's stream: its marker, kind and count, then each item's hash.
uint64_t streamed_seq_hash(SeqKind kind, const std::vector<uint64_t>& item_hashes) {
  varneth::platform::SipHasher13 h;
  h.write_u8(10), h.write_u8(static_cast<uint8_t>(kind)), h.write_u64(item_hashes.size());
  for (uint64_t x : item_hashes) h.write_u64(x);
  return h.finish();
}

}  // namespace

// Values that are not objects, and short lists and vectors of them (hashed without a walk), hash as
// their streams do, whether a vector keeps its items in one run or in several, and nested in a
// longer vector (hashed by the walk) as alone.
TEST(VmCoreHeap, ContentHashesOfPlainValuesAndShortSequencesFollowTheirStreams) {
  const std::vector<VMValue> values = {
      VMValue::nil(), VMValue::boolean(false), VMValue::boolean(true), I(0), I(-1), I(0x0123456789ABCDEF),
      I(INT64_MIN), F(1.5), F(-0.0), F(std::numeric_limits<double>::quiet_NaN()), VMValue::ratio(-3, 7),
      VMValue::ratio(INT64_MAX, 0x0102030405060708), VMValue::symbol(0xA1B2C3D4), VMValue::keyword(7),
      VMValue::native_fn(0xBEEF), I(-257), I(-256), I(5), I(767), I(768)};
  Heap h;
  for (VMValue v : values) EXPECT_EQ(h.hash_vmvalue(v), streamed_hash(v)) << v.debug_text();

  for (size_t n = 0; n <= Heap::kShortKey + 1; ++n) {
    SCOPED_TRACE(n);
    std::vector<VMValue> items(values.begin() + 3, values.begin() + 3 + n);
    std::vector<uint64_t> item_hashes;
    for (VMValue v : items) item_hashes.push_back(streamed_hash(v));
    for (SeqKind kind : {SeqKind::List, SeqKind::Vector}) {
      const uint64_t want = streamed_seq_hash(kind, item_hashes);
      const PersistentVector one_run = PersistentVector::from_range(items.begin(), items.end());
      PersistentVector split;  // the first half pushed at the front: a head apart from the tail
      for (size_t i = n / 2; i < n; ++i) split = split.push_back(items[i]);
      for (size_t i = n / 2; i-- > 0;) split = split.push_front(items[i]);
      if (n >= 2 && n <= Heap::kShortKey) {
        EXPECT_TRUE(Heap::short_plain_run(SeqData{one_run, kind}));
        EXPECT_FALSE(Heap::short_plain_run(SeqData{split, kind}));
      }
      const uint64_t by_equality = equality_hash(h, VMValue::heap_ref(h.alloc_no_gc(HeapObject(SeqData{split, kind}))));
      for (const PersistentVector& data : {one_run, split}) {
        const HeapKey k = h.alloc_no_gc(HeapObject(SeqData{data, kind}));
        EXPECT_EQ(equality_hash(h, VMValue::heap_ref(k)), by_equality);
        EXPECT_EQ(h.hash_vmvalue(VMValue::heap_ref(k)), want);
        const HeapKey outer = h.alloc_no_gc(HeapObject(seq(kind, {VMValue::heap_ref(k), I(1), I(2), I(3), I(4), I(5),
                                                                    I(6), I(7), I(8)})));
        std::vector<uint64_t> outer_items = {want};
        for (int i = 1; i <= 8; ++i) outer_items.push_back(streamed_hash(I(i)));
        EXPECT_EQ(h.hash_vmvalue(VMValue::heap_ref(outer)), streamed_seq_hash(kind, outer_items));
      }
    }
  }
}

// A key changed in place after a lookup found its canonical object is found by its new content,
// on both ways of making it a key.
TEST(VmCoreHeap, AKeyChangedInPlaceIsFoundByItsNewContent) {
  VM vm;
  const VMValue a = vm.canonicalize_key(new_vector(vm, {I(1), I(2)}));
  const VMValue b = vm.canonicalize_key(new_vector(vm, {I(3), I(2)}));
  const VMValue v = new_vector(vm, {I(1), I(2)});
  auto set_first = [&](int64_t x) {
    GcCell& cell = *vm.heap.cell(v.heap_key());
    const VMValue pair[2] = {I(0), I(x)};
    ASSERT_TRUE(vm.update_in_place(v.heap_key(), cell, [&](HeapObject& obj, bool& refs) {
      return set_items(std::get<SeqData>(obj.data).data, pair, refs);
    }));
  };
  EXPECT_EQ(vm.heap.key_for_lookup(v.heap_key()), a.heap_key());
  set_first(3);
  EXPECT_EQ(vm.heap.key_for_lookup(v.heap_key()), b.heap_key());
  EXPECT_EQ(vm.heap.canonical_of(v.heap_key()), b.heap_key());
  set_first(5);
  EXPECT_EQ(vm.heap.key_for_lookup(v.heap_key()), v.heap_key());
  EXPECT_EQ(vm.heap.canonical_of(v.heap_key()), v.heap_key());
  EXPECT_EQ(vm.heap.find_canonical(v.heap_key()), v.heap_key());
}
