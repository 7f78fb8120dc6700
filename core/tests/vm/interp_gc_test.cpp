// The collector: what it reclaims, when it runs, and that running code's values are roots.
#include <optional>

#include "tests/vm/interp_test_util.h"

using namespace varneth::vm;
using namespace varneth::vm::testing;

namespace {

TEST(VmInterpGc, ReclaimsUnreachableAndSetsThreshold) {
  Machine m;
  m.vm.heap.set_min_gc_threshold(1 << 20);
  VMValue kept = m.vm.alloc_string("kept");
  m.vm.set_global("kept", kept);
  VMValue lost = m.vm.alloc_string("lost");
  VMValue interned = m.vm.intern_string("only in the table");
  const size_t before = m.vm.heap.size();
  m.vm.collect_garbage();
  EXPECT_EQ(m.vm.heap.size(), before - 2);
  EXPECT_TRUE(m.vm.heap.get(kept.heap_key()));
  EXPECT_FALSE(m.vm.heap.get(lost.heap_key()));
  EXPECT_FALSE(m.vm.heap.get(interned.heap_key()));
  // The freed slot is reused; the stale key still finds nothing.
  VMValue fresh = m.vm.alloc_string("fresh");
  EXPECT_FALSE(m.vm.heap.get(lost.heap_key()));
  EXPECT_NE(m.vm.intern_string("only in the table"), interned);
  (void)fresh;

  // Thresholds: young collections come at the floor after a full one; the next full one once young
  // ones walked the work of the last full one (cells and the items of live collections), at least
  // the floor. A collection of many plain items counts by its items, though it is one object.
  std::vector<VMValue> live;
  for (int i = 0; i < 600; ++i) live.push_back(m.vm.alloc_string("x"));
  m.vm.set_global("live", m.vm.make_vector(PersistentVector::from_range(live.begin(), live.end())));
  m.vm.collect_garbage();
  EXPECT_GT(m.vm.heap.live_work(), 600 * Heap::kCellWork);
  EXPECT_EQ(m.vm.heap.gc_threshold(), size_t{1} << 20);
  std::vector<VMValue> refs(100000, m.vm.alloc_string("y"));  // 1.6 MB of items
  m.vm.set_global("live", m.vm.make_vector(PersistentVector::from_range(refs.begin(), refs.end())));
  m.vm.collect_garbage();
  EXPECT_GE(m.vm.heap.full_threshold(), 100000 * sizeof(VMValue));
  EXPECT_EQ(m.vm.heap.full_threshold(), m.vm.heap.live_work());
  EXPECT_EQ(m.vm.heap.gc_threshold(), size_t{1} << 20);
  EXPECT_EQ(m.vm.heap.gc_debt(), 0u);
  // A floor of 0 (stress testing): every allocation point collects, but over a large heap only
  // once a share of its work is allocated.
  m.vm.heap.set_min_gc_threshold(0);
  m.vm.collect_garbage();
  EXPECT_GT(m.vm.heap.live_work(), Heap::kStressFullHeap);
  EXPECT_EQ(m.vm.heap.gc_threshold(), m.vm.heap.live_work() / Heap::kStressShare);
  m.vm.heap.set_min_gc_threshold(1 << 20);
  // Items without heap references are walked once: the parts found free of them are skipped after,
  // in a vector and in a map alike, also once the collection grows.
  std::vector<VMValue> ints(100000, I(7));
  PersistentVector iv = PersistentVector::from_range(ints.begin(), ints.end());
  PersistentMap::Builder mb;
  for (int i = 0; i < 100000; ++i) mb.insert(I(i), I(i));
  PersistentMap im = mb.finish();
  m.vm.heap.inhibit_gc();  // the parts are held by nothing until the last one is made
  m.vm.set_global("live", m.vm.make_vector(PersistentVector{m.vm.make_vector(iv), m.vm.intern_map(im)}));
  m.vm.heap.allow_gc();
  m.vm.collect_garbage();
  m.vm.collect_garbage();
  EXPECT_EQ(m.vm.heap.gc_threshold(), size_t{1} << 20);
  m.vm.heap.inhibit_gc();
  VMValue z = m.vm.alloc_string("z");
  VMValue grown = m.vm.make_vector(iv.push_back(z));
  m.vm.set_global("live", m.vm.make_vector(PersistentVector{grown, m.vm.intern_map(im.insert(I(-1), z))}));
  m.vm.heap.allow_gc();
  m.vm.collect_garbage();
  EXPECT_EQ(m.vm.heap.gc_threshold(), size_t{1} << 20);
  EXPECT_TRUE(m.vm.heap.get(z.heap_key()));  // found through the new parts
  m.vm.set_global("live", m.vm.make_vector(PersistentVector{grown}));
  m.vm.collect_garbage();
  EXPECT_TRUE(m.vm.heap.get(z.heap_key()));
  // Copies made by persistent edits of a clean map are clean when what they add holds no
  // references, so no walk sees them; an edit that adds a reference (a new key, in a new subtree
  // where two keys meet, or a replaced value) is walked.
  PersistentMap pm;
  for (int i = 0; i < 20000; ++i) pm = pm.insert(I(i), I(i));
  m.vm.set_global("live", m.vm.intern_map(pm));
  m.vm.collect_garbage();
  EXPECT_LT(m.vm.heap.live_work(), 1000 * Heap::kCellWork);
  std::vector<VMValue> held;
  for (int i = 0; i < 50; ++i) {
    held.push_back(m.vm.alloc_string("new key " + std::to_string(i)));
    pm = pm.insert(i % 2 ? held.back() : I(100000 + i), i % 2 ? I(i) : held.back());
  }
  held.push_back(m.vm.alloc_string("replaced"));
  pm = pm.insert(I(7), held.back());
  m.vm.set_global("live", m.vm.intern_map(pm));
  m.vm.collect_garbage();
  m.vm.collect_garbage();
  for (const VMValue& v : held) EXPECT_TRUE(m.vm.heap.get(v.heap_key()));
  // A collection found free of references is from then on marked without a walk; one that shares
  // a tree holding references with another one walked first in the same collection is not.
  for (int order = 0; order < 4; ++order) {
    std::vector<VMValue> strs;
    for (int i = 0; i < (order < 2 ? 1024 : 1056); ++i) strs.push_back(m.vm.alloc_string("shared " + std::to_string(i)));
    PersistentVector a = PersistentVector::from_range(strs.begin(), strs.end());
    for (int i = 0; i < 64; ++i) a = a.push_back(I(i));  // ends without references
    PersistentVector b = a.push_back(I(1));
    VMValue av = m.vm.make_vector(a), bv = m.vm.make_vector(b);
    VMValue nums = m.vm.make_vector(iv);
    m.vm.set_global("live", m.vm.make_vector(order % 2 ? PersistentVector{av, bv, nums} : PersistentVector{bv, av, nums}));
    m.vm.collect_garbage();
    m.vm.set_global("live", m.vm.make_vector(PersistentVector{bv, nums}));
    m.vm.collect_garbage();
    m.vm.collect_garbage();
    for (const VMValue& v : strs) ASSERT_TRUE(m.vm.heap.get(v.heap_key())) << order;
    EXPECT_TRUE(m.vm.heap.get(nums.heap_key()));
  }
  m.vm.set_global("live", VMValue::nil());
  m.vm.heap.set_min_gc_threshold(0);
  m.vm.collect_garbage();
  EXPECT_EQ(m.vm.heap.gc_threshold(), 0u);
  m.vm.heap.set_min_gc_threshold(1 << 20);
  m.vm.collect_garbage();
  EXPECT_EQ(m.vm.heap.gc_threshold(), size_t{1} << 20);
  EXPECT_FALSE(m.vm.heap.get(z.heap_key()));

  // An atom that refers to itself goes once nothing else does.
  HeapKey atom = m.vm.heap.alloc_no_gc(HeapObject(AtomCell{}));
  VMValue cyc = m.vm.make_vector(PersistentVector{VMValue::heap_ref(atom)});
  m.vm.heap.get_as_mut<AtomCell>(atom)->value = cyc;
  m.vm.collect_garbage();
  EXPECT_FALSE(m.vm.heap.get(atom));
}

// Interned objects that die leave the tables, whether a few die among many plain objects (erased
// one by one) or many die at once (a pass over the tables); the survivors stay the one object of
// their content.
TEST(VmInterpGc, DeadInternedObjectsLeaveTheTables) {
  struct Case {
    int interned_dead, plain_dead;
  } cases[] = {{10, 5000}, {3000, 10}, {0, 3000}};
  for (const Case& c : cases) {
    Machine m;
    m.vm.heap.set_min_gc_threshold(1 << 30);
    std::vector<VMValue> kept, gone;
    for (int i = 0; i < 2000; ++i) kept.push_back(m.vm.intern_string("kept " + std::to_string(i)));
    m.vm.set_global("kept", m.vm.make_vector(PersistentVector::from_range(kept.begin(), kept.end())));
    for (int i = 0; i < c.interned_dead; ++i) gone.push_back(m.vm.intern_string("gone " + std::to_string(i)));
    for (int i = 0; i < c.plain_dead; ++i) m.vm.alloc_string("plain " + std::to_string(i));
    const size_t before = m.vm.heap.interned();
    m.vm.collect_garbage();
    EXPECT_EQ(m.vm.heap.interned(), before - gone.size()) << c.interned_dead;
    for (int i = 0; i < 2000; i += 7) ASSERT_EQ(m.vm.intern_string("kept " + std::to_string(i)), kept[i]);
    for (size_t i = 0; i < gone.size(); i += 7) {
      ASSERT_FALSE(m.vm.heap.get(gone[i].heap_key()));
      ASSERT_NE(m.vm.intern_string("gone " + std::to_string(i)), gone[i]);
    }
  }
}

// The strings of single characters below U+0800 are the canonical ones, one per character while
// it lives, made again once collected; any other text is a new string each time.
TEST(VmInterpGc, OneCharacterStringsAreSharedWhileTheyLive) {
  Machine m;
  const std::string chars[] = {"a", " ", std::string(1, '\0'), "\x7f", "\xc2\x80", "\xc3\xa9", "\xdf\xbf"};
  std::vector<HeapKey> first;
  for (const std::string& c : chars) {
    const VMValue v = m.vm.char_string(c);
    ASSERT_EQ(m.text(v), c);
    EXPECT_EQ(m.vm.char_string(c), v) << c;
    EXPECT_EQ(m.vm.intern_string(c), v) << c;
    first.push_back(v.heap_key());
  }
  const std::string unshared[] = {"ab", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "", "\xc1\xbf", "a\xcc"};
  for (const std::string& c : unshared) {
    const VMValue v = m.vm.char_string(c);
    ASSERT_EQ(m.text(v), c);
    EXPECT_NE(m.vm.char_string(c), v) << c;
  }
  // Kept: the same string after a collection; unreferenced: collected, then made anew.
  const VMValue kept = m.keep(m.vm.char_string("a"));
  m.vm.collect_garbage();
  EXPECT_EQ(m.vm.char_string("a"), kept);
  EXPECT_FALSE(m.vm.heap.get(first[5]));
  const VMValue again = m.vm.char_string("\xc3\xa9");
  EXPECT_EQ(m.text(again), "\xc3\xa9");
  EXPECT_EQ(m.vm.intern_string("\xc3\xa9"), again);
}

// The items of a result a native builds while it calls back are roots; a young collection takes
// only those it does not know to be old, so a long result costs each collection what was added
// lately (each one took every item: a map over a long collection collected in quadratic time).
TEST(VmInterpGc, YoungCollectionsTakeTheNewItemsOfResultsBeingBuilt) {
  Machine m;
  m.vm.heap.set_min_gc_threshold(1 << 20);
  RootedVectorBuilder out(m.vm);
  std::vector<VMValue> items;
  auto add = [&](int n) {  // strings, and vectors holding a fresh string reached through them only
    for (int i = 0; i < n; ++i) {
      VMValue s = m.vm.alloc_string("item " + std::to_string(items.size()));
      items.push_back(i % 2 ? s : m.vm.make_vector(PersistentVector{s}));
      out.push_back(items.back());
    }
  };
  auto young_work = [&] {
    EXPECT_FALSE(m.vm.heap.full_collection_due());
    const size_t before = m.vm.heap.total_work();
    m.vm.collect_due();
    return m.vm.heap.total_work() - before;
  };
  auto all_live = [&] {
    for (const VMValue& v : items) {
      const HeapObject* o = m.vm.heap.get(v.heap_key());
      if (!o) return false;
      if (const SeqData* s = o->as_seq(); s && !m.vm.heap.get(s->data[0].heap_key())) return false;
    }
    return true;
  };
  add(40000);  // collections come meanwhile
  EXPECT_TRUE(all_live());
  m.vm.collect_garbage();
  const size_t whole = 40000 * sizeof(HeapKey);
  EXPECT_LT(young_work(), whole / 10);
  // New items turn old over two young collections, and are not taken after that.
  add(1000);
  young_work();
  young_work();
  EXPECT_TRUE(all_live());
  EXPECT_LT(young_work(), whole / 10);
  EXPECT_TRUE(all_live());
  add(1000);
  young_work();
  m.vm.collect_garbage();
  EXPECT_LT(young_work(), whole / 10);
  EXPECT_TRUE(all_live());
  EXPECT_EQ(m.vm.heap.verify(m.vm.collect_roots(false), false), std::nullopt);
}

// What natives keep while they call back is rooted: the values of each scope (the few it holds
// itself and those past them in the machine's list) and the results being built, in nested scopes
// too, through young and full collections; a builder that ends before one made inside it leaves
// the other rooted; once the scopes end, their values are garbage.
TEST(VmInterpGc, WhatNativesKeepWhileCallingBackIsRooted) {
  Machine m;
  m.vm.heap.set_min_gc_threshold(1 << 20);
  int made = 0;
  auto fresh = [&] {  // a vector reaching a fresh string through itself only
    const VMValue s = m.vm.alloc_string("v" + std::to_string(made++));
    return m.vm.make_vector(PersistentVector{s});
  };
  auto holds = [&](VMValue v, int n) {
    const SeqData* s = m.vm.heap_as<SeqData>(v);
    return s && s->data.size() == 1 && m.text(s->data[0]) == "v" + std::to_string(n);
  };
  std::vector<HeapKey> gone;
  {
    CallbackScope outer(m.vm);
    for (int i = 0; i < 7; ++i) outer.keep(fresh());  // 0-6
    std::optional<RootedVectorBuilder> first(std::in_place, m.vm);
    first->push_back(fresh());  // 7
    {
      CallbackScope inner(m.vm);
      inner.keep_all(std::vector<VMValue>{fresh(), fresh()});  // 8, 9
      RootedVectorBuilder second(m.vm);
      second.push_back(fresh());  // 10
      first->push_back(fresh());  // 11
      for (bool full : {false, true, false}) {
        full ? m.vm.collect_garbage() : m.vm.collect_due();
        for (int i = 0; i < 7; ++i) EXPECT_TRUE(holds(outer[i], i)) << i << " full " << full;
        EXPECT_TRUE(holds(inner[0], 8) && holds(inner[1], 9)) << full;
        bool built = true;
        first->for_each_root(false, [&](const VMValue& v) { built = built && (holds(v, 7) || holds(v, 11)); });
        second.for_each_root(false, [&](const VMValue& v) { built = built && holds(v, 10); });
        EXPECT_TRUE(built) << full;
      }
      gone.push_back(inner[0].heap_key());
      first->for_each_root(false, [&](const VMValue& v) { gone.push_back(v.heap_key()); });
      first.reset();
      m.vm.collect_garbage();
      second.for_each_root(false, [&](const VMValue& v) { EXPECT_TRUE(holds(v, 10)); });
      EXPECT_EQ(outer.size(), 7u);
      EXPECT_TRUE(holds(outer[6], 6));
    }
    m.vm.collect_garbage();
    for (int i = 0; i < 7; ++i) EXPECT_TRUE(holds(outer[i], i)) << i;
    gone.push_back(outer[0].heap_key());
    gone.push_back(outer[6].heap_key());
  }
  m.vm.collect_garbage();
  for (HeapKey k : gone) EXPECT_FALSE(m.vm.heap.get(k));
}

// A large structure held unchanged is walked by full collections far less often than one that
// may have died: a global naming another value, or an old object changed, brings the usual pace
// back, and the structure dropped is freed soon.
TEST(VmInterpGc, FullCollectionsWaitWhileNoOldObjectCanHaveDied) {
  enum class Drop { None, Global, Atom };
  struct Outcome {
    int young_before_full;
    bool rows_freed;
  };
  auto run = [](Drop drop) {
    Machine m;
    m.vm.heap.set_min_gc_threshold(64 * 1024);
    m.vm.heap.inhibit_gc();
    std::vector<VMValue> rows;
    for (int i = 0; i < 20000; ++i)
      rows.push_back(m.vm.make_vector(PersistentVector{m.vm.alloc_string("row " + std::to_string(i))}));
    const VMValue table = m.vm.make_vector(PersistentVector::from_range(rows.begin(), rows.end()));
    // Held by a global, or by an atom a global holds.
    const VMValue atom = VMValue::heap_ref(m.vm.make<AtomCell>(AtomCell{drop == Drop::Atom ? table : VMValue()}));
    m.vm.set_global("table", drop == Drop::Atom ? VMValue() : table);
    m.vm.set_global("atom", atom);
    m.vm.heap.allow_gc();
    m.vm.collect_garbage();
    if (drop == Drop::Global) m.vm.set_global("table", VMValue());
    if (drop == Drop::Atom) {
      m.vm.heap.get_as_mut<AtomCell>(atom.heap_key())->value = VMValue();
      m.vm.heap.remember(atom.heap_key());
    }
    for (int young = 0; young < 1000; ++young) {
      while (!m.vm.heap.needs_gc()) m.vm.heap.alloc_no_gc(HeapObject(AtomCell{}));
      if (m.vm.heap.full_collection_due()) {
        m.vm.collect_due();
        return Outcome{young, !m.vm.heap.get(rows[0].heap_key()) && !m.vm.heap.get(table.heap_key())};
      }
      m.vm.collect_due();
    }
    return Outcome{1000, false};
  };
  const Outcome kept = run(Drop::None);
  EXPECT_FALSE(kept.rows_freed);
  for (Drop drop : {Drop::Global, Drop::Atom}) {
    const Outcome dropped = run(drop);
    EXPECT_TRUE(dropped.rows_freed) << static_cast<int>(drop);
    EXPECT_GE(kept.young_before_full, 3 * dropped.young_before_full) << static_cast<int>(drop);
  }
}

TEST(VmInterpGc, CollectsOnlyAtAllocationPointsOutsideNatives) {
  Machine m;
  m.vm.heap.set_min_gc_threshold(64 * 1024);
  while (m.vm.heap.gc_debt() + Heap::kCellWork + 4 < 64 * 1024) m.vm.heap.alloc_no_gc(HeapObject(AtomCell{}));
  const size_t full = m.vm.heap.size();
  m.vm.alloc_string("last");
  EXPECT_EQ(m.vm.heap.size(), full + 1);  // below the threshold: no collection
  m.vm.alloc_string("next");
  EXPECT_LT(m.vm.heap.size(), 100u);  // reached: collected first

  // Inside a native (and its callbacks) nothing is collected, however much is allocated.
  m.vm.heap.set_min_gc_threshold(8);
  Asm a(m.vm);
  a.i(5000).native(kAllocStr, 1).ret();
  VMValue s = m.run(a.done());
  EXPECT_EQ(m.text(s), "kept");
  EXPECT_GT(m.vm.heap.size(), 5000u);
}

TEST(VmInterpGc, ValuesOfRunningCodeSurviveCollections) {
  Machine m;
  m.vm.heap.set_min_gc_threshold(0);  // every allocation point collects
  // A closure over a fresh vector, a variadic clause's rest list, a string pattern's characters,
  // map keys built at run time, and a perform's arguments: all must survive.
  Asm body(m.vm, 1, 2, true);  // (fn [a & r] [a r upvalue])
  body.local(0).local(1).op(OpCode::GetUpvalue, 0).u16(OpCode::MakeVector, 3).ret();
  uint32_t bp = body.done();
  Asm a(m.vm, 0, 1);
  a.i(1).i(2).u16(OpCode::MakeVector, 2).closure(bp, 1).set_local(0);
  a.i(7).i(8).i(9).local(0).call(3);                       // [7 (8 9) [1 2]]
  a.i(3).i(4).u16(OpCode::MakeVector, 2).konst(m.kw("k")).u16(OpCode::MakeMap, 1);  // {[3 4] :k}
  a.u16(OpCode::MakeVector, 2).ret();
  VMValue v = m.run(a.done());
  auto parts = m.items(v);
  ASSERT_EQ(parts.size(), 2u);
  auto first = m.items(parts[0]);
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0], I(7));
  EXPECT_EQ(m.items(first[1]), (std::vector<VMValue>{I(8), I(9)}));
  EXPECT_EQ(m.items(first[2]), (std::vector<VMValue>{I(1), I(2)}));
  VMValue probe = m.vm.make_vector(PersistentVector{I(3), I(4)});
  EXPECT_EQ(m.vm.map_get(*m.vm.heap_as<PersistentMap>(parts[1]), probe).value(), m.kw("k"));

  // A continuation queued on its handler keeps the clause's values alive until it is put back.
  Asm cl(m.vm, 2, 3);  // (ask [x k] (let [s (str-ish)] (vector s (k x))))
  cl.i(3).native(kAllocStr, 1).set_local(2).local(2).local(0).local(1).call(1).u16(OpCode::MakeVector, 2).ret();
  uint32_t clp = cl.done();
  Asm b(m.vm);
  b.u16(OpCode::Const, b.sym("ask")).closure(clp).u16(OpCode::MakeMap, 1).push_handler("E");
  b.i(5).perform("E", "ask", 1).i(100).native(kAllocStr, 1).op(OpCode::Pop).op(OpCode::PopHandler).ret();
  VMValue r = m.run(b.done());
  auto rp = m.items(r);
  ASSERT_EQ(rp.size(), 2u);
  EXPECT_EQ(m.text(rp[0]), "kept");
  EXPECT_EQ(rp[1], I(5));
}

}  // namespace
