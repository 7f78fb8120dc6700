// The collector's invariants, checked from outside the collector: a walk of everything reachable
// that reads the objects themselves (not the marks, tags or clean flags the collector keeps), so a
// fault of the write barrier, of tagging or of promotion shows at the collection it would spoil
// instead of as a lost value later.
#include <unordered_map>
#include <unordered_set>

#include "vm/heap.h"

namespace varneth::vm {

namespace {

constexpr const char* kKindNames[] = {"string",       "seq",  "set",   "map",    "closure", "closure template",
                                      "continuation", "atom", "optic", "keybox", "regex",   "effect",
                                      "variant"};

std::string key_text(HeapKey k) { return "#" + std::to_string(k.slot) + "/" + std::to_string(k.version); }
uint64_t id_of(HeapKey k) { return (uint64_t{k.slot} << 32) | k.version; }

void push_ref(std::vector<HeapKey>& out, const VMValue& v) {
  if (v.is_heap_ref()) out.push_back(v.heap_key());
}

// Every key `obj` refers to: each entry of a map or set read (the collector's tracing skips the
// parts it found free of references or of young objects before), and each node of a vector once
// (vectors share nodes, up to exponentially many items; a part found free of references never
// changes, so it is skipped, and the scan sets nothing but that finding).
void refs_of(const HeapObject& obj, std::vector<HeapKey>& out) {
  if (const SeqData* s = obj.as_seq()) {
    s->data.scan_clean([&](const VMValue* items, size_t n) {
      const size_t before = out.size();
      for (size_t i = 0; i < n; ++i) push_ref(out, items[i]);
      return out.size() != before;
    });
  } else if (const PersistentSet* set = obj.as_set()) {
    for (const VMValue& v : *set) push_ref(out, v);
  } else if (const PersistentMap* m = obj.as_map()) {
    for (const auto& [k, v] : *m) {
      push_ref(out, k);
      push_ref(out, v);
    }
  } else {
    Heap::trace_object(obj, out);
  }
}

}  // namespace

std::optional<std::string> Heap::verify(const std::vector<HeapKey>& roots, bool before_young,
                                        std::span<const HeapKey> old_only) const {
  for (HeapKey k : old_only)
    if (!cell(k) || objects_.young(k)) return "left out of a young collection's roots but not old: " + key_text(k);
  // Each reached key with the key it was reached from (itself for a root).
  std::unordered_map<uint64_t, HeapKey> parent;
  std::vector<HeapKey> work;
  auto reach = [&](HeapKey k, HeapKey from) {
    if (parent.emplace(id_of(k), from).second) work.push_back(k);
  };
  for (HeapKey r : roots) reach(r, r);
  std::unordered_set<uint64_t> walked_young;  // listed by the write barrier
  if (gen_) {
    for (const auto* list : {&gen_->remembered, &gen_->remembered_before})
      for (HeapKey k : *list) walked_young.insert(id_of(k));
  }
  auto path = [&](HeapKey k) {
    std::string out = key_text(k);
    for (int steps = 0; steps < 64; ++steps) {
      auto it = parent.find(id_of(k));
      if (it == parent.end() || it->second == k) return out + " <- root";
      k = it->second;
      const GcCell* c = cell(k);
      out += " <- " + key_text(k) + " (" + (c ? kKindNames[static_cast<size_t>(c->obj.kind())] : "freed") + ")";
    }
    return out + " <- ...";
  };
  std::vector<HeapKey> refs;
  PersistentVector::ScanOnce once;
  while (!work.empty()) {
    const HeapKey k = work.back();
    work.pop_back();
    const GcCell* c = cell(k);
    if (!c) return "freed while reachable: " + path(k);
    refs.clear();
    refs_of(c->obj, refs);
    const char* kind = kKindNames[static_cast<size_t>(c->obj.kind())];
    if (!refs.empty() && objects_.tagged(k))
      return std::string("tagged as holding no references, but holds ") + key_text(refs.front()) + ": " + kind + " " +
             path(k);
    const bool old = !objects_.young(k);
    for (HeapKey r : refs) {
      if (before_young && old && !walked_young.count(id_of(k)) && cell(r) && objects_.young(r))
        return std::string("old ") + kind + " refers to young " + key_text(r) + " but is not remembered: " + path(k);
      reach(r, k);
    }
  }
  return std::nullopt;
}

}  // namespace varneth::vm
