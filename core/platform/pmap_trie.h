// The tries under the persistent hash map and hash set of platform/pmap.h: compressed hash array
// mapped prefix trees (CHAMP), their node layout, lookups and structural edits. Traits are those
// of PMap and PSet (see platform/pmap.h).
//
// A node keeps two 32-bit maps over the five hash bits of its level: which positions hold an entry
// inline and which hold a child node; the children come first in the node, then the entries. Keys
// whose 64-bit hashes are equal end in a collision node below the last level. Removal keeps the
// trie compact: a child left with a single entry is folded back into its parent.
//
// A small map or set (the records of most programs) is one flat node: up to kFlatMax entries laid
// out as in a collision node, in the order of their tags (seven bits of the key under the map's hash
// keys, see Trie::flat_tag; equal tags in the order added). The node keeps the tags of its entries in
// two words, one byte each, and kNoTag in the bytes past its count, so a lookup compares all sixteen
// at once and then only the keys whose tags match, and an edit copies one node. The tags only sort
// and filter the few entries of one node, so they need not resist chosen keys as the trie's hashes
// do: at worst a lookup compares every key of the node. Adding a key past kFlatMax turns the root
// into a trie; removals that leave a trie with half as many turn it flat again.
//
// Reference counts are intrusive and not atomic. Builders edit nodes in place when they are the only
// owner of the whole path, so bulk building allocates one node per insert instead of one per level.
// A persistent edit that changes one child of a node makes a copy that borrows the other children
// from the node it copied (see Node::base) instead of counting a reference to each: copying a node
// and freeing the old version then touch two children instead of all of them.
// A hasher that disagrees with equality gives wrong answers (a key may not be found) but never
// undefined behaviour.
#pragma once
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/node_pool.h"
#include "platform/siphash.h"

namespace varneth::platform {

// What a scan callback reports of the entries it was shown: they hold something the scanner must
// see again (a plain bool true says that), some of it young (see PMap::scan_clean).
inline constexpr unsigned kScanDirty = 1, kScanYoung = 2;

namespace champ_detail {

inline constexpr unsigned kBits = 5;
inline constexpr unsigned kHashBits = 64;
inline constexpr int kMaxDepth = 16;  // 13 levels of 5 hash bits, a collision node, and room to spare
// A map or set of at most this many entries may be one flat node (see the top of this file).
inline constexpr size_t kFlatMax = 16;
// The tags of a flat root's first kTagsInWord entries are in its header; those of the others in the
// word after it (see Trie::entries_offset).
inline constexpr size_t kTagsInWord = 8;
inline constexpr size_t kFlatTagBytes = 2 * kTagsInWord;
static_assert(kFlatMax <= kFlatTagBytes);
// The tags of a flat root, entry i's in byte i.
using FlatTags = unsigned __int128;
// A flat root's tag byte past its count: above every tag, so no tag equals it or is above it.
inline constexpr uint8_t kNoTag = 0x80;
inline constexpr uint64_t kNoTagsWord = 0x8080808080808080ULL;
inline constexpr FlatTags kNoTags = (FlatTags{kNoTagsWord} << 64) | kNoTagsWord;

inline constexpr uint16_t kAllFresh = 0xFFFF;

// The room (Node::room) an insert in place gives a node it grows into a new one.
inline constexpr unsigned kGrowRoom = 3;

// The poll of a build that nothing stops.
struct NoPoll {
  static bool step(size_t) { return true; }
};
// Whether a build's pass over entries goes on at entry i: a step of `poll` every kPollRun entries.
inline constexpr size_t kPollRun = 4096;
template <class Poll>
bool go_on(Poll& poll, size_t i) {
  if constexpr (std::is_same_v<Poll, NoPoll>)
    return true;
  else
    return (i & (kPollRun - 1)) != kPollRun - 1 || poll.step(kPollRun);
}
// The bits of Node::fresh covering the places in `places` (one bit per place).
inline uint16_t fresh_bits(uint32_t places) {
  uint32_t x = (places | (places >> 1)) & 0x55555555u;
  x = (x | (x >> 1)) & 0x33333333u;
  x = (x | (x >> 2)) & 0x0F0F0F0Fu;
  x = (x | (x >> 4)) & 0x00FF00FFu;
  x = (x | (x >> 8)) & 0x0000FFFFu;
  return static_cast<uint16_t>(x);
}

struct Node {
  uint32_t refs;
  uint8_t collision : 1;
  // Set by a scan once the whole subtree was found to hold nothing the scanner needs to see again;
  // cleared whenever a builder edits the node in place.
  mutable uint8_t clean : 1;
  uint8_t flat : 1;  // a flat root (see the top of this file); a collision node otherwise
  // Entries the node has room for past its own (kGrowRoom at most): a node an insert in place
  // grew gets some, so the next inserts into it shift its entries instead of copying the node.
  uint8_t room : 3;
  uint8_t own;  // with a base: the one child this node counts a reference to
  // For scans that only need what was added since the last scan (a collector's young generation):
  // the places (hash fragments, two per bit) whose entry or child may hold something young or not
  // yet scanned. A new node has every bit set; a scan keeps those where it found something young
  // (the scanner says what is); a copy made by an edit, or an edit in place, has the bits of its
  // original and those of the places the edit changed.
  mutable uint16_t fresh;
  uint32_t datamap;  // collision node or flat root: the number of entries
  uint32_t nodemap;  // collision node or flat root: 0
  // Null, or the node this one was copied from, which it holds a reference to: the two have the
  // same maps and children except child `own`, and the base's references keep the other children
  // alive. A base never has a base itself, and is never reached as a child through this node, so no
  // builder edits it in place while this node borrows from it.
  // A flat root has no base; it keeps instead the tag of each of its first kTagsInWord entries, the
  // top byte of its key's hash, byte i for entry i.
  union {
    Node* base;
    uint64_t tags;
  };
};

// Starts fetching a node reached by going down to hash shift `shift`: its header and the first
// lines after it, together. The header alone says where the wanted entry is, and an edit copies or
// shifts most of the node, so waiting for each line in turn would cost a trip to memory apiece in a
// trie larger than the caches (at most kPrefetchLines, past which a node's lines are seldom all
// wanted). The two top levels (33 nodes at most) stay in the caches and are left alone: there the
// fetches would only cost time.
inline constexpr int kPrefetchLines = 8;
inline void prefetch_node(const Node* n, unsigned shift) {
  if (shift < 2 * kBits) return;
  for (int l = 0; l < kPrefetchLines; ++l) __builtin_prefetch(reinterpret_cast<const char*>(n) + 64 * l);
}

// Starts fetching the lines of a root node after its first (the header's, which the lookup reads at
// once) up to kRootPrefetchLines: the root of a small map holds all its entries, and one of many
// small maps is seldom in the caches, so the line holding the wanted entry arrives with the header
// instead of after it. A large map's root stays in the caches, where the fetches cost next to
// nothing.
inline constexpr int kRootPrefetchLines = 4;
inline void prefetch_root(const Node* n) {
  for (int l = 1; l < kRootPrefetchLines; ++l) __builtin_prefetch(reinterpret_cast<const char*>(n) + 64 * l);
}

inline uint32_t frag(uint64_t hash, unsigned shift) { return static_cast<uint32_t>(hash >> shift) & 31u; }
inline size_t rank(uint32_t map, uint32_t bit) { return static_cast<size_t>(std::popcount(map & (bit - 1))); }

// Trie algorithms over entries E. `KeyOf::key(e)` gives an entry's key; `KeyOf::kMap` says whether
// entries carry a value (`e.second`) that insert replaces.
template <class E, class K, class Traits, class KeyOf>
struct Trie {
  static_assert(alignof(E) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  static constexpr size_t kKidsOffset = sizeof(Node);
  static_assert(kKidsOffset % alignof(Node*) == 0);

  static size_t entry_count(const Node* n) {
    return n->collision ? n->datamap : static_cast<size_t>(std::popcount(n->datamap));
  }
  static size_t kid_count(const Node* n) { return static_cast<size_t>(std::popcount(n->nodemap)); }
  // The children come first, right after the header (where a lookup that goes down finds them in
  // the header's cache line), then the entries. A collision node (a flat root is one) has no children
  // but one word after its header: a flat root's tags of its entries from kTagsInWord on.
  static size_t entries_offset(size_t kids, bool collision) {
    size_t o = kKidsOffset + (kids + collision) * sizeof(Node*);
    return (o + alignof(E) - 1) / alignof(E) * alignof(E);
  }
  static E* entries(const Node* n) {
    return reinterpret_cast<E*>(reinterpret_cast<char*>(const_cast<Node*>(n)) +
                                entries_offset(kid_count(n), n->collision));
  }
  // The entries of a flat root.
  static E* flat_entries(const Node* n) {
    return reinterpret_cast<E*>(reinterpret_cast<char*>(const_cast<Node*>(n)) + entries_offset(0, true));
  }
  static Node** kids(const Node* n) {
    return reinterpret_cast<Node**>(reinterpret_cast<char*>(const_cast<Node*>(n)) + kKidsOffset);
  }
  static bool same_key(const E& e, const K& key) { return Traits::equal(KeyOf::key(e), key); }
  // Whether an entry holds nothing a scan must see (Traits::scan_free says so of a key or value;
  // without it, nothing is known and nodes are found clean by scans alone).
  static bool entry_clean(const E& e) {
    if constexpr (requires { Traits::scan_free(KeyOf::key(e)); }) {
      if constexpr (KeyOf::kMap)
        return Traits::scan_free(e.first) && Traits::scan_free(e.second);
      else
        return Traits::scan_free(e);
    } else {
      return false;
    }
  }

  static size_t bytes_of(bool collision, size_t entries, size_t kids) {
    return entries_offset(kids, collision) + sizeof(E) * entries;
  }
  // A node with room for its entries and children, and for `room` entries more; the caller
  // constructs them.
  static Node* alloc(bool collision, uint32_t datamap, uint32_t nodemap, unsigned room = 0) {
    size_t ne = collision ? datamap : static_cast<size_t>(std::popcount(datamap));
    void* p = node_alloc(bytes_of(collision, ne + room, static_cast<size_t>(std::popcount(nodemap))));
    Node* n = new (p) Node;
    n->refs = 1;
    n->collision = collision;
    n->clean = 0;
    n->flat = 0;
    n->room = static_cast<uint8_t>(room & 7u);
    n->fresh = kAllFresh;
    n->own = 0;
    n->datamap = datamap;
    n->nodemap = nodemap;
    n->base = nullptr;
    return n;
  }
  static Node* retain(const Node* n) {
    auto* m = const_cast<Node*>(n);
    if (m) ++m->refs;
    return m;
  }
  // Before an edit in place of the node's hash places `places` (a collision node: all of it): what
  // scans learnt of them no longer holds.
  static void touch(Node* n, uint32_t places) {
    n->clean = 0;
    n->fresh = n->collision ? kAllFresh : static_cast<uint16_t>(n->fresh | fresh_bits(places));
  }
  // Destroys the entries and frees the node, leaving its children alone.
  static void free_shell(Node* n) {
    const size_t ne = entry_count(n);
    const size_t bytes = bytes_of(n->collision, ne + n->room, kid_count(n));
    std::destroy_n(entries(n), ne);
    n->~Node();
    node_free(n, bytes);
  }
  static void release(Node* n) {
    if (!n || --n->refs) return;
    Node** ks = kids(n);
    if (Node* b = n->flat ? nullptr : n->base) {
      release(ks[n->own]);
      release(b);
    } else {
      for (size_t k = 0, c = kid_count(n); k < c; ++k) release(ks[k]);
    }
    free_shell(n);
  }
  // Makes n (owned by the caller alone, about to be edited in place) count a reference to each of
  // its children itself.
  static void own_all_kids(Node* n) {
    Node* b = n->base;
    if (!b) return;
    Node** ks = kids(n);
    for (size_t k = 0, c = kid_count(n); k < c; ++k)
      if (k != n->own) retain(ks[k]);
    n->base = nullptr;
    release(b);
  }
  static bool singleton(const Node* n) { return entry_count(n) == 1 && n->nodemap == 0; }
  // Returned by remove when a node is left without entries.
  static Node* emptied() {
    static Node marker{};
    return &marker;
  }

  // One edit of a node: its new maps, at most one entry dropped and one added (at new entry index
  // add_e), at most one child dropped and one added (at new child index add_k). With `steal` the
  // old node (which the caller owns alone) is consumed: entries are moved and the children handed
  // over, except a dropped child, whose reference the caller takes care of.
  struct Edit {
    uint32_t datamap, nodemap;
    size_t drop_e = SIZE_MAX, add_e = SIZE_MAX;
    E* entry = nullptr;
    size_t drop_k = SIZE_MAX, add_k = SIZE_MAX;
    Node* kid = nullptr;
    uint32_t place = 0;  // an edit that keeps the maps: the place (bit) of what it replaces
    unsigned room = 0;   // the new node's room (Node::room)
  };
  // A new `ed.kid` is the caller's to give: it goes also when the new node cannot be had.
  static Node* remake(Node* n, bool steal, const Edit& ed) {
    Node* m;
    try {
      m = alloc(n->collision, ed.datamap, ed.nodemap, ed.room);
    } catch (...) {
      release(ed.kid);
      throw;
    }
    // A copy of a clean node stays clean when what it adds is (scans then skip what a loop of
    // edits keeps making).
    m->clean = !steal && n->clean && (ed.add_e == SIZE_MAX || entry_clean(*ed.entry)) &&
               (ed.add_k == SIZE_MAX || ed.kid->clean);
    if (!n->collision) {
      const uint32_t changed = (n->datamap ^ ed.datamap) | (n->nodemap ^ ed.nodemap) | ed.place;
      m->fresh = n->fresh | fresh_bits(changed);
    }
    E* src = entries(n);
    E* dst = entries(m);
    // The k-th entry of n kept is src[k + (k >= drop_e)]; those before the added one keep their index.
    auto put = [&](size_t i, size_t k) {
      E& from = src[k + (k >= ed.drop_e)];
      if (steal)
        new (dst + i) E(std::move(from));
      else
        new (dst + i) E(from);
    };
    const size_t c = entry_count(m), a = std::min(ed.add_e, c);
    for (size_t i = 0; i < a; ++i) put(i, i);
    if (a < c) {
      new (dst + a) E(std::move(*ed.entry));
      for (size_t i = a + 1; i < c; ++i) put(i, i - 1);
    }
    Node** ksrc = kids(n);
    Node** kdst = kids(m);
    for (size_t i = 0, j = 0, c = kid_count(m); i < c; ++i) {
      if (j == ed.drop_k) ++j;
      if (i == ed.add_k)
        kdst[i] = ed.kid;
      else
        kdst[i] = steal ? ksrc[j++] : retain(ksrc[j++]);
    }
    if (steal) free_shell(n);
    return m;
  }

  // The tag of `key` in a flat root (below kNoTag): Traits::flat_tag when the traits give a cheaper
  // one than the hash, or the top bits of the hash.
  static uint64_t flat_tag(const K& key, const HashKeys& keys) {
    if constexpr (requires { Traits::flat_tag(key, keys); })
      return Traits::flat_tag(key, keys);
    else
      return Traits::hash(key, keys) >> 57;
  }
  // The word of a flat root's later tags (see entries_offset).
  static uint64_t& high_tags(const Node* n) {
    return *reinterpret_cast<uint64_t*>(reinterpret_cast<char*>(const_cast<Node*>(n)) + kKidsOffset);
  }
  static FlatTags flat_tags(const Node* n) { return (FlatTags{high_tags(n)} << 64) | n->tags; }
  // The tag of a flat root's entry i.
  static uint64_t tag_at(const Node* n, size_t i) {
    return ((i < kTagsInWord ? n->tags : high_tags(n)) >> (8 * (i % kTagsInWord))) & 0xFF;
  }
  // A flat root's tags as bytes, entry i's in byte i (kNoTag past its count), and back.
  static void get_tag_bytes(const Node* n, uint8_t* bytes) {
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(bytes, reinterpret_cast<const char*>(n) + offsetof(Node, tags), kFlatTagBytes);
    } else {
      for (size_t i = 0; i < kFlatTagBytes; ++i) bytes[i] = static_cast<uint8_t>(tag_at(n, i));
    }
  }
  static void set_tag_bytes(Node* n, const uint8_t* bytes) {
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(reinterpret_cast<char*>(n) + offsetof(Node, tags), bytes, kFlatTagBytes);
    } else {
      FlatTags tags = 0;
      for (size_t i = 0; i < kFlatTagBytes; ++i) tags |= FlatTags{bytes[i]} << (8 * i);
      set_flat_tags(n, tags);
    }
  }
  static void set_flat_tags(Node* n, FlatTags tags) {
    n->tags = static_cast<uint64_t>(tags);
    high_tags(n) = static_cast<uint64_t>(tags >> 64);
  }
  // The entries of a flat root whose tags are `tag`, one bit per entry (bit i for entry i).
  static uint32_t tag_matches(const Node* n, uint64_t tag) { return flat_tag_bits<false>(n, tag); }
  // How many of a flat root's entries have tags up to `tag` (where an entry of that tag goes in).
  static size_t tags_up_to(const Node* n, uint64_t tag) {
    return static_cast<size_t>(std::popcount(flat_tag_bits<true>(n, tag)));
  }
  // Over the 16 bytes of a flat root's tags (kNoTag past its count, which neither test passes): one
  // bit per byte, set where the byte equals `tag` (below kNoTag), or with `up_to` where it is at most
  // `tag`.
  template <bool up_to>
  static uint32_t flat_tag_bits(const Node* n, uint64_t tag) {
    static_assert(offsetof(Node, tags) + 8 == kKidsOffset, "a flat root's later tags follow the first");
#if defined(__SSE2__)  // little-endian: tag i is the i-th byte in memory
    const char* at = reinterpret_cast<const char*>(n) + offsetof(Node, tags);
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i t = _mm_shuffle_epi32(_mm_cvtsi32_si128(static_cast<int>(tag * 0x01010101u)), 0);
    const __m128i hit = up_to ? _mm_cmpeq_epi8(_mm_max_epu8(bytes, t), t) : _mm_cmpeq_epi8(bytes, t);
    return static_cast<uint32_t>(_mm_movemask_epi8(hit));
#else
    uint32_t bits = 0;
    for (size_t i = 0; i < kFlatTagBytes; ++i) {
      const uint64_t b = tag_at(n, i);
      bits |= static_cast<uint32_t>(up_to ? b <= tag : b == tag) << i;
    }
    return bits;
#endif
  }
  // The entry with `key` (whose tag is `tag`) in a flat root, or null.
  [[gnu::always_inline]] static const E* flat_find(const Node* n, uint64_t tag, const K& key) {
    const E* es = flat_entries(n);
    for (uint32_t m = tag_matches(n, tag); m; m &= m - 1) {
      const E* e = es + std::countr_zero(m);
      if (same_key(*e, key)) return e;
    }
    return nullptr;
  }
  // The index of the entry with `key` (whose tag is `tag`) in a flat root, or its count.
  static size_t flat_index(const Node* n, uint64_t tag, const K& key) {
    const E* e = flat_find(n, tag, key);
    return e ? static_cast<size_t>(e - flat_entries(n)) : n->datamap;
  }

  static const E* find(const Node* n, uint64_t hash, const K& key) {
    for (unsigned shift = 0; n; shift += kBits) {
      if (n->collision) {
        const E* es = entries(n);
        for (size_t i = 0; i < n->datamap; ++i)
          if (same_key(es[i], key)) return es + i;
        return nullptr;
      }
      uint32_t bit = 1u << frag(hash, shift);
      if (n->datamap & bit) {
        const E& e = entries(n)[rank(n->datamap, bit)];
        return same_key(e, key) ? &e : nullptr;
      }
      if (!(n->nodemap & bit)) return nullptr;
      n = kids(n)[rank(n->nodemap, bit)];
      prefetch_node(n, shift + kBits);
    }
    return nullptr;
  }

  // A subtree at `shift` holding two entries with different keys.
  static Node* merge(E&& a, uint64_t ha, E&& b, uint64_t hb, unsigned shift) {
    const bool clean = entry_clean(a) && entry_clean(b);
    if (shift >= kHashBits) {
      Node* n = alloc(true, 2, 0);
      new (entries(n)) E(std::move(a));
      new (entries(n) + 1) E(std::move(b));
      n->clean = clean;
      return n;
    }
    uint32_t fa = frag(ha, shift), fb = frag(hb, shift);
    if (fa == fb) {
      Node* sub = merge(std::move(a), ha, std::move(b), hb, shift + kBits);
      Node* n;
      try {
        n = alloc(false, 0, 1u << fa);
      } catch (...) {
        release(sub);
        throw;
      }
      kids(n)[0] = sub;
      n->clean = sub->clean;
      return n;
    }
    Node* n = alloc(false, (1u << fa) | (1u << fb), 0);
    new (entries(n) + (fa < fb ? 0 : 1)) E(std::move(a));
    new (entries(n) + (fa < fb ? 1 : 0)) E(std::move(b));
    n->clean = clean;
    return n;
  }

  // Puts child k (at place `place`) 's replacement r into n (in place when stealing). `kid_was_unique`
  // tells whether the old child could have been consumed by an in-place edit.
  static Node* with_kid(Node* n, bool steal, size_t k, uint32_t place, Node* r, bool kid_was_unique) {
    Node** ks = kids(n);
    if (r == ks[k]) return n;
    if (steal) {
      if (!kid_was_unique) release(ks[k]);
      ks[k] = r;
      return n;
    }
    // The copy borrows the other children from n, or from n's own base when n differs from it
    // only at child k; otherwise it counts its children like any copy.
    Node* b = !n->base ? n : (n->own == k ? n->base : nullptr);
    if (!b) {
      Edit ed{n->datamap, n->nodemap};
      ed.drop_k = ed.add_k = k;
      ed.kid = r;
      ed.place = place;
      return remake(n, false, ed);
    }
    Node* m;
    try {
      m = alloc(n->collision, n->datamap, n->nodemap);
    } catch (...) {
      release(r);
      throw;
    }
    const E* src = entries(n);
    E* dst = entries(m);
    for (size_t i = 0, c = entry_count(n); i < c; ++i) new (dst + i) E(src[i]);
    std::copy_n(ks, kid_count(n), kids(m));
    kids(m)[k] = r;
    m->own = static_cast<uint8_t>(k);
    m->base = retain(b);
    m->clean = n->clean && r->clean;
    if (!n->collision) m->fresh = n->fresh | fresh_bits(place);
    return m;
  }

  // Inserts e (whose key hashes to `hash`) below n. Returns nullptr when nothing changed, otherwise
  // the node that replaces n: n itself when edited in place, and when `edit` allows it and n was
  // uniquely owned, n has been consumed. `added` is set when the key was new.
  static Node* insert(Node* n, unsigned shift, uint64_t hash, E& e, const HashKeys& hk, bool edit, bool& added) {
    const bool steal = edit && n->refs == 1;
    const uint32_t bit = n->collision ? 0 : 1u << frag(hash, shift);  // a collision node is below the last shift
    if (steal) {
      touch(n, bit);
      own_all_kids(n);
    }
    E* es = entries(n);
    if (n->collision) {
      for (size_t i = 0; i < n->datamap; ++i)
        if (same_key(es[i], KeyOf::key(e))) return replace_entry(n, steal, i, 0, e);
      added = true;
      Edit ed{n->datamap + 1, 0};
      ed.add_e = n->datamap;
      ed.entry = &e;
      return remake(n, steal, ed);
    }
    if (n->datamap & bit) {
      const size_t i = rank(n->datamap, bit);
      if (same_key(es[i], KeyOf::key(e))) return replace_entry(n, steal, i, bit, e);
      added = true;
      return split_place(n, steal, shift, bit, hash, e, hk);
    }
    if (n->nodemap & bit) {
      const size_t k = rank(n->nodemap, bit);
      Node* kid = kids(n)[k];
      prefetch_node(kid, shift + kBits);
      const bool kid_unique = kid->refs == 1;
      Node* r = insert(kid, shift + kBits, hash, e, hk, steal, added);
      return r ? with_kid(n, steal, k, bit, r, kid_unique) : nullptr;
    }
    added = true;
    return add_at(n, steal, bit, e);
  }
  // n (not a collision node, at hash shift `shift`) with the entry at place `bit`, whose key differs
  // from e's, and e (hashed to `hash`) moved down together into a new child.
  [[gnu::noinline]] static Node* split_place(Node* n, bool steal, unsigned shift, uint32_t bit, uint64_t hash,
                                             E& e, const HashKeys& hk) {
    E* es = entries(n);
    const size_t i = rank(n->datamap, bit);
    uint64_t other = Traits::hash(KeyOf::key(es[i]), hk);
    Node* sub = steal ? merge(std::move(es[i]), other, std::move(e), hash, shift + kBits)
                      : merge(E(es[i]), other, std::move(e), hash, shift + kBits);
    Edit ed{n->datamap & ~bit, n->nodemap | bit};
    ed.drop_e = i;
    ed.add_k = rank(n->nodemap, bit);
    ed.kid = sub;
    return remake(n, steal, ed);
  }
  // n (not a collision node) with e put at its free place `bit`.
  [[gnu::noinline]] static Node* add_at(Node* n, bool steal, uint32_t bit, E& e) {
    if (steal && n->room) return add_into_room(n, bit, e);
    // A node grown in place is likely to be grown again: the new one has room.
    Edit ed{n->datamap | bit, n->nodemap};
    ed.add_e = rank(n->datamap, bit);
    ed.entry = &e;
    ed.room = steal ? kGrowRoom : 0;
    return remake(n, steal, ed);
  }
  // Puts e at the free place `bit` of n (a node, not a collision node, owned alone, with room),
  // shifting the entries after it into the room.
  static Node* add_into_room(Node* n, uint32_t bit, E& e) {
    E* es = entries(n);
    const size_t c = entry_count(n), i = rank(n->datamap, bit);
    if constexpr (std::is_trivially_copyable_v<E>) {
      std::memmove(static_cast<void*>(es + i + 1), static_cast<const void*>(es + i), (c - i) * sizeof(E));
      new (es + i) E(std::move(e));
    } else if (i == c) {
      new (es + c) E(std::move(e));
    } else {
      new (es + c) E(std::move(es[c - 1]));
      std::move_backward(es + i, es + c - 1, es + c);
      es[i] = std::move(e);
    }
    n->datamap |= bit;
    --n->room;
    return n;
  }
  // The entry of `key` (hashed to `hash`) for a change of its value in place, when the key is present
  // in an entry of a node (not a collision node) and every node on the way there is owned alone and
  // borrows no children: the entry an edit in place as insert makes would change, found in one
  // walk. Null, with no entry changed, when any of that does not hold.
  [[gnu::noinline]] static E* owned_entry(Node* n, uint64_t hash, const K& key) {
    // Each node on the way is touched as it is passed: a node touched for an edit that then does
    // not apply only costs a later scan a look at that place.
    for (unsigned shift = 0; shift < kHashBits; shift += kBits) {
      if (n->refs != 1 || n->collision || n->base) return nullptr;
      const uint32_t f = frag(hash, shift), bit = 1u << f;
      n->clean = 0;
      n->fresh = static_cast<uint16_t>(n->fresh | (1u << (f >> 1)));  // fresh_bits(bit)
      if (n->datamap & bit) {
        E& found = entries(n)[rank(n->datamap, bit)];
        return same_key(found, key) ? &found : nullptr;
      }
      if (!(n->nodemap & bit)) return nullptr;
      n = kids(n)[rank(n->nodemap, bit)];
    }
    return nullptr;
  }
  // What insert_owned did.
  enum class Owned { kNo, kKept, kAdded };
  // Inserts e (whose key hashes to `hash`) into the trie whose root *slot holds, as insert with `edit`
  // would, in one walk down, when every node on the way is owned alone, borrows no children and is
  // not a collision node: kKept when the key was present (a map's entry takes e's value), kAdded
  // when it was new (a node remade takes the place of the one it replaces, in its parent or *slot).
  // kNo, with nothing changed, when any of that does not hold.
  [[gnu::always_inline]] static Owned insert_owned(Node** slot, uint64_t hash, E& e, const HashKeys& hk) {
    Node* n = *slot;
    // Each node on the way is touched as it is passed: a node touched for an edit that then does not
    // apply only costs a later scan a look at that place.
    for (unsigned shift = 0; shift < kHashBits; shift += kBits) {
      if (n->refs != 1 || n->collision || n->base) return Owned::kNo;
      const uint32_t f = frag(hash, shift), bit = 1u << f;
      n->clean = 0;
      n->fresh = static_cast<uint16_t>(n->fresh | (1u << (f >> 1)));  // fresh_bits(bit)
      if (n->datamap & bit) {
        E& found = entries(n)[rank(n->datamap, bit)];
        if (same_key(found, KeyOf::key(e))) {
          if constexpr (KeyOf::kMap) found.second = std::move(e.second);
          return Owned::kKept;
        }
        *slot = split_place(n, true, shift, bit, hash, e, hk);
        return Owned::kAdded;
      }
      if (!(n->nodemap & bit)) {
        *slot = add_at(n, true, bit, e);
        return Owned::kAdded;
      }
      slot = kids(n) + rank(n->nodemap, bit);
      n = *slot;
    }
    return Owned::kNo;
  }
  // A map keeps the stored key and takes the new value; a set is left unchanged.
  // `place`: the entry's place (0 in a collision node).
  static Node* replace_entry(Node* n, bool steal, size_t i, uint32_t place, E& e) {
    if constexpr (!KeyOf::kMap) {
      return nullptr;
    } else {
      E* es = entries(n);
      if (steal) {
        es[i].second = std::move(e.second);
        return n;
      }
      E fresh(es[i].first, std::move(e.second));
      Edit ed{n->datamap, n->nodemap};
      ed.drop_e = ed.add_e = i;
      ed.entry = &fresh;
      ed.place = place;
      return remake(n, false, ed);
    }
  }

  // Removes the entry with `key` below n. Returns nullptr when it is absent, emptied() when n has no
  // entries left (n itself is not consumed then), otherwise the node replacing n as for insert.
  static Node* remove(Node* n, unsigned shift, uint64_t hash, const K& key, bool edit) {
    const bool steal = edit && n->refs == 1;
    const uint32_t bit = n->collision ? 0 : 1u << frag(hash, shift);  // a collision node is below the last shift
    if (steal) {
      touch(n, bit);
      own_all_kids(n);
    }
    E* es = entries(n);
    if (n->collision) {
      for (size_t i = 0; i < n->datamap; ++i)
        if (same_key(es[i], key)) {
          if (n->datamap == 1) return emptied();
          Edit ed{n->datamap - 1, 0};
          ed.drop_e = i;
          return remake(n, steal, ed);
        }
      return nullptr;
    }
    if (n->datamap & bit) {
      const size_t i = rank(n->datamap, bit);
      if (!same_key(es[i], key)) return nullptr;
      if (singleton(n)) return emptied();
      Edit ed{n->datamap & ~bit, n->nodemap};
      ed.drop_e = i;
      return remake(n, steal, ed);
    }
    if (!(n->nodemap & bit)) return nullptr;
    const size_t k = rank(n->nodemap, bit);
    Node* kid = kids(n)[k];
    prefetch_node(kid, shift + kBits);
    const bool kid_unique = kid->refs == 1;
    Node* r = remove(kid, shift + kBits, hash, key, steal);
    if (!r) return nullptr;
    if (r != emptied() && !singleton(r)) return with_kid(n, steal, k, bit, r, kid_unique);
    // The child is gone or down to one entry: drop it, folding that entry into n.
    if (r == emptied() && entry_count(n) == 0 && kid_count(n) == 1) return emptied();
    Edit ed{n->datamap, n->nodemap & ~bit};
    ed.drop_k = k;
    if (r == emptied()) {
      Node* m = remake(n, steal, ed);
      if (steal) release(kid);  // the reference n held is ours now
      return m;
    }
    // r is ours alone: fresh, or the child edited in place.
    E entry(std::move(entries(r)[0]));
    ed.datamap |= bit;
    ed.add_e = rank(n->datamap, bit);
    ed.entry = &entry;
    Node* m;
    try {
      m = remake(n, steal, ed);
    } catch (...) {
      if (r != kid) release(r);  // a new node of the one entry left below
      throw;
    }
    if (r != kid && steal && !kid_unique) release(kid);
    release(r);
    return m;
  }

  // One-pass building. `idx` names `n` entries of `es` (hashes `hs`) in their given order, whose
  // hashes agree below `shift`; `spare` is scratch of the same length. Equal keys are merged: the
  // first key stays and the last value wins. Returns the subtree and adds its entries to `count`.
  // Each node takes poll.step(n), and its passes over the entries a step every kPollRun of them;
  // once the poll answers false the build gives back what it made and returns null.
  template <class Poll>
  static Node* build(E* es, const uint64_t* hs, uint32_t* idx, uint32_t* spare, size_t n, unsigned shift,
                     size_t& count, Poll& poll) {
    if (!poll.step(n)) return nullptr;
    if (shift >= kHashBits) {
      Node* m = alloc(true, static_cast<uint32_t>(n), 0);
      for (size_t i = 0; i < n; ++i) new (entries(m) + i) E(std::move(es[idx[i]]));
      count += n;
      return m;
    }
    uint32_t seen = 0, shared = 0;
    for (size_t i = 0; i < n; ++i) {
      const uint32_t bit = 1u << frag(hs[idx[i]], shift);
      shared |= seen & bit;
      seen |= bit;
      if (!go_on(poll, i)) return nullptr;
    }
    if (!shared) {  // every entry in a place of its own (most nodes below the root)
      Node* m = alloc(false, seen, 0);
      for (size_t i = 0; i < n; ++i)
        new (entries(m) + rank(seen, 1u << frag(hs[idx[i]], shift))) E(std::move(es[idx[i]]));
      count += n;
      return m;
    }
    // Entries sorted by place into `spare`; the loops over places visit only the places in use.
    uint32_t start[32] = {}, len[32] = {};
    for (size_t i = 0; i < n; ++i) {
      ++len[frag(hs[idx[i]], shift)];
      if (!go_on(poll, i)) return nullptr;
    }
    uint32_t at = 0;
    for (uint32_t rest = seen; rest; rest &= rest - 1) {
      const unsigned f = static_cast<unsigned>(std::countr_zero(rest));
      start[f] = at;
      at += len[f];
    }
    uint32_t fill[32];
    std::copy(start, start + 32, fill);
    for (size_t i = 0; i < n; ++i) {
      spare[fill[frag(hs[idx[i]], shift)]++] = idx[i];
      if (!go_on(poll, i)) return nullptr;
    }
    // Groups of one hash are where equal keys can be: merge them, the group's end moves in.
    uint32_t datamap = seen & ~shared, nodemap = shared;
    for (uint32_t rest = shared; rest; rest &= rest - 1) {
      const unsigned f = static_cast<unsigned>(std::countr_zero(rest));
      uint32_t* g = spare + start[f];
      if (!std::all_of(g + 1, g + len[f], [&](uint32_t j) { return hs[j] == hs[g[0]]; })) continue;
      uint32_t kept = 0;
      for (uint32_t i = 0; i < len[f]; ++i) {
        uint32_t same = 0;
        while (same < kept && !same_key(es[g[same]], KeyOf::key(es[g[i]]))) ++same;
        if (same == kept) {
          g[kept++] = g[i];
        } else if constexpr (KeyOf::kMap) {
          es[g[same]].second = std::move(es[g[i]].second);
        }
      }
      len[f] = kept;
      if (kept == 1) {
        datamap |= 1u << f;
        nodemap &= ~(1u << f);
      }
    }
    Node* m = alloc(false, datamap, nodemap);
    E* dst = entries(m);
    for (uint32_t rest = datamap; rest; rest &= rest - 1)
      new (dst++) E(std::move(es[spare[start[std::countr_zero(rest)]]]));
    count += static_cast<size_t>(std::popcount(datamap));
    Node** kdst = kids(m);
    std::fill(kdst, kdst + std::popcount(nodemap), nullptr);  // built below, once the node is whole
    try {
      for (uint32_t rest = nodemap; rest; rest &= rest - 1) {
        const unsigned f = static_cast<unsigned>(std::countr_zero(rest));
        if (!(*kdst++ = build(es, hs, spare + start[f], idx + start[f], len[f], shift + kBits, count, poll))) {
          release(m);
          return nullptr;
        }
      }
    } catch (...) {
      release(m);
      throw;
    }
    return m;
  }

  // Scans the entries of the subtree's nodes not yet found clean: scan(const E* entries, size_t n)
  // returns kScanDirty when they hold anything it must see again, with kScanYoung when some of that
  // is young (see Node::fresh). Returns the same of the whole subtree: without kScanDirty, it is
  // clean now. With `fresh_only`, only the places of each node marked fresh are scanned.
  template <class F>
  static unsigned scan(const Node* n, F& f, size_t& scanned, bool fresh_only) {
    if (n->clean) return 0;
    const uint16_t want = fresh_only ? n->fresh : kAllFresh;
    if (!want) return kScanDirty;
    unsigned r = 0;
    if (n->collision) {
      const size_t ne = entry_count(n);
      scanned += ne;
      r = f(entries(n), ne);
      n->fresh = (r & kScanYoung) ? kAllFresh : 0;
      if (!(r & kScanDirty)) n->clean = 1;
      return r;
    }
    uint16_t young = 0;
    const E* es = entries(n);
    size_t i = 0;
    for (uint32_t rest = n->datamap; rest; rest &= rest - 1, ++i) {
      const unsigned bit = static_cast<unsigned>(std::countr_zero(rest)) >> 1;
      if (!((want >> bit) & 1)) continue;
      ++scanned;
      const unsigned e = f(es + i, 1);
      r |= e;
      if (e & kScanYoung) young |= static_cast<uint16_t>(1u << bit);
    }
    Node** ks = kids(n);
    i = 0;
    for (uint32_t rest = n->nodemap; rest; rest &= rest - 1, ++i) {
      const unsigned bit = static_cast<unsigned>(std::countr_zero(rest)) >> 1;
      if (!((want >> bit) & 1)) continue;
      const unsigned e = scan(ks[i], f, scanned, fresh_only);
      r |= e;
      if (e & kScanYoung) young |= static_cast<uint16_t>(1u << bit);
    }
    if (want != kAllFresh) r |= kScanDirty;  // what was skipped is not known to be clean
    if (!(r & kScanDirty)) n->clean = 1;
    n->fresh = young;
    return r;
  }

  // Depth-first walk: a node's entries, then its children in order.
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = E;
    using difference_type = std::ptrdiff_t;
    using pointer = const E*;
    using reference = const E&;

    Iterator() = default;
    explicit Iterator(const Node* root) {
      if (!root) return;
      enter(root);
      if (cur_ == end_) next_node();
    }
    reference operator*() const { return *cur_; }
    pointer operator->() const { return cur_; }
    Iterator& operator++() {
      if (++cur_ == end_) next_node();
      return *this;
    }
    Iterator operator++(int) {
      Iterator t = *this;
      ++*this;
      return t;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.cur_ == b.cur_; }

   private:
    struct Frame {
      const Node* node;
      size_t next_kid;
    };
    Frame stack_[kMaxDepth];
    int depth_ = 0;
    const E* cur_ = nullptr;
    const E* end_ = nullptr;

    void enter(const Node* n) {
      stack_[depth_++] = Frame{n, 0};
      cur_ = entries(n);
      end_ = cur_ + entry_count(n);
    }
    void next_node() {
      while (depth_ > 0) {
        Frame& top = stack_[depth_ - 1];
        if (top.next_kid < kid_count(top.node)) {
          enter(kids(top.node)[top.next_kid++]);
          if (cur_ != end_) return;
        } else {
          --depth_;
        }
      }
      cur_ = end_ = nullptr;
    }
  };
};

}  // namespace champ_detail
}  // namespace varneth::platform
