// The collector: stop-the-world, non-moving mark and sweep over the machine's roots.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/stack_guard.h"
#include "vm/vm.h"

namespace varneth::vm {

namespace {

// The stack a whole collection may take, and the stack switching to a fresh segment takes: marking
// works through a list, but tracing a collection and destroying one recurse as deep as its tree,
// and frames are large in some builds (a collection of a large heap took about 3 KB optimised,
// 25 KB under AddressSanitizer).
constexpr size_t kCollectionRoom = (size_t{12} << 10) * kFrameGrowth;
constexpr size_t kSwitchRoom = (size_t{4} << 10) * kFrameGrowth;

// Whether a collection may not start on the stack in use. It then runs `again` on a fresh stack
// segment, or, with too little stack left even for the switch or where no segment can be had, not
// at all: the heap stays as it was, and a later allocation point collects.
template <class F>
bool collected_elsewhere(F again) {
  if (!stack_nearly_exhausted(0, kCollectionRoom)) return false;
  if (!stack_nearly_exhausted(0, kSwitchRoom)) run_on_fresh_stack(again);
  return true;
}

// A value's key; with `full`, a native function it is noted.
void push_value(std::vector<HeapKey>& out, const VMValue& v, FullMarks* full = nullptr) {
  if (v.is_heap_ref()) out.push_back(v.heap_key());
  else if (full) full->note(v);
}
void push_opt(std::vector<HeapKey>& out, const std::optional<HeapKey>& k) {
  if (k) out.push_back(*k);
}

// Which entries of the installed handlers' waiting clauses to visit: all, those changed since the
// collection before last (what a young collection takes as roots), or the others.
enum class WaitingPart { All, Changed, Unchanged };

// Calls `f(q, from, to)` on the waiting clauses of the installed handlers (entries [from, to) of
// a handler's queue q: the part asked) and on all those waiting on a handler such a clause holds,
// however deep.
template <class F>
void for_each_waiting(std::span<const Handler> installed, WaitingPart part, F&& f) {
  std::vector<const WaitingQueue*> held;
  auto visit = [&](const WaitingQueue& q, size_t from, size_t to) {
    if (from == to) return;
    f(q, from, to);
    for (size_t i = from; i < to; ++i)
      if (const uint32_t at = q.pending[i].held; at < q.held.size())
        for (const Handler& inner : q.held[at]) held.push_back(&inner.queue);
  };
  for (const Handler& h : installed) {
    const size_t changed = h.queue.changed_from(), n = h.queue.pending.size();
    if (part == WaitingPart::All) visit(h.queue, 0, n);
    else if (part == WaitingPart::Changed) visit(h.queue, changed, n);
    else visit(h.queue, 0, changed);
  }
  while (!held.empty()) {
    const WaitingQueue& q = *held.back();
    held.pop_back();
    visit(q, 0, q.pending.size());
  }
}

// What entries [from, to) of the waiting clauses of q hold: their values, frames' closures and
// marks (the continuations their clauses received among them), and what their handlers handle with
// (their own waiting clauses are visited as entries).
void push_waiting(std::vector<HeapKey>& out, const WaitingQueue& q, size_t from, size_t to, FullMarks* full = nullptr) {
  for (size_t i = q.values_from(from); i < q.values_from(to); ++i) push_value(out, q.values[i], full);
  for (size_t i = q.frames_from(from); i < q.frames_from(to); ++i) {
    const CapturedFrame& f = q.frames[i];
    if (f.closure) out.push_back(*f.closure);
    if (f.handler_guard) out.push_back(*f.handler_guard);
  }
  for (size_t i = from; i < to; ++i) {
    const Waiting& w = q.pending[i];
    if (w.held < q.held.size())
      for (const CapturedHandler& inner : q.held[w.held]) {
        push_opt(out, inner.handles.closure);
        push_opt(out, inner.handles.table);
      }
  }
}

}  // namespace

size_t Heap::trace_object(const HeapObject& obj, std::vector<HeapKey>& work, size_t* held, FullMarks* full,
                          bool* no_refs, const platform::SlotMap<GcCell>* young) {
  size_t items = 0;
  bool any_refs = false;
  // Every item a collection holds, walked or found free earlier: what a collection at every
  // allocation point would cost to repeat, used to pace stress collections.
  size_t holds = 0;
  auto clauses = [&](const ClauseList& list) {
    if (!full || !list) return;
    for (const ClauseInfo& ci : *list) {
      full->protos.push_back(ci.proto_idx);
      if (ci.guard_proto_idx) full->protos.push_back(*ci.guard_proto_idx);
    }
  };
  bool newborn = false;  // in a young walk: a reference to an object that survived no collection yet
  // Whether the value is one a walk must see again: a heap object, or a native function (noted in a
  // full walk).
  auto push_ref = [&](const VMValue& v) {
    if (!v.is_heap_ref()) {
      if (!v.is_native_fn()) return false;
      if (full) full->note(v);
      return true;
    }
    work.push_back(v.heap_key());
    if (young && young->newborn(v.heap_key())) newborn = true;
    return true;
  };
  // Collections skip the parts an earlier walk found free of heap references (those parts never
  // change), so walking a large collection again costs only what was added since. The work counted
  // is that of the items the next walk will see again; items found free were walked once, and that
  // is paid for by their allocation. A run holds values, or map entries of two values each. A young
  // walk of a map or set skips the parts an earlier walk found to hold old objects only; a part
  // holding an object that survived no collection yet is walked again the next time (the object
  // is old after that).
  auto scan_values = [&](const auto* es, size_t n) -> unsigned {
    constexpr bool kEntries = !std::is_same_v<std::decay_t<decltype(*es)>, VMValue>;
    bool refs = false;
    newborn = false;
    for (size_t i = 0; i < n; ++i) {
      if constexpr (kEntries) {
        refs |= push_ref(es[i].first);
        refs |= push_ref(es[i].second);
      } else {
        refs |= push_ref(es[i]);
      }
    }
    if (refs) items += (kEntries ? 2 : 1) * n;
    any_refs |= refs;
    return (refs ? platform::kScanDirty : 0) | (newborn ? platform::kScanYoung : 0);
  };
  std::visit(
      [&](const auto& o) {
        using T = std::decay_t<decltype(o)>;
        // Strings, regexes, effects and continuations are tagged and never traced (Heap::holds_no_refs).
        if constexpr (std::is_same_v<T, SeqData>) {
          holds = o.data.size();
          o.data.scan_clean(scan_values);
          // Parts entered by another vector earlier in this walk were not seen here: the tree's
          // own flag tells whether it is free.
          if (no_refs) *no_refs = !any_refs && o.data.tree_clean();
        } else if constexpr (std::is_same_v<T, PersistentSet> || std::is_same_v<T, PersistentMap>) {
          holds = (std::is_same_v<T, PersistentMap> ? 2 : 1) * o.size();
          o.scan_clean(scan_values, young != nullptr);
          if (no_refs) *no_refs = o.clean();
        } else if constexpr (std::is_same_v<T, Closure>) {
          for (const VMValue& v : o.upvalues) push_value(work, v, full);
          clauses(o.clauses);
        } else if constexpr (std::is_same_v<T, ClosureTemplate>) {
          clauses(o.clauses);
        } else if constexpr (std::is_same_v<T, AtomCell> || std::is_same_v<T, KeyBox>) {
          push_value(work, o.value, full);
        } else if constexpr (std::is_same_v<T, OpticKind>) {
          for_each_optic_key(o, [&](HeapKey k) { work.push_back(k); });
          if (const auto* c = std::get_if<optic::Compare>(&o); c && full) full->note(c->value);
        } else if constexpr (std::is_same_v<T, VariantInstance>) {
          for (const VMValue& v : o.fields) push_value(work, v, full);
          if (full) full->types.set(o.type_id());
        }
      },
      obj.data);
  if (held) *held += kCellWork + holds * sizeof(VMValue);
  return kCellWork + items * sizeof(VMValue);
}

void Heap::remember(HeapKey key) {
  GcCell* c = objects_.get(key);
  if (!c) return;
  // A collection found to hold no references (marked by its bits alone) may hold some now.
  objects_.untag(key);
  // A newborn object is walked by the next two young collections anyway (it is young until then),
  // and so is everything it is given now. Any other object, old or young but already aged, must be
  // listed: an aged one turns old at the next collection and is not walked after it, while what it
  // was given just now is still young for one more. Listed once however often it changes before
  // the next collection, also when several objects change in turn (two atoms set one after the
  // other in a loop that allocates nothing).
  if (!gen_ || objects_.newborn(key) || c->remembered()) return;
  gen_->old_dropped = true;  // what it held before may have died with the change
  gen_->remembered.push_back(key);
  c->set_remembered(true);
}

void Heap::note_old_globals(std::span<const VMValue> globals) {
  std::vector<HeapKey>& old = gen().old_globals;
  try {
    old.resize(globals.size());
  } catch (const std::bad_alloc&) {
    gen_->old_dropped = true;  // not noted: any young collection may have let old objects die
    return;
  }
  for (size_t i = 0; i < globals.size(); ++i) old[i] = globals[i].is_heap_ref() ? globals[i].heap_key() : HeapKey{};
}

void Heap::compare_old_globals(std::span<const VMValue> globals) {
  Generations& g = gen();
  if (g.old_dropped) return;
  const size_t n = std::min(globals.size(), g.old_globals.size());
  for (size_t i = 0; i < n; ++i) {
    const HeapKey k = g.old_globals[i];
    if (!k.is_null() && !(globals[i].is_heap_ref() && globals[i].heap_key() == k)) {
      g.old_dropped = true;
      return;
    }
  }
}

void Heap::mark(std::vector<HeapKey> work, FullMarks* full, bool continued, size_t root_work) {
  // Marks of the objects that survived the last collection, or left by a marking that never reached
  // its sweep (it ran out of memory), would hide what they mark from this one.
  if (!continued) {
    gen().full_due = true;  // until the sweep
    gen_->young_mark = false;
    objects_.clear_marks();
  }
  size_t done = root_work, held = root_work;
  const size_t roots = work.size();
  mark_from(work, done, held, full, false);
  keep_work_list(std::move(work), roots);
  live_work_ = continued ? live_work_ + done : done;
  held_work_ = continued ? held_work_ + held : held;
  total_work_ += done;
}

void Heap::mark_young(std::vector<HeapKey> work) {
  // A young marking that never reaches its sweep leaves young objects marked that nothing marked
  // young beneath them: only a full collection may follow it.
  Generations& g = gen();
  g.full_due = true;
  g.young_mark = true;
  // Each root costs a look at its mark even when old.
  const size_t roots = work.size();
  size_t done = roots * sizeof(HeapKey), held = 0;
  auto walk_old = [&](HeapKey k) {
    if (const GcCell* c = objects_.get(k)) done += trace_object(c->obj, work, nullptr, nullptr, nullptr, &objects_);
  };
  // What an old object was given stays young through two collections.
  for (HeapKey k : g.remembered) walk_old(k);
  for (HeapKey k : g.remembered_before) walk_old(k);
  mark_from(work, done, held, nullptr, true);
  keep_work_list(std::move(work), roots);
  g.young_work = done;
  total_work_ += done;
}

void Heap::keep_work_list(std::vector<HeapKey> work, size_t roots) {
  // Far larger: four times the most roots of the last dozen or so markings, and more than 4 MB.
  constexpr size_t kAlwaysKept = (size_t{4} << 20) / sizeof(HeapKey);
  recent_roots_ = std::max(roots, recent_roots_ - recent_roots_ / 8);
  if (work.capacity() > std::max(4 * recent_roots_, kAlwaysKept)) return;
  work.clear();
  spare_work_ = std::move(work);
}

void Heap::mark_from(std::vector<HeapKey>& work, size_t& done, size_t& held, FullMarks* full, bool young) {
  PersistentVector::ScanOnce once;  // shared vector nodes entered once per walk
  // Cells are scattered: fetch the one kAhead pops ahead while this one is traced (what tracing
  // pushes goes on top, so the guess is right whenever a run of keys without references is popped,
  // such as the string keys of a map); not those a mark will not read.
  constexpr size_t kAhead = 48;
  while (!work.empty()) {
    HeapKey k = work.back();
    work.pop_back();
    if (work.size() >= kAhead) objects_.prefetch_unmarked(work[work.size() - kAhead]);
    // Objects that hold no references are marked by their bits alone, without reading the cell.
    if (auto t = objects_.mark_tagged(k); t != decltype(objects_)::kUntagged) {
      if (t == decltype(objects_)::kMarkedNow) done += kCellWork, held += kCellWork;
      continue;
    }
    if (!objects_.mark(k)) continue;  // marked already (found by its bit alone), or stale
    // A collection found to hold no references never will (it does not change): from now on it is
    // marked by its bits alone too.
    bool no_refs = false;
    done += trace_object(objects_.get(k)->obj, work, &held, full, &no_refs, young ? &objects_ : nullptr);
    if (no_refs) objects_.tag(k);
  }
}

void Heap::sweep() {
  // The dead leave the intern tables once the sweep destroyed them: one erase each, or, when many
  // died, one pass over each table in order (a scattered erase per entry misses the cache each time,
  // a pass costs the table's size). The sweep lists the dead it finds filed there, up to the count
  // past which a pass is cheaper; the objects dying beside them (the versions of a map being built)
  // do not count.
  Generations& g = gen();
  size_t table_slots = 0;
  for_each_table([&](const auto& t) { table_slots += t.capacity(); });
  const size_t listed_at_most = std::max(kBulkTableErase, table_slots / 64);
  bool bulk = false;
  dead_interned_.clear();
  std::fill(std::begin(canonical_memo_), std::end(canonical_memo_), CanonicalMemo{});
  // The dead are destroyed in place, the survivors are not touched (their marks stay while they are
  // old): a full sweep passes over the mark bits once (a free slot costs a bit), a young one over
  // the list of the young.
  auto on_dead = [&](HeapKey k, GcCell& c) {
    if (!c.canonical() || bulk) return;
    if (dead_interned_.size() == listed_at_most) {
      bulk = true;
      return;
    }
    try {
      dead_interned_.push_back(DeadEntry{*c.content_hash(), k, *table_for(c.obj.kind())});
    } catch (const std::bad_alloc&) {
      bulk = true;
    }
  };
  if (g.young_mark) {
    objects_.sweep_young(g.young, on_dead);
  } else {
    objects_.sweep_all(on_dead);
    g.young.clear();
  }
  if (bulk) {
    for_each_table([&](auto& t) { t.erase_if([&](HeapKey k) { return !objects_.occupied(k); }); });
  } else {
    for (const DeadEntry& d : dead_interned_) unfile(d.table, d.hash, d.key);
  }
  // When a large collection died, the chunks its nodes held go back to the system, and so do the
  // slots of its cells and the waiting-clause blocks not needed lately (the slots past the most
  // taken in any of the last few intervals between full sweeps). Young collections keep them: what
  // they free is made again soon after. Either puts the free node lists back in order when due.
  if (g.young_mark) {
    platform::node_pool_order();
  } else {
    platform::node_pool_trim();
    waiting_blocks::trim();
    g.slots_used[g.full_sweeps++ % Generations::kSweepsKept] = objects_.taken_end();
    objects_.shrink(*std::max_element(std::begin(g.slots_used), std::end(g.slots_used)));
    objects_.restart_taken_end();
  }
  for (HeapKey k : g.remembered)
    if (GcCell* c = objects_.get(k)) c->set_remembered(false);
  g.remembered_before.clear();
  if (g.young_mark) {
    g.remembered_before.swap(g.remembered);
    g.promoted += g.young_work;
    g.allocated += gc_debt_;
    g.bytes_after_young = bytes_held();
  } else {
    g.remembered.clear();
    g.promoted = g.allocated = 0;
    g.full_threshold = std::max(live_work_, min_gc_threshold_);
    g.bytes_after_full = bytes_held();
    g.old_dropped = false;
  }
  // A floor of 0 (stress testing) keeps the threshold at 0, every allocation point collecting, up to
  // a large live heap. Otherwise a young collection comes once the allocation reaches kYoungGrowth
  // times the work the last young one did (and at least the floor).
  if (min_gc_threshold_ == 0)
    gc_threshold_ = held_work_ <= kStressFullHeap ? 0 : held_work_ / kStressShare;
  else
    gc_threshold_ = std::max(g.young_mark ? kYoungGrowth * g.young_work : 0, min_gc_threshold_);
  g.full_due = false;
  gc_debt_ = 0;
  node_bytes_seen_ = platform::node_bytes_allocated();
  ++collections_;
}

void Heap::release_spare_room() {
  if (gen_) {
    Generations& g = *gen_;
    std::fill(std::begin(g.slots_used), std::end(g.slots_used), 0);
    if (g.young.empty()) std::vector<HeapKey>().swap(g.young);
    if (g.remembered.empty()) std::vector<HeapKey>().swap(g.remembered);
    if (g.remembered_before.empty()) std::vector<HeapKey>().swap(g.remembered_before);
  }
  std::vector<DeadEntry>().swap(dead_interned_);
  std::vector<HeapKey>().swap(spare_work_);
  recent_roots_ = 0;
  objects_.restart_taken_end();
  objects_.shrink(objects_.taken_end());
}

void Heap::collect(std::vector<HeapKey> roots) {
  mark(std::move(roots));
  sweep();
}

std::vector<HeapKey> VM::collect_roots(bool young, FullMarks* full) {
  std::vector<HeapKey> roots = heap.take_work_list();
  size_t waiting = 0;
  for (const Handler& h : handlers)
    waiting += 2 * h.queue.values.size() - (young ? 2 * h.queue.values_from(h.queue.changed_from()) : 0);
  const size_t need = stack.size() + globals.size() + waiting + 64;
  if (roots.capacity() < need) roots.reserve(std::max(need, 2 * roots.capacity()));  // a growing stack: room ahead
  // Constants of the prototypes the collector may free are reached through the prototypes that
  // name them (collect_garbage); the others are roots.
  for (size_t i = 0; i < prototypes.size(); ++i)
    if (!prototype_reclaimable(static_cast<uint32_t>(i)))
      for (const VMValue& c : prototypes[i].constants) push_value(roots, c, full);
  for (const VMValue& v : stack) push_value(roots, v, full);
  for (const VMValue& v : globals) push_value(roots, v, full);
  for (const CallFrame& f : frames) {
    push_opt(roots, f.closure);
    if (f.handler_guard) roots.push_back(*f.handler_guard);
  }
  for (const Handler& h : handlers) {
    push_opt(roots, h.handles.closure);
    push_opt(roots, h.handles.table);
  }
  for_each_waiting(handlers, young ? WaitingPart::Changed : WaitingPart::All,
                   [&](const WaitingQueue& q, size_t from, size_t to) { push_waiting(roots, q, from, to, full); });
  for (HeapKey k : {optic_each, optic_vals, optic_keys, optic_deep, optic_some}) roots.push_back(k);
  roots.insert(roots.end(), external_roots.begin(), external_roots.end());
  for (const VMValue& v : native_roots) push_value(roots, v, full);
  if (callback_scopes) callback_scopes->for_each_held([&](const VMValue& v) { push_value(roots, v, full); });
  for (const RootedVectorBuilder* b = native_builders; b; b = b->outer())
    b->for_each_root(young, [&](const VMValue& v) { push_value(roots, v, full); });
  // A full collection reaches the singletons through the types it finds in use (collect_garbage).
  if (!full)
    for (HeapKey k : type_registry.singleton_keys()) roots.push_back(k);
  push_value(roots, interp.unwind_value, full);
  return roots;
}

void VM::young_roots_collected(bool full) {
  for (Handler& h : handlers) h.queue.collected(full);
  for (RootedVectorBuilder* b = native_builders; b; b = b->outer()) b->collected(full);
}

void VM::collect_due_now(std::vector<HeapKey> extra) {
  if (collected_elsewhere([&] { collect_due_now(std::move(extra)); })) return;
  if (heap.full_collection_due()) return collect_garbage(std::move(extra));
  auto roots_of = [&](bool young) {
    std::vector<HeapKey> roots = collect_roots(young);
    roots.insert(roots.end(), extra.begin(), extra.end());
    // No prototype is freed: the constants of those a full collection could free are roots too.
    for (size_t i = 0; i < prototypes.size(); ++i)
      if (prototype_reclaimable(static_cast<uint32_t>(i)))
        for (const VMValue& c : prototypes[i].constants) push_value(roots, c);
    return roots;
  };
  heap.compare_old_globals(globals);
  if (!heap.take_verify_turn()) {
    heap.mark_young(roots_of(true));
    heap.sweep();
    young_roots_collected(false);
    return;
  }
  // Checked against every root; the waiting clauses and built items the collection does not take
  // as roots must hold old objects only.
  const std::vector<HeapKey> all = roots_of(false);
  std::vector<HeapKey> unrooted;
  for_each_waiting(handlers, WaitingPart::Unchanged,
                   [&](const WaitingQueue& q, size_t from, size_t to) { push_waiting(unrooted, q, from, to); });
  for (const RootedVectorBuilder* b = native_builders; b; b = b->outer())
    b->for_each_old([&](const VMValue& v) { push_value(unrooted, v); });
  check_heap(all, true, unrooted);
  heap.mark_young(roots_of(true));
  heap.sweep();
  young_roots_collected(false);
  check_heap(all, false, unrooted);
}

void VM::check_heap(const std::vector<HeapKey>& roots, bool before_young, std::span<const HeapKey> old_only) const {
  std::optional<std::string> fault;
  try {
    fault = heap.verify(roots, before_young, old_only);
  } catch (const std::bad_alloc&) {
    return;  // no room to check: the collection goes on unchecked
  }
  if (fault) {
    std::fprintf(stderr, "varneth: the collector's invariant is broken %s a young collection: %s\n",
                 before_young ? "before" : "after", fault->c_str());
    std::abort();
  }
}

void VM::collect_garbage(std::vector<HeapKey> extra) {
  if (collected_elsewhere([&] { collect_garbage(std::move(extra)); })) return;
  const auto full = std::make_unique<FullMarks>();
  std::vector<HeapKey> roots = collect_roots(false, full.get());
  // The slots the roots were found in, waiting clauses included (however few objects they hold).
  size_t slots = stack.size() + globals.size() + frames.size() + handlers.size();
  for (const Handler& h : handlers) slots += h.queue.values.size() + h.queue.frames.size() + h.queue.pending.size();
  roots.insert(roots.end(), extra.begin(), extra.end());
  // Prototypes live: those held or kept, those of frames and handlers, those named by the clause
  // lists of live closures, templates and continuations, and those a live prototype makes closures
  // of. Types in use: those the registry names, the recorded Reduced tag's, those of live instances
  // and those live prototypes name; their singletons live with them. Host functions in use: those a
  // value names. Marking alternates between objects, prototypes and types until none finds more.
  std::vector<uint32_t>& protos = full->protos;
  for (const CallFrame& f : frames) protos.push_back(f.proto_idx);
  for (const Handler& h : handlers)
    if (h.handles.closure) protos.push_back(h.handles.proto);
  for_each_waiting(handlers, WaitingPart::All, [&](const WaitingQueue& q, size_t from, size_t to) {
    for (size_t i = q.frames_from(from); i < q.frames_from(to); ++i) protos.push_back(q.frames[i].proto_idx);
    for (size_t i = from; i < to; ++i)
      if (const uint32_t at = q.pending[i].held; at < q.held.size())
        for (const CapturedHandler& inner : q.held[at])
          if (inner.handles.closure) protos.push_back(inner.handles.proto);
  });
  std::vector<bool> live(prototypes.size(), false);
  for (size_t i = 0; i < prototypes.size(); ++i)
    if (!prototype_reclaimable(static_cast<uint32_t>(i))) protos.push_back(static_cast<uint32_t>(i));
  type_registry.for_each_root([&](TypeId t) { full->types.set(t); });
  if (reduced_tag) full->types.set(static_cast<TypeId>(*reduced_tag >> 8));
  std::vector<bool> types_walked(type_registry.size(), false);
  heap.mark(std::move(roots), full.get(), false, slots * sizeof(VMValue));
  for (;;) {
    std::vector<HeapKey> more;
    while (!protos.empty()) {
      const uint32_t i = protos.back();
      protos.pop_back();
      if (i >= prototypes.size() || live[i]) continue;
      live[i] = true;
      const Prototype& p = prototypes[i];
      for (const VMValue& c : p.constants) push_value(more, c, full.get());
      if (i < prototype_types.size())
        for (TypeId t : prototype_types[i]) full->types.set(t);
      for (uint32_t w : p.code)
        if (word_opcode(w) == static_cast<uint8_t>(OpCode::MakeClosure)) protos.push_back(arg_u16(w));
    }
    for (size_t t = 0; t < types_walked.size(); ++t) {
      if (types_walked[t] || !full->types.test(t)) continue;
      types_walked[t] = true;
      if (const TypeDef* def = type_registry.get(static_cast<TypeId>(t)))
        for (const VariantDef& v : def->variants) push_opt(more, v.singleton_key);
    }
    if (more.empty()) break;
    heap.mark(std::move(more), full.get(), true);
  }
  heap.sweep();
  heap.note_old_globals(globals);
  young_roots_collected(true);
  for (size_t i = 0; i < prototypes.size(); ++i)
    if (!live[i] && prototype_reclaimable(static_cast<uint32_t>(i))) free_prototype(static_cast<uint32_t>(i));
  for (size_t t = 0; t < type_registry.size(); ++t)
    if (!full->types.test(t)) type_registry.free_type(static_cast<TypeId>(t));
  for (size_t d = 0; d < dynamic_natives.size(); ++d) {
    DynamicNative& h = dynamic_natives[d];
    if (!h.in_use || full->natives.test(natives.size() + d)) continue;
    freed_host_functions.push_back(std::move(h.func));
    free_host_numbers.push_back(static_cast<uint16_t>(natives.size() + d));
    h = DynamicNative{};
    h.in_use = false;
  }
}

}  // namespace varneth::vm
