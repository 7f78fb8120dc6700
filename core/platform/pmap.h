// Persistent hash map and hash set, over the tries of platform/pmap_trie.h.
//
// Traits supply hashing and equality:
//   static uint64_t hash(const K& key, const HashKeys& keys);
//   static bool equal(const K& a, const K& b);
// Every map or set carries its own HashKeys (fresh random ones unless given), so iteration order
// differs between maps and between runs. Iteration order is stable for one map.
//
// Traits may also give `static uint32_t mark(const K& key)`: each map and set keeps the union of the
// marks of every key ever added to it or to the maps it was made from (a removal leaves it), so a
// bit left clear says that no key with that mark is present (key_marks).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/pmap_trie.h"
#include "platform/siphash.h"

namespace varneth::platform {
namespace champ_detail {

// The root of a trie with its hash keys and entry count; persistent operations copy it first.
template <class E, class K, class Traits, class KeyOf>
class Root {
  using T = Trie<E, K, Traits, KeyOf>;

 public:
  using Iterator = typename T::Iterator;

  explicit Root(HashKeys keys) : keys_(keys) {}
  Root(const Root& o) : keys_(o.keys_), node_(T::retain(o.node_)), size_(o.size_), marks_(o.marks_) {}
  Root(Root&& o) noexcept : keys_(o.keys_), node_(o.node_), size_(o.size_), marks_(o.marks_) {
    o.node_ = nullptr;
    o.size_ = 0;
    o.marks_ = 0;
  }
  Root& operator=(Root o) noexcept {
    std::swap(keys_, o.keys_);
    std::swap(node_, o.node_);
    std::swap(size_, o.size_);
    std::swap(marks_, o.marks_);
    return *this;
  }
  ~Root() { T::release(node_); }

  size_t size() const { return size_; }
  const HashKeys& keys() const { return keys_; }
  uint32_t marks() const { return marks_; }
  // Whether a scan found the whole trie free of what it must see again (or it is empty).
  bool clean() const { return !node_ || node_->clean; }
  // Whether find searches where the caller stands: the root is flat, or there is none.
  bool flat() const { return !node_ || node_->flat; }
  // A flat root is searched where the caller stands; a trie out of line.
  [[gnu::always_inline]] const E* find(const K& key) const {
    const Node* n = node_;
    if (!n) return nullptr;
    prefetch_root(n);  // before the header arrives
    if (!n->flat) return find_in_trie(key);
    return T::flat_find(n, T::flat_tag(key, keys_), key);
  }
  // Starts fetching the root node's header and the lines after it that a lookup reads (see
  // prefetch_root), for a lookup a little later.
  void prefetch() const {
    if (!node_) return;
    __builtin_prefetch(node_);
    prefetch_root(node_);
  }
  Iterator begin() const { return Iterator(node_); }
  Iterator end() const { return Iterator(); }
  template <class F>
  size_t scan_clean(F& f, bool fresh_only) const {
    size_t scanned = 0;
    if (node_) T::scan(node_, f, scanned, fresh_only);
    return scanned;
  }

  // Replaces an empty root's trie by one built from `es` in one pass (see Trie::build).
  // The entries go in one by one while the root stays flat (so its order is the one inserting them
  // makes); from the first that would make it a trie, the rest are built with it in one pass, a step
  // of `poll` per entry hashed and per entry placed at each level. False once the poll answered
  // false: then the root is a flat one of some of the entries.
  template <class Poll>
  bool build(E* es, size_t n, Poll& poll) {
    size_t i = 0;
    for (; i < n && !(size_ == kFlatMax && !find(KeyOf::key(es[i]))); ++i) insert(std::move(es[i]), true);
    if (i == n) return true;
    const size_t most = size_ + n - i;
    std::unique_ptr<unsigned char[]> raw(new unsigned char[most * sizeof(E)]);
    std::unique_ptr<uint64_t[]> hs(new uint64_t[most]);
    std::unique_ptr<uint32_t[]> idx(new uint32_t[2 * most]);
    for (size_t j = i; j < n; ++j) marks_ |= mark_of(KeyOf::key(es[j]));
    return grow_with(es + i, n - i, reinterpret_cast<E*>(raw.get()), hs.get(), idx.get(), poll);
  }
  // `edit`: nodes owned by this root alone may be changed in place (builders only).
  void insert(E&& e, bool edit) {
    marks_ |= mark_of(KeyOf::key(e));
    if (!node_) {
      node_ = T::alloc(true, 1, 0);
      node_->clean = T::entry_clean(e);
      node_->flat = 1;
      T::set_flat_tags(node_, with_tag(kNoTags, 0, T::flat_tag(KeyOf::key(e), keys_)));
      new (T::entries(node_)) E(std::move(e));
      size_ = 1;
      return;
    }
    if (node_->flat) return insert_flat(std::move(e), edit);
    const uint64_t hash = Traits::hash(KeyOf::key(e), keys_);
    if (edit) {
      const typename T::Owned done = T::insert_owned(&node_, hash, e, keys_);
      if (done != T::Owned::kNo) {
        size_ += done == T::Owned::kAdded;
        return;
      }
    }
    bool added = false;
    const bool unique = node_->refs == 1;
    Node* r = T::insert(node_, 0, hash, e, keys_, edit, added);
    if (r) replace(r, edit && unique);
    size_ += added;
  }
  // A map's entry of `key` given the value value_of(the present value, or null), as insert with
  // `edit` does; a key present in a trie whose path is owned alone is changed in one walk.
  template <class ValueOf>
  void upsert(const K& key, ValueOf& value_of) {
    if (node_ && !node_->flat) {
      if (E* e = T::owned_entry(node_, Traits::hash(key, keys_), key)) {
        e->second = value_of(&e->second);
        return;
      }
    }
    const E* e = find(key);
    insert(E(key, value_of(e ? &e->second : nullptr)), true);
  }
  // Inserts es[0..n) (consumed) as that many inserts in order with `edit` would. A flat root that
  // stays flat becomes one copy with every entry written into it (present keys take their new
  // values, new keys go in by tag), its node copied once.
  void insert_all(E* es, size_t n) {
    if (!node_ || !node_->flat || n > kFlatMax || !insert_all_flat(es, n))
      for (size_t i = 0; i < n; ++i) insert(std::move(es[i]), true);
  }
  // For a flat root holding every key kv[2i] (i < n): a copy of its node with value kv[2i + 1] under
  // each, in order, its entries copied as bytes (the one reference to it the caller's); null
  // otherwise. The root is left as it was.
  Node* flat_with_present_replaced(const K* kv, size_t n) const {
    if constexpr (!KeyOf::kMap || !std::is_trivially_copyable_v<K> || !std::is_same_v<E, std::pair<K, K>>) {
      return nullptr;
    } else {
      const Node* old = node_;
      if (!old || !old->flat || n > kFlatMax) return nullptr;
      const E* src = T::flat_entries(old);
      size_t slot[kFlatMax];
      bool clean = old->clean;  // the keys stay: only the new values can make the copy unclean
      for (size_t i = 0; i < n; ++i) {
        const E* e = T::flat_find(old, T::flat_tag(kv[2 * i], keys_), kv[2 * i]);
        if (!e) return nullptr;
        slot[i] = static_cast<size_t>(e - src);
        clean = clean && T::entry_clean(E(e->first, kv[2 * i + 1]));
      }
      return flat_copy_with_values(old, slot, n, [&](size_t i) { return kv[2 * i + 1]; }, clean);
    }
  }
  // A root of `node`, which holds the keys of `like` (flat_with_present_replaced of it), taking
  // over its one reference. Every key is present in both, so their marks are the same.
  Root(const Root& like, Node* node) : keys_(like.keys_), node_(node), size_(like.size_), marks_(like.marks_) {}
  bool remove(const K& key, bool edit) {
    if (!node_) return false;
    if (node_->flat) return remove_flat(key, edit);
    const uint64_t hash = Traits::hash(key, keys_);
    const bool unique = node_->refs == 1;
    Node* r = T::remove(node_, 0, hash, key, edit);
    if (!r) return false;
    if (r == T::emptied()) {
      T::release(node_);
      node_ = nullptr;
    } else {
      replace(r, edit && unique);
    }
    --size_;
    if (size_ == kFlatMax / 2) {
      try {
        flatten();
      } catch (const std::bad_alloc&) {
        // A trie of few entries is a sound map too.
      }
    }
    return true;
  }

 private:
  [[gnu::noinline]] const E* find_in_trie(const K& key) const {
    return T::find(node_, Traits::hash(key, keys_), key);
  }
  void replace(Node* r, bool consumed) {
    if (r == node_) return;
    if (!consumed) T::release(node_);
    node_ = r;
  }
  static uint64_t hash_of(const E& e, const HashKeys& keys) { return Traits::hash(KeyOf::key(e), keys); }
  // A copy of the flat root `old` in which entry slot[i] takes the value value(i), for i < n;
  // `clean` is the copy's scan flag (its keys and tags are old's).
  template <class ValueAt>
  static Node* flat_copy_with_values(const Node* old, const size_t* slot, size_t n, ValueAt&& value, bool clean) {
    const size_t c = old->datamap;
    Node* m = T::alloc(true, static_cast<uint32_t>(c), 0);
    const E* src = T::flat_entries(old);
    E* dst = T::flat_entries(m);
    if constexpr (std::is_trivially_copy_constructible_v<E>)
      std::memcpy(static_cast<void*>(dst), static_cast<const void*>(src), c * sizeof(E));
    else
      for (size_t o = 0; o < c; ++o) new (dst + o) E(src[o]);
    for (size_t i = 0; i < n; ++i) dst[slot[i]].second = value(i);
    m->clean = clean;
    m->flat = 1;
    T::set_flat_tags(m, T::flat_tags(old));
    return m;
  }
  // The flat root replaced by flat_copy_with_values of it.
  template <class ValueAt>
  void rewrite_flat_values(const size_t* slot, size_t n, ValueAt&& value, bool clean) {
    Node* m = flat_copy_with_values(node_, slot, n, std::forward<ValueAt>(value), clean);
    T::release(node_);
    node_ = m;
  }
  // Into the flat root: a new key goes in after the entries of lower or equal tags, or past kFlatMax
  // entries the root becomes a trie.
  void insert_flat(E&& e, bool edit) {
    Node* n = node_;
    const bool steal = edit && n->refs == 1;
    const size_t c = n->datamap;
    const uint64_t tag = T::flat_tag(KeyOf::key(e), keys_);
    const size_t at = T::flat_index(n, tag, KeyOf::key(e));
    if (at < c) {
      if (steal) T::touch(n, 0);
      Node* r = T::replace_entry(n, steal, at, 0, e);
      if (r && r != n) flat_replace(r, false, T::flat_tags(n));  // a copy
      return;
    }
    if (c >= kFlatMax) return grow(std::move(e));
    const size_t i = T::tags_up_to(n, tag);
    // Below kTagsInWord entries, the later tags are all kNoTag and stay so.
    const FlatTags tags = c < kTagsInWord ? (FlatTags{T::high_tags(n)} << 64) | with_tag(n->tags, i, tag)
                                          : with_tag(T::flat_tags(n), i, tag);
    if (steal) T::touch(n, 0);
    typename T::Edit ed{static_cast<uint32_t>(c + 1), 0};
    ed.add_e = i;
    ed.entry = &e;
    flat_replace(T::remake(n, steal, ed), steal, tags);
    ++size_;
  }
  // insert_all into the flat root, or false with nothing changed when the entries would not fit.
  bool insert_all_flat(E* es, size_t n) {
    if constexpr (!KeyOf::kMap || !std::is_nothrow_copy_constructible_v<E>) {
      return false;
    } else {
      Node* old = node_;
      const size_t c = old->datamap;
      const HashKeys keys = keys_;
      // slot[i]: the index in the root of es[i]'s key, or c + k for the k-th key new to it; first[k]:
      // the entry bringing that new key first (its key is the one kept). hs[i]: es[i]'s tag.
      uint64_t hs[kFlatMax];
      size_t slot[kFlatMax], first[kFlatMax];
      // Most often every key is present (a record's update): then the node is copied with the new
      // values written, found with nothing else to note.
      size_t i = 0;
      for (; i < n; ++i) {
        const K& key = KeyOf::key(es[i]);
        hs[i] = T::flat_tag(key, keys);
        const E* e = T::flat_find(old, hs[i], key);
        if (!e) break;
        slot[i] = static_cast<size_t>(e - T::flat_entries(old));
      }
      bool clean = old->clean;
      if (i == n) {
        for (size_t j = 0; j < n; ++j) clean = clean && T::entry_clean(es[j]);
        rewrite_flat_values(slot, n, [&](size_t j) { return std::move(es[j].second); }, clean);
        return true;
      }
      // From es[i] on, a key may be new to the root.
      for (size_t j = 0; j < i; ++j) clean = clean && T::entry_clean(es[j]);
      size_t added = 0;
      for (; i < n; ++i) {
        const K& key = KeyOf::key(es[i]);
        hs[i] = T::flat_tag(key, keys);
        clean = clean && T::entry_clean(es[i]);
        size_t at = T::flat_index(old, hs[i], key);
        if (at == c) {
          size_t k = 0;
          while (k < added && !(hs[first[k]] == hs[i] && T::same_key(es[first[k]], key))) ++k;
          if (k == added) first[added++] = i;
          at = c + k;
        }
        slot[i] = at;
      }
      if (c + added > kFlatMax) return false;
      // The new keys in tag order (equal tags in the order given), merged after the old entries of
      // lower or equal tags: pos[s] is where slot s lands.
      size_t order[kFlatMax];
      for (size_t k = 0; k < added; ++k) {
        size_t j = k;
        for (; j > 0 && hs[first[order[j - 1]]] > hs[first[k]]; --j) order[j] = order[j - 1];
        order[j] = k;
      }
      size_t pos[2 * kFlatMax];
      uint8_t old_tags[kFlatTagBytes], tags[kFlatTagBytes];
      std::memset(tags, kNoTag, sizeof tags);
      T::get_tag_bytes(old, old_tags);
      for (size_t o = 0, k = 0, p = 0; p < c + added; ++p) {
        const uint64_t old_tag = o < c ? old_tags[o] : 0;
        if (k < added && (o == c || hs[first[order[k]]] < old_tag)) {
          tags[p] = static_cast<uint8_t>(hs[first[order[k]]]);
          pos[c + order[k++]] = p;
        } else {
          tags[p] = static_cast<uint8_t>(old_tag);
          pos[o++] = p;
        }
      }
      Node* m = T::alloc(true, static_cast<uint32_t>(c + added), 0);
      E* src = T::flat_entries(old);
      E* dst = T::flat_entries(m);
      for (size_t o = 0; o < c; ++o) new (dst + pos[o]) E(src[o]);
      for (size_t k = 0; k < added; ++k) new (dst + pos[c + k]) E(std::move(es[first[k]]));
      for (size_t i = 0, k = 0; i < n; ++i) {
        marks_ |= mark_of(KeyOf::key(dst[pos[slot[i]]]));
        if (k < added && first[k] == i) {
          ++k;
          continue;
        }
        dst[pos[slot[i]]].second = std::move(es[i].second);
      }
      m->clean = clean;
      m->flat = 1;
      T::set_tag_bytes(m, tags);
      T::release(old);
      node_ = m;
      size_ += added;
      return true;
    }
  }
  bool remove_flat(const K& key, bool edit) {
    Node* n = node_;
    const size_t c = n->datamap;
    const size_t i = T::flat_index(n, T::flat_tag(key, keys_), key);
    if (i == c) return false;
    if (c == 1) {
      T::release(n);
      node_ = nullptr;
      size_ = 0;
      return true;
    }
    const bool steal = edit && n->refs == 1;
    // Up to kTagsInWord entries, the later tags are all kNoTag and stay so.
    const FlatTags tags = c <= kTagsInWord ? (FlatTags{T::high_tags(n)} << 64) | without_tag(n->tags, i)
                                           : without_tag(T::flat_tags(n), i);
    if (steal) T::touch(n, 0);
    typename T::Edit ed{static_cast<uint32_t>(c - 1), 0};
    ed.drop_e = i;
    flat_replace(T::remake(n, steal, ed), steal, tags);
    --size_;
    return true;
  }
  // Flat root tags (in a word W whose last byte is kNoTag) with `tag` put in at byte i, or with byte i
  // taken out and kNoTag put in last.
  template <class W>
  static W with_tag(W tags, size_t i, uint64_t tag) {
    const W low = (W{1} << (8 * i)) - 1;
    return (tags & low) | (W{tag} << (8 * i)) | ((tags & ~low) << 8);
  }
  template <class W>
  static W without_tag(W tags, size_t i) {
    const W low = (W{1} << (8 * i)) - 1;
    return (tags & low) | ((tags >> 8) & ~low) | (W{kNoTag} << (8 * (sizeof(W) - 1)));
  }
  // Makes r, the result of an edit of the flat root, the root.
  void flat_replace(Node* r, bool consumed, FlatTags tags) {
    r->flat = 1;
    T::set_flat_tags(r, tags);
    replace(r, consumed);
  }
  // A trie root of at most kFlatMax entries made flat, as inserting its entries would make it.
  void flatten() {
    Root flat(keys_);
    for (const E& e : *this) flat.insert(E(e), true);
    flat.marks_ = marks_;
    *this = std::move(flat);
  }
  // Makes the full flat root a trie of its entries and e (a key not among them).
  [[gnu::noinline]] void grow(E&& e) {
    constexpr size_t kMost = kFlatMax + 1;
    alignas(E) unsigned char raw[kMost * sizeof(E)];
    uint64_t hs[kMost];
    uint32_t idx[2 * kMost];
    NoPoll poll;
    grow_with(&e, 1, reinterpret_cast<E*>(raw), hs, idx, poll);
  }
  // Makes the flat root a trie of its entries followed by more[0..m) (consumed; more[0]'s key is not
  // among the root's), built in one pass as Trie::build merges them. `es`, `hs` and `idx` are
  // scratch: room for the entries, their hashes, and twice as many indices. False, the root left as
  // it was, once `poll` answered false.
  template <class Poll>
  [[gnu::noinline]] bool grow_with(E* more, size_t m, E* es, uint64_t* hs, uint32_t* idx, Poll& poll) {
    size_t made = 0;
    struct Destroy {
      E* es;
      size_t& n;
      ~Destroy() { std::destroy_n(es, n); }
    } destroy{es, made};
    const E* flat = T::entries(node_);
    for (const size_t c = node_->datamap; made < c; ++made) {
      new (es + made) E(flat[made]);
      hs[made] = hash_of(es[made], keys_);
    }
    for (size_t i = 0; i < m; ++i) {
      new (es + made) E(std::move(more[i]));
      hs[made] = hash_of(es[made], keys_);
      ++made;
      if (!go_on(poll, i)) return false;
    }
    for (size_t i = 0; i < made; ++i) idx[i] = static_cast<uint32_t>(i);
    size_t count = 0;
    Node* t = T::build(es, hs, idx, idx + made, made, 0, count, poll);
    if (!t) return false;
    T::release(node_);
    node_ = t;
    size_ = count;
    return true;
  }
  static uint32_t mark_of(const K& key) {
    if constexpr (requires { Traits::mark(key); })
      return Traits::mark(key);
    else
      return 0;
  }
  HashKeys keys_;
  Node* node_ = nullptr;
  size_t size_ = 0;
  uint32_t marks_ = 0;
};

template <class K, class V>
struct MapKeyOf {
  static constexpr bool kMap = true;
  static const K& key(const std::pair<K, V>& e) { return e.first; }
};
template <class K>
struct SetKeyOf {
  static constexpr bool kMap = false;
  static const K& key(const K& k) { return k; }
};

}  // namespace champ_detail

template <class K, class V, class Traits>
class PMap {
  using Rep = champ_detail::Root<std::pair<K, V>, K, Traits, champ_detail::MapKeyOf<K, V>>;

 public:
  using Entry = std::pair<K, V>;
  using const_iterator = typename Rep::Iterator;
  using iterator = const_iterator;

  PMap() : rep_(random_hash_keys()) {}
  explicit PMap(HashKeys keys) : rep_(keys) {}

  size_t size() const { return rep_.size(); }
  bool empty() const { return size() == 0; }
  const HashKeys& hash_keys() const { return rep_.keys(); }
  // The union of Traits::mark over the keys ever added (see the top of this file).
  uint32_t key_marks() const { return rep_.marks(); }

  [[gnu::always_inline]] const V* find(const K& key) const {
    const Entry* e = rep_.find(key);
    return e ? &e->second : nullptr;
  }
  // The stored entry whose key equals `key`, or nullptr.
  const Entry* find_entry(const K& key) const { return rep_.find(key); }
  // Whether find needs no call: a small map, one flat node (see platform/pmap_trie.h), or empty.
  bool flat() const { return rep_.flat(); }
  bool contains(const K& key) const { return rep_.find(key) != nullptr; }
  void prefetch() const { rep_.prefetch(); }

  // Inserts or replaces (the stored key is kept when the key is already present).
  PMap insert(K key, V value) const {
    PMap m = *this;
    m.rep_.insert(Entry(std::move(key), std::move(value)), false);
    return m;
  }
  PMap remove(const K& key) const {
    PMap m = *this;
    m.rep_.remove(key, false);
    return m;
  }
  // The same, changing this map, which its holder has alone: nodes no other map shares are edited
  // in place, the others copied. Out of memory leaves the map as it was (when its entries copy
  // trivially, as moving them then leaves them in place).
  void insert_in_place(K key, V value) { rep_.insert(Entry(std::move(key), std::move(value)), true); }
  // The value of `key` made value_of(the value present, or null) in place, as insert_in_place does:
  // a present key in one walk.
  template <class ValueOf>
  void upsert_in_place(const K& key, ValueOf&& value_of) {
    rep_.upsert(key, value_of);
  }
  // A map with entries[0..n) (consumed) inserted in order, as a chain of insert would make.
  PMap insert_all(Entry* entries, size_t n) const {
    PMap m = *this;
    m.rep_.insert_all(entries, n);
    return m;
  }
  void remove_in_place(const K& key) { rep_.remove(key, true); }
  // A record's update (maps whose keys and values are of one trivially copied type): for a small map
  // (flat) holding every key kv[2i] (i < n), the map with value kv[2i + 1] under each, as a chain of
  // insert in order would make, its node copied once; nothing otherwise. Keys are found as find
  // finds them.
  std::optional<PMap> replace_present(const K* kv, size_t n) const {
    std::optional<PMap> m;
    if (auto* node = rep_.flat_with_present_replaced(kv, n)) m.emplace(Adopt{}, rep_, node);
    return m;
  }

  // A map of `entries` (consumed) built in one pass: an equal key later in the list replaces the
  // value of an earlier one, as inserting them in order would.
  static PMap from_entries(std::vector<Entry>& entries) {
    champ_detail::NoPoll poll;
    return *from_entries(entries, poll);
  }
  // The same, telling poll.step(n) of n units of work as it goes (an entry hashed, an entry placed
  // at a level): nothing, what was made given back, once the poll answered false. The map hashes
  // with `keys` (fresh random ones unless given).
  template <class Poll>
  static std::optional<PMap> from_entries(std::vector<Entry>& entries, Poll& poll,
                                          HashKeys keys = random_hash_keys()) {
    std::optional<PMap> m(std::in_place, keys);
    if (!m->rep_.build(entries.data(), entries.size(), poll)) m.reset();
    return m;
  }

  const_iterator begin() const { return rep_.begin(); }
  const_iterator end() const { return rep_.end(); }
  // Calls scan(const E* entries, size_t n) on runs of entries, skipping subtrees an earlier scan found
  // clean: scan returns whether the run holds anything it must see again at later scans. Returns how
  // many entries were scanned. With `fresh_only`, skips too what earlier scans walked (what a
  // collector's young generation holds is all that is scanned).
  template <class F>
  size_t scan_clean(F&& scan, bool fresh_only = false) const {
    return rep_.scan_clean(scan, fresh_only);
  }
  bool clean() const { return rep_.clean(); }

  // In-place building of a map that nobody else sees yet.
  class Builder {
   public:
    Builder() : map_() {}
    explicit Builder(HashKeys keys) : map_(keys) {}
    explicit Builder(PMap start) : map_(std::move(start)) {}
    void insert(K key, V value) { map_.rep_.insert(Entry(std::move(key), std::move(value)), true); }
    void remove(const K& key) { map_.rep_.remove(key, true); }
    const V* find(const K& key) const { return map_.find(key); }
    bool contains(const K& key) const { return map_.contains(key); }
    size_t size() const { return map_.size(); }
    PMap finish() {
      PMap m = std::move(map_);
      map_ = PMap(m.hash_keys());
      return m;
    }

   private:
    PMap map_;
  };

 private:
  struct Adopt {};

 public:
  // Only for this class's own use (Adopt is private): a map of `node`, as Rep's constructor says.
  PMap(Adopt, const Rep& like, champ_detail::Node* node) : rep_(like, node) {}

 private:
  Rep rep_;
};

template <class K, class Traits>
class PSet {
  using Rep = champ_detail::Root<K, K, Traits, champ_detail::SetKeyOf<K>>;

 public:
  using const_iterator = typename Rep::Iterator;
  using iterator = const_iterator;

  PSet() : rep_(random_hash_keys()) {}
  explicit PSet(HashKeys keys) : rep_(keys) {}

  size_t size() const { return rep_.size(); }
  bool empty() const { return size() == 0; }
  const HashKeys& hash_keys() const { return rep_.keys(); }
  // The union of Traits::mark over the keys ever added (see the top of this file).
  uint32_t key_marks() const { return rep_.marks(); }

  const K* find(const K& key) const { return rep_.find(key); }
  bool contains(const K& key) const { return rep_.find(key) != nullptr; }

  // Adds the member unless an equal one is present (then the set is returned unchanged).
  PSet insert(K key) const {
    PSet s = *this;
    s.rep_.insert(std::move(key), false);
    return s;
  }
  PSet remove(const K& key) const {
    PSet s = *this;
    s.rep_.remove(key, false);
    return s;
  }
  // The same in place (see PMap::insert_in_place).
  void insert_in_place(K key) { rep_.insert(std::move(key), true); }
  void remove_in_place(const K& key) { rep_.remove(key, true); }

  const_iterator begin() const { return rep_.begin(); }
  const_iterator end() const { return rep_.end(); }
  // Calls scan(const E* entries, size_t n) on runs of entries, skipping subtrees an earlier scan found
  // clean: scan returns whether the run holds anything it must see again at later scans. Returns how
  // many entries were scanned. With `fresh_only`, skips too what earlier scans walked (what a
  // collector's young generation holds is all that is scanned).
  template <class F>
  size_t scan_clean(F&& scan, bool fresh_only = false) const {
    return rep_.scan_clean(scan, fresh_only);
  }
  bool clean() const { return rep_.clean(); }

  class Builder {
   public:
    Builder() : set_() {}
    explicit Builder(HashKeys keys) : set_(keys) {}
    explicit Builder(PSet start) : set_(std::move(start)) {}
    void insert(K key) { set_.rep_.insert(std::move(key), true); }
    void remove(const K& key) { set_.rep_.remove(key, true); }
    bool contains(const K& key) const { return set_.contains(key); }
    size_t size() const { return set_.size(); }
    PSet finish() {
      PSet s = std::move(set_);
      set_ = PSet(s.hash_keys());
      return s;
    }

   private:
    PSet set_;
  };

 private:
  Rep rep_;
};

}  // namespace varneth::platform
