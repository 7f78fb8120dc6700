// Persistent vector with structural sharing: a relaxed radix-balanced tree of 32-wide nodes plus a
// head buffer (for pushes at the front) and a tail buffer (for pushes at the back).
//
// Layout of a vector: head ++ tree ++ tail. The tree's leaves are always left-aligned and never change
// once they are in the tree. Inner nodes keep cumulative sizes of their children; a node whose children
// are all full except the last is "regular" and is indexed by radix digits, others by their sizes.
// Buffers are appended to in place when no other vector has claimed the next slot, so a chain of pushes
// copies nothing. Reference counts are intrusive and not atomic: a vector and its copies belong to one
// thread at a time.
#pragma once
#include <algorithm>
#include <bit>
#include <compare>
#include <cstdlib>
#include <cstring>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <new>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/node_pool.h"

namespace varneth::platform {

namespace pvec_detail {

inline constexpr unsigned kBits = 5;
inline constexpr size_t kWidth = size_t(1) << kBits;

// While a scan that must see each node once is running (the collector's), the shared nodes it has
// entered: a vector doubled by concatenating it with itself shares each subtree many times over, and
// walking it by its length instead of its nodes would take time and memory exponential in the doublings.
inline thread_local std::unordered_set<const void*>* scan_seen = nullptr;

// A broken invariant of the tree algorithms would write outside a node: stop rather than go on.
[[noreturn, gnu::cold]] inline void invariant_broken() { std::abort(); }

struct Node {
  uint32_t refs;
  uint8_t inner;  // 0: leaf, 1: inner node
  uint8_t lo;     // leaf: first constructed slot
  uint8_t hi;     // leaf: one past the last constructed slot; inner: number of children
  uint8_t flag;   // leaf: frozen (no appends in place); inner: regular
  // Set by scan_clean once a frozen node's whole subtree was found to hold nothing the scanner needs
  // to see again; frozen nodes never change, so it stays true.
  mutable uint8_t clean;
  uint8_t cap;    // leaf: slots it has room for (kWidth, or fewer for a left-aligned leaf)
};

struct Inner : Node {
  Node* kids[kWidth];
  size_t sizes[kWidth];  // cumulative element counts of the children
  size_t size() const { return sizes[hi - 1]; }
};

// A leaf is allocated with room for `cap` items only: a small vector costs its few items, not a
// whole node (a left-aligned leaf grows by a copy into a larger one once it is full).
template <class T>
struct Leaf : Node {
  alignas(T) unsigned char buf[kWidth * sizeof(T)];
  T* elems() { return reinterpret_cast<T*>(buf); }
  const T* elems() const { return reinterpret_cast<const T*>(buf); }
  static constexpr size_t bytes(size_t cap) { return sizeof(Leaf) - (kWidth - cap) * sizeof(T); }
};

// Tree algorithms over nodes holding T. A "shift" is the height of a node times kBits: leaves have
// shift 0 and each child of a node at shift s holds at most 1 << s elements.
template <class T>
struct Ops {
  using L = Leaf<T>;

  static Node* retain(const Node* n) {
    auto* m = const_cast<Node*>(n);
    if (m) ++m->refs;
    return m;
  }
  static void release(Node* n) {
    if (!n || --n->refs) return;
    if (n->inner) {
      auto* in = static_cast<Inner*>(n);
      for (size_t j = 0; j < in->hi; ++j) release(in->kids[j]);
      in->~Inner();
      node_free(in, sizeof(Inner));
    } else {
      auto* l = static_cast<L*>(n);
      std::destroy(l->elems() + l->lo, l->elems() + l->hi);
      const size_t cap = l->cap;
      l->~L();
      node_free(l, L::bytes(cap));
    }
  }

  static size_t node_size(const Node* n) {
    return n->inner ? static_cast<const Inner*>(n)->size() : size_t(n->hi - n->lo);
  }
  // Items of a node one level down: elements of a leaf, children of an inner node.
  static size_t slots(const Node* n) { return n->inner ? n->hi : size_t(n->hi - n->lo); }

  // The room of a left-aligned leaf made for n items (1 <= n <= kWidth): 2, 4, 8, 16 or kWidth.
  static uint8_t cap_for(size_t n) { return static_cast<uint8_t>(std::min(std::bit_ceil(std::max<size_t>(n, 2)), kWidth)); }
  // The room of a left-aligned leaf that takes over a full one of n items to grow it: four times as
  // much, so growing a leaf item by item copies each item about a third of a time.
  static uint8_t grown_cap(size_t n) { return cap_for(std::max<size_t>(n + 1, 4 * n)); }

  // An empty leaf with room for `cap` items whose slots fill from `start` (0 for left-aligned, cap
  // for right-aligned).
  static L* alloc_leaf(bool frozen, uint8_t start = 0, uint8_t cap = kWidth) {
    L* l = new (node_alloc(L::bytes(cap))) L;
    l->refs = 1;
    l->inner = 0;
    l->lo = l->hi = start;
    l->flag = frozen;
    l->clean = 0;
    l->cap = cap;
    return l;
  }
  // A left-aligned leaf holding copies of src[0, n), with room for `cap` items (at least n).
  static L* copy_leaf(const T* src, size_t n, bool frozen, uint8_t cap) {
    L* l = alloc_leaf(frozen, 0, cap);
    copy_into(l, 0, src, n);
    return l;
  }
  static L* copy_leaf(const T* src, size_t n, bool frozen) { return copy_leaf(src, n, frozen, cap_for(n)); }
  // Copies src[0, n) into l's slots from `at` on and counts them in (one memcpy for plain items).
  static void copy_into(L* l, size_t at, const T* src, size_t n) {
    if constexpr (std::is_trivially_copyable_v<T>) {
      if (n) std::memcpy(static_cast<void*>(l->elems() + at), src, n * sizeof(T));
      l->hi = static_cast<uint8_t>(at + n);
    } else {
      for (size_t i = 0; i < n; ++i, l->hi = static_cast<uint8_t>(at + i)) new (l->elems() + at + i) T(src[i]);
      l->hi = static_cast<uint8_t>(at + n);
    }
  }
  // A right-aligned leaf holding copies of src[0, n) in its last slots, with room for `cap` items (at
  // least n): its slots fill downward from cap, the end of its items.
  static L* copy_leaf_right(const T* src, size_t n, uint8_t cap = kWidth) {
    L* l = alloc_leaf(false, cap, cap);
    l->lo = static_cast<uint8_t>(cap - n);
    l->hi = l->lo;
    copy_into(l, l->lo, src, n);
    return l;
  }
  // A leaf fit for the tree holding src's slots [from, from + n): src itself when it is exactly that
  // (it is then frozen so nobody appends to it in place), otherwise a copy.
  static Node* tree_leaf(Node* src, size_t from, size_t n) {
    if (src->lo == 0 && from == 0 && src->hi == n) {
      src->flag = 1;
      return retain(src);
    }
    return copy_leaf(static_cast<L*>(src)->elems() + from, n, true);
  }

  // Builds an inner node at `shift` over the given children, taking over their references.
  static Inner* make_inner(unsigned shift, Node* const* kids, size_t count) {
    if (count < 1 || count > kWidth) invariant_broken();
    Inner* n = new (node_alloc(sizeof(Inner))) Inner;
    n->refs = 1;
    n->inner = 1;
    n->lo = 0;
    n->hi = static_cast<uint8_t>(count);
    const size_t full = size_t(1) << shift;
    size_t total = 0;
    bool regular = true;
    for (size_t j = 0; j < count; ++j) {
      size_t s = node_size(kids[j]);
      if (j + 1 < count && s != full) regular = false;
      n->kids[j] = kids[j];
      total += s;
      n->sizes[j] = total;
    }
    n->flag = regular;
    n->clean = 0;
    return n;
  }
  static Inner* copy_inner(const Inner* src) {
    Inner* n = new (node_alloc(sizeof(Inner))) Inner;
    n->refs = 1;
    n->inner = 1;
    n->lo = 0;
    n->hi = src->hi;
    n->flag = src->flag;
    n->clean = 0;
    for (size_t j = 0; j < src->hi; ++j) {
      n->kids[j] = retain(src->kids[j]);
      n->sizes[j] = src->sizes[j];
    }
    return n;
  }
  // A node at shift `to` whose leftmost path leads to `n` (at shift `from`).
  // Out of memory, the wrappers made so far are freed and the caller keeps n.
  static Node* wrap(Node* n, unsigned from, unsigned to) {
    Node* w = n;
    try {
      for (unsigned s = from + kBits; s <= to; s += kBits) w = make_inner(s, &w, 1);
    } catch (...) {
      unmake(w, n);
      throw;
    }
    return w;
  }
  // Frees `made`, new nodes over `leaf` that took over the caller's reference to it, giving that
  // reference back to the caller (the nodes retained their other children).
  static void unmake(Node* made, Node* leaf) {
    if (made == leaf) return;
    retain(leaf);
    release(made);
  }
  // make_inner over kids[0..count) where kids[fresh] is `made` (see unmake) and the others are
  // borrowed from a node the caller keeps: they are retained only once the new node exists, so
  // running out of memory leaves every count as it was.
  static Node* make_inner_over(unsigned s, Node* const* kids, size_t count, size_t fresh, Node* made, Node* leaf) {
    Node* m;
    try {
      m = make_inner(s, kids, count);
    } catch (...) {
      unmake(made, leaf);
      throw;
    }
    for (size_t j = 0; j < count; ++j)
      if (j != fresh) retain(kids[j]);
    return m;
  }

  // Child of `in` (at shift s) holding index i; i becomes the index within that child.
  static size_t child_at(const Inner* in, unsigned s, size_t& i) {
    size_t j = i >> s;
    if (in->flag) {
      i -= j << s;
    } else {
      while (in->sizes[j] <= i) ++j;
      if (j) i -= in->sizes[j - 1];
    }
    return j;
  }
  // The leaf holding index i; i becomes the index within that leaf.
  static const L* find_leaf(const Node* n, unsigned s, size_t& i) {
    while (s) {
      auto* in = static_cast<const Inner*>(n);
      n = in->kids[child_at(in, s, i)];
      s -= kBits;
    }
    return static_cast<const L*>(n);
  }

  static Node* set_in(const Node* n, unsigned s, size_t i, T&& v) {
    if (!s) {
      auto* l = static_cast<const L*>(n);
      L* c = copy_leaf(l->elems(), l->hi, true);
      c->elems()[i] = std::move(v);
      return c;
    }
    auto* in = static_cast<const Inner*>(n);
    size_t j = child_at(in, s, i);
    Inner* c = copy_inner(in);
    Node* kid = set_in(in->kids[j], s - kBits, i, std::move(v));
    release(c->kids[j]);
    c->kids[j] = kid;
    return c;
  }

  // The same change made to the nodes of n's path that nothing else holds (refs 1), in place; from
  // the first node held elsewhere on, a copy as set_in makes. A node changed may hold what its
  // subtree did not before: it is no longer known clean.
  static Node* set_own(Node* n, unsigned s, size_t i, T&& v) {
    if (n->refs != 1) return set_in(n, s, i, std::move(v));
    n->clean = 0;
    if (!s) {
      static_cast<L*>(n)->elems()[i] = std::move(v);
      return n;
    }
    auto* in = static_cast<Inner*>(n);
    const size_t j = child_at(in, s, i);
    Node* kid = set_own(in->kids[j], s - kBits, i, std::move(v));
    if (kid != in->kids[j]) {
      release(in->kids[j]);
      in->kids[j] = kid;
    }
    return n;
  }

  // Appends a leaf at the right edge of `n` (shift s >= kBits) when there is room; nullptr otherwise
  // (the leaf's reference is consumed only on success).
  static Node* push_leaf_back(const Node* n, unsigned s, Node* leaf) {
    auto* in = static_cast<const Inner*>(n);
    Node* kids[kWidth];
    size_t count = in->hi;
    if (s > kBits) {
      if (Node* r = push_leaf_back(in->kids[count - 1], s - kBits, leaf)) {
        for (size_t j = 0; j + 1 < count; ++j) kids[j] = in->kids[j];
        kids[count - 1] = r;
        return make_inner_over(s, kids, count, count - 1, r, leaf);
      }
    }
    if (count == kWidth) return nullptr;
    for (size_t j = 0; j < count; ++j) kids[j] = in->kids[j];
    kids[count] = wrap(leaf, 0, s - kBits);
    return make_inner_over(s, kids, count + 1, count, kids[count], leaf);
  }
  static Node* push_leaf_front(const Node* n, unsigned s, Node* leaf) {
    auto* in = static_cast<const Inner*>(n);
    Node* kids[kWidth];
    size_t count = in->hi;
    if (s > kBits) {
      if (Node* r = push_leaf_front(in->kids[0], s - kBits, leaf)) {
        kids[0] = r;
        for (size_t j = 1; j < count; ++j) kids[j] = in->kids[j];
        return make_inner_over(s, kids, count, 0, r, leaf);
      }
    }
    if (count == kWidth) return nullptr;
    kids[0] = wrap(leaf, 0, s - kBits);
    for (size_t j = 0; j < count; ++j) kids[j + 1] = in->kids[j];
    return make_inner_over(s, kids, count + 1, 0, kids[0], leaf);
  }

  // The first k elements of n (0 < k <= size of n).
  static Node* take_tree(const Node* n, unsigned s, size_t k) {
    if (k == node_size(n)) return retain(n);
    if (!s) return copy_leaf(static_cast<const L*>(n)->elems(), k, true);
    auto* in = static_cast<const Inner*>(n);
    size_t i = k - 1;
    size_t j = child_at(in, s, i);
    Node* kids[kWidth];
    for (size_t c = 0; c < j; ++c) kids[c] = retain(in->kids[c]);
    kids[j] = take_tree(in->kids[j], s - kBits, i + 1);
    return make_inner(s, kids, j + 1);
  }
  // n without its first k elements (k < size of n).
  static Node* drop_tree(const Node* n, unsigned s, size_t k) {
    if (k == 0) return retain(n);
    if (!s) {
      auto* l = static_cast<const L*>(n);
      return copy_leaf(l->elems() + k, l->hi - k, true);
    }
    auto* in = static_cast<const Inner*>(n);
    size_t i = k;
    size_t j = child_at(in, s, i);
    Node* kids[kWidth];
    kids[0] = drop_tree(in->kids[j], s - kBits, i);
    for (size_t c = j + 1; c < in->hi; ++c) kids[c - j] = retain(in->kids[c]);
    return make_inner(s, kids, in->hi - j);
  }

  // Concatenation of two subtrees: a node at shift max(sa, sb) + kBits with one or two children.
  static Inner* concat_sub(const Node* a, unsigned sa, const Node* b, unsigned sb) {
    if (sa > sb) {
      auto* ai = static_cast<const Inner*>(a);
      return rebalance(ai, concat_sub(ai->kids[ai->hi - 1], sa - kBits, b, sb), nullptr, sa);
    }
    if (sa < sb) {
      auto* bi = static_cast<const Inner*>(b);
      return rebalance(nullptr, concat_sub(a, sa, bi->kids[0], sb - kBits), bi, sb);
    }
    if (sa == 0) {
      Node* kids[2] = {retain(a), retain(b)};
      return make_inner(kBits, kids, 2);
    }
    auto* ai = static_cast<const Inner*>(a);
    auto* bi = static_cast<const Inner*>(b);
    Inner* mid = concat_sub(ai->kids[ai->hi - 1], sa - kBits, bi->kids[0], sb - kBits);
    return rebalance(ai, mid, bi, sa);
  }

  // Joins left's children but its last, mid's children (mid is consumed) and right's children but its
  // first (all at shift s - kBits), redistributing them so that lookups stay within a couple of extra
  // steps of a regular tree. Returns a node at shift s + kBits with one or two children.
  static Inner* rebalance(const Inner* left, Inner* mid, const Inner* right, unsigned s) {
    constexpr size_t kMax = 2 * kWidth + 2;
    const Node* all[kMax];
    size_t n = 0;
    if (left)
      for (size_t j = 0; j + 1 < left->hi; ++j) all[n++] = left->kids[j];
    for (size_t j = 0; j < mid->hi; ++j) all[n++] = mid->kids[j];
    if (right)
      for (size_t j = 1; j < right->hi; ++j) all[n++] = right->kids[j];

    // Plan: merge under-full nodes into their right neighbours until at most two more nodes remain
    // than the fewest possible.
    size_t cnt[kMax];
    size_t total = 0;
    for (size_t k = 0; k < n; ++k) total += cnt[k] = slots(all[k]);
    const size_t optimal = (total + kWidth - 1) / kWidth;
    constexpr size_t kExtra = 2;
    size_t len = n;
    size_t i = 0;
    while (len > optimal + kExtra) {
      while (cnt[i] >= kWidth - kExtra / 2) ++i;
      size_t rest = cnt[i];
      while (rest > 0) {
        if (i + 1 >= len) invariant_broken();
        size_t fill = std::min(rest + cnt[i + 1], kWidth);
        rest = rest + cnt[i + 1] - fill;
        cnt[i] = fill;
        ++i;
      }
      for (size_t k = i; k + 1 < len; ++k) cnt[k] = cnt[k + 1];
      --len;
      --i;
    }

    // Carry the plan out, reusing every node that comes through whole.
    Node* out[kMax];
    size_t src = 0, off = 0;
    const bool leaves = s == kBits;
    for (size_t k = 0; k < len; ++k) {
      const size_t want = cnt[k];
      if (off == 0 && slots(all[src]) == want) {
        out[k] = retain(all[src++]);
        continue;
      }
      if (leaves) {
        L* l = alloc_leaf(true);
        while (l->hi < want) {
          auto* from = static_cast<const L*>(all[src]);
          size_t take = std::min<size_t>(want - l->hi, from->hi - off);
          copy_into(l, l->hi, from->elems() + off, take);
          off += take;
          if (off == from->hi) ++src, off = 0;
        }
        out[k] = l;
      } else {
        Node* kids[kWidth];
        for (size_t m = 0; m < want; ++m) {
          auto* from = static_cast<const Inner*>(all[src]);
          kids[m] = retain(from->kids[off]);
          if (++off == from->hi) ++src, off = 0;
        }
        out[k] = make_inner(s - kBits, kids, want);
      }
    }
    release(mid);

    Node* top[2];
    size_t ntop = 0;
    top[ntop++] = make_inner(s, out, std::min(len, kWidth));
    if (len > kWidth) top[ntop++] = make_inner(s, out + kWidth, len - kWidth);
    return make_inner(s + kBits, top, ntop);
  }

  // Scans the leaves of the subtree not yet found clean (see PVector::scan_clean); returns whether
  // the whole subtree is clean now.
  template <class F>
  static bool scan_tree(const Node* n, unsigned s, F& scan, size_t& scanned) {
    if (n->clean) return true;
    if (n->refs > 1 && scan_seen && !scan_seen->insert(n).second) return false;
    if (!s) {
      auto* l = static_cast<const L*>(n);
      scanned += size_t(l->hi - l->lo);
      if (scan(l->elems() + l->lo, size_t(l->hi - l->lo)) || !l->flag) return false;
      l->clean = 1;
      return true;
    }
    auto* in = static_cast<const Inner*>(n);
    bool all = true;
    for (size_t j = 0; j < in->hi; ++j) all = scan_tree(in->kids[j], s - kBits, scan, scanned) && all;
    if (all) in->clean = 1;
    return all;
  }

  // Drops single-child inner nodes from the top.
  static void collapse(Node*& root, uint8_t& shift) {
    while (shift && root->hi == 1) {
      Node* kid = retain(static_cast<Inner*>(root)->kids[0]);
      release(root);
      root = kid;
      shift = static_cast<uint8_t>(shift - kBits);
    }
  }
};

}  // namespace pvec_detail

template <class T>
class PVector {
  using Node = pvec_detail::Node;
  using Inner = pvec_detail::Inner;
  using Ops = pvec_detail::Ops<T>;
  using L = pvec_detail::Leaf<T>;
  static constexpr size_t kWidth = pvec_detail::kWidth;
  static constexpr unsigned kBits = pvec_detail::kBits;

 public:
  using value_type = T;
  class const_iterator;
  using iterator = const_iterator;

  PVector() = default;
  PVector(std::initializer_list<T> items) : PVector(from_range(items.begin(), items.end())) {}
  // Items of a contiguous range that fit one leaf are copied into a leaf of their size at once.
  template <class It>
  static PVector from_range(It first, It last) {
    if constexpr (std::contiguous_iterator<It>) {
      const size_t n = static_cast<size_t>(last - first);
      if (n <= kWidth) {
        PVector v;
        if (n == 0) return v;
        v.tail_ = Ops::copy_leaf(std::to_address(first), n, false);
        v.tail_len_ = static_cast<uint8_t>(n);
        return v;
      }
    }
    Builder b;
    if constexpr (std::random_access_iterator<It>) b.reserve(static_cast<size_t>(last - first));
    for (; first != last; ++first) b.push_back(*first);
    return b.finish();
  }

  PVector(const PVector& o)
      : head_(Ops::retain(o.head_)), root_(Ops::retain(o.root_)), tail_(Ops::retain(o.tail_)),
        tree_size_(o.tree_size_), shift_(o.shift_), head_len_(o.head_len_), tail_len_(o.tail_len_) {}
  PVector(PVector&& o) noexcept
      : head_(o.head_), root_(o.root_), tail_(o.tail_), tree_size_(o.tree_size_), shift_(o.shift_),
        head_len_(o.head_len_), tail_len_(o.tail_len_) {
    o.head_ = o.root_ = o.tail_ = nullptr;
    o.tree_size_ = 0;
    o.shift_ = o.head_len_ = o.tail_len_ = 0;
  }
  PVector& operator=(PVector o) noexcept {
    swap(o);
    return *this;
  }
  ~PVector() {
    Ops::release(head_);
    Ops::release(root_);
    Ops::release(tail_);
  }
  void swap(PVector& o) noexcept {
    std::swap(head_, o.head_);
    std::swap(root_, o.root_);
    std::swap(tail_, o.tail_);
    std::swap(tree_size_, o.tree_size_);
    std::swap(shift_, o.shift_);
    std::swap(head_len_, o.head_len_);
    std::swap(tail_len_, o.tail_len_);
  }

  size_t size() const { return head_len_ + tree_size_ + tail_len_; }
  bool empty() const { return size() == 0; }
  // Starts fetching the first line of the node a walk from the front reads first, and of the tail
  // (all of a vector of up to one leaf).
  void prefetch() const {
    if (head_) __builtin_prefetch(head_);
    else if (root_) __builtin_prefetch(root_);
    if (tail_) __builtin_prefetch(tail_);
  }
  const T& operator[](size_t i) const {
    if (i < head_len_) return head_elems()[i];
    i -= head_len_;
    if (i < tree_size_) {
      const L* l = Ops::find_leaf(root_, shift_, i);
      return l->elems()[i];
    }
    return tail_elems()[i - tree_size_];
  }
  const T& front() const { return (*this)[0]; }
  const T& back() const { return (*this)[size() - 1]; }

  PVector push_back(T v) const {
    PVector r = *this;
    r.append(std::move(v));
    return r;
  }
  // This vector itself becomes push_back(v) (the nodes it shares with others stay as they were).
  void push_back_here(T v) { append(std::move(v)); }
  PVector push_front(T v) const {
    PVector r = *this;
    r.prepend(std::move(v));
    return r;
  }
  PVector pop_back() const { return empty() ? PVector() : take(size() - 1); }
  PVector set(size_t i, T v) const {
    PVector r = *this;
    if (i < head_len_) {
      L* h = Ops::copy_leaf_right(head_elems(), head_len_);
      h->elems()[h->lo + i] = std::move(v);
      Ops::release(r.head_);
      r.head_ = h;
      return r;
    }
    i -= head_len_;
    if (i < tree_size_) {
      Node* root = Ops::set_in(root_, shift_, i, std::move(v));
      Ops::release(r.root_);
      r.root_ = root;
      return r;
    }
    L* t = Ops::copy_leaf(tail_elems(), tail_len_, false);
    t->elems()[i - tree_size_] = std::move(v);
    Ops::release(r.tail_);
    r.tail_ = t;
    return r;
  }

  // *this = set(i, v), changing in place the nodes only this vector holds: a run of changes to a
  // vector made for them, or held alone, copies each node once. A node changed in place loses its
  // clean mark (it may now hold what no scan has seen). `i` is below size(). An item of a tail this
  // vector holds alone (all of a short vector) is written in line.
  void assign(size_t i, const T& v) {
    const size_t in_tail = i - head_len_ - tree_size_;
    if (__builtin_expect(i >= size_t{head_len_} + tree_size_ && tail_->refs == 1, 1)) {
      tail_->clean = 0;
      const_cast<T*>(tail_elems())[in_tail] = v;
      return;
    }
    assign_elsewhere(i, v);
  }
  // assign's other cases.
  [[gnu::noinline]] void assign_elsewhere(size_t i, const T& v) {
    if (i < head_len_) {
      if (head_->refs != 1) {
        *this = set(i, v);
        return;
      }
      head_->clean = 0;
      const_cast<T*>(head_elems())[i] = v;
      return;
    }
    const size_t in_tree = i - head_len_;
    if (in_tree < tree_size_) {
      Node* root = Ops::set_own(root_, shift_, in_tree, T(v));
      if (root != root_) {
        Ops::release(root_);
        root_ = root;
      }
      return;
    }
    if (tail_->refs != 1) {
      *this = set(i, v);
      return;
    }
    tail_->clean = 0;
    const_cast<T*>(tail_elems())[in_tree - tree_size_] = v;
  }

  // The first n items (all of them when n >= size()).
  PVector take(size_t n) const {
    if (n >= size()) return *this;
    PVector r;
    if (n == 0) return r;
    if (n <= head_len_) {
      r.tail_ = Ops::copy_leaf(head_elems(), n, false);
      r.tail_len_ = static_cast<uint8_t>(n);
      return r;
    }
    r.head_ = Ops::retain(head_);
    r.head_len_ = head_len_;
    size_t m = n - head_len_;
    if (m > tree_size_) {
      r.set_tree(Ops::retain(root_), shift_, tree_size_);
      r.tail_ = Ops::retain(tail_);
      r.tail_len_ = static_cast<uint8_t>(m - tree_size_);
      return r;
    }
    // The leaf holding the last kept item becomes the tail.
    size_t i = m - 1;
    const L* leaf = Ops::find_leaf(root_, shift_, i);
    r.tail_ = Ops::retain(leaf);
    r.tail_len_ = static_cast<uint8_t>(i + 1);
    if (size_t start = m - 1 - i) r.set_tree(Ops::take_tree(root_, shift_, start), shift_, start);
    return r;
  }
  // All but the first n items (none when n >= size()).
  PVector drop(size_t n) const {
    if (n == 0) return *this;
    PVector r;
    if (n >= size()) return r;
    if (n < head_len_) {
      r = *this;
      r.head_len_ = static_cast<uint8_t>(head_len_ - n);
      return r;
    }
    r.tail_ = Ops::retain(tail_);
    r.tail_len_ = tail_len_;
    size_t m = n - head_len_;
    if (m >= tree_size_) {
      Ops::release(r.tail_);
      m -= tree_size_;
      r.tail_ = Ops::copy_leaf(tail_elems() + m, tail_len_ - m, false);
      r.tail_len_ = static_cast<uint8_t>(tail_len_ - m);
      return r;
    }
    // The rest of the leaf holding the first kept item becomes the head.
    size_t i = m;
    const L* leaf = Ops::find_leaf(root_, shift_, i);
    if (leaf->hi == kWidth)
      r.head_ = Ops::retain(leaf);
    else
      r.head_ = Ops::copy_leaf_right(leaf->elems() + i, leaf->hi - i);
    r.head_len_ = static_cast<uint8_t>(leaf->hi - i);
    size_t rest = m - i + leaf->hi;
    if (rest < tree_size_) r.set_tree(Ops::drop_tree(root_, shift_, rest), shift_, tree_size_ - rest);
    return r;
  }
  // Items [from, to), clamped to the vector.
  PVector slice(size_t from, size_t to) const {
    if (from >= to) return PVector();
    return drop(from).take(to - from);
  }
  PVector concat(const PVector& other) const {
    if (empty()) return other;
    if (other.empty()) return *this;
    if (other.size() <= kWidth) {
      PVector r = *this;
      for (const T& x : other) r.append(x);
      return r;
    }
    if (size() <= kWidth) {
      PVector r = other;
      for (size_t i = size(); i-- > 0;) r.prepend((*this)[i]);
      return r;
    }
    // Left: this tree with its tail; right: the other's head with its tree.
    Node* a = Ops::retain(root_);
    uint8_t sa = shift_;
    if (tail_len_) tree_push_back(a, sa, Ops::tree_leaf(tail_, 0, tail_len_));
    Node* b = Ops::retain(other.root_);
    uint8_t sb = other.shift_;
    if (other.head_len_)
      tree_push_front(b, sb, Ops::tree_leaf(other.head_, other.head_->hi - other.head_len_, other.head_len_));
    PVector r;
    r.head_ = Ops::retain(head_);
    r.head_len_ = head_len_;
    r.tail_ = Ops::retain(other.tail_);
    r.tail_len_ = other.tail_len_;
    size_t total = tree_size_ + tail_len_ + other.head_len_ + other.tree_size_;
    if (!a) {
      r.set_tree(b, sb, total);
    } else if (!b) {
      r.set_tree(a, sa, total);
    } else {
      Node* root = Ops::concat_sub(a, sa, b, sb);
      Ops::release(a);
      Ops::release(b);
      r.set_tree(root, static_cast<uint8_t>(std::max(sa, sb) + kBits), total);
    }
    return r;
  }

  // Within its lifetime, scan_clean on this thread enters each shared node once.
  class ScanOnce {
   public:
    ScanOnce() : prev_(pvec_detail::scan_seen) { pvec_detail::scan_seen = &seen_; }
    ~ScanOnce() { pvec_detail::scan_seen = prev_; }
    ScanOnce(const ScanOnce&) = delete;
    ScanOnce& operator=(const ScanOnce&) = delete;

   private:
    std::unordered_set<const void*> seen_;
    std::unordered_set<const void*>* prev_;
  };

  // Calls scan(const T* items, size_t n) on runs of items, skipping the parts of the tree an earlier
  // scan found clean: scan returns whether the run holds anything it must see again at later scans.
  // Returns how many items were scanned. Runs may include items of shared leaves beyond this vector.
  template <class F>
  size_t scan_clean(F&& scan) const {
    size_t scanned = head_len_ + tail_len_;
    if (head_len_) scan(head_elems(), size_t(head_len_));
    if (root_) Ops::scan_tree(root_, shift_, scan, scanned);
    if (tail_len_) scan(tail_elems(), size_t(tail_len_));
    return scanned;
  }

  // Whether a scan found the whole tree (head and tail aside) free of what it must see again.
  bool tree_clean() const { return !root_ || root_->clean; }

  // The contiguous run [cur, end) of items that starts at index i (i < size()).
  void run_at(size_t i, const T*& cur, const T*& end) const { chunk_at(i, cur, end); }

  // Calls f(const T* items, size_t n) for each run of contiguous items, in order.
  template <class F>
  void for_each_chunk(F&& f) const {
    for (size_t i = 0, n = size(); i < n;) {
      const T *p, *e;
      chunk_at(i, p, e);
      f(p, static_cast<size_t>(e - p));
      i += static_cast<size_t>(e - p);
    }
  }

  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    const_iterator() = default;
    reference operator*() const { return *cur_; }
    pointer operator->() const { return cur_; }
    reference operator[](difference_type n) const { return (*v_)[static_cast<size_t>(index() + n)]; }
    // A step within a run of contiguous items, or past the last item, in line; onto the next run
    // out of line.
    [[gnu::always_inline]] const_iterator& operator++() {
      if (__builtin_expect(++cur_ == end_, 0)) {
        if (run_end_ >= v_->size()) cur_ = end_ = nullptr;
        else next_run();
      }
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator t = *this;
      ++*this;
      return t;
    }
    const_iterator& operator--() { return *this -= 1; }
    const_iterator operator--(int) {
      const_iterator t = *this;
      --*this;
      return t;
    }
    const_iterator& operator+=(difference_type n) { return *this = const_iterator(v_, static_cast<size_t>(index() + n)); }
    const_iterator& operator-=(difference_type n) { return *this += -n; }
    friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
    friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
    friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) { return a.index() - b.index(); }
    // Iterators of one vector at the same position point at the same item (the end at none).
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.cur_ == b.cur_; }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.index() <=> b.index(); }

   private:
    friend class PVector;
    [[gnu::noinline]] void next_run() { *this = const_iterator(v_, run_end_); }
    const_iterator(const PVector* v, size_t i) : v_(v) {
      if (i < v->size()) {
        v->chunk_at(i, cur_, end_);
        run_end_ = i + static_cast<size_t>(end_ - cur_);
      } else {
        run_end_ = v->size();
      }
    }
    difference_type index() const { return static_cast<difference_type>(run_end_) - (end_ - cur_); }
    const PVector* v_ = nullptr;
    const T* cur_ = nullptr;  // the current item (nullptr at the end)
    const T* end_ = nullptr;  // end of the contiguous run holding it
    size_t run_end_ = 0;      // index of end_
  };

  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size()); }

  // Bulk building in linear time: full leaves are collected and the tree is built bottom-up.
  class Builder {
   public:
    Builder() = default;
    Builder(const Builder& o) : leaves_(o.leaves_), size_(o.size_), expected_(o.expected_) {
      for (Node* l : leaves_) Ops::retain(l);
      if (o.cur_) cur_ = Ops::copy_leaf(o.cur_->elems(), o.cur_->hi, true);
    }
    Builder(Builder&& o) noexcept : leaves_(std::move(o.leaves_)), cur_(o.cur_), size_(o.size_), expected_(o.expected_) {
      o.leaves_.clear();
      o.cur_ = nullptr;
      o.size_ = 0;
    }
    Builder& operator=(Builder o) noexcept {
      std::swap(leaves_, o.leaves_);
      std::swap(cur_, o.cur_);
      std::swap(size_, o.size_);
      std::swap(expected_, o.expected_);
      return *this;
    }
    ~Builder() { clear(); }

    // Room for n items: a vector of one leaf allocates that leaf only, at its size.
    void reserve(size_t n) {
      if (n > kWidth) leaves_.reserve(n / kWidth);
      expected_ = n;
    }
    // The usual step (room in the leaf being filled) in line; a new or grown leaf out of line.
    [[gnu::always_inline]] void push_back(T v) {
      if (__builtin_expect(!cur_ || cur_->hi == cur_->cap, 0)) make_room();
      new (cur_->elems() + cur_->hi) T(std::move(v));
      ++cur_->hi;
      ++size_;
    }
    size_t size() const { return size_; }
    // Calls f on each item pushed so far from index `first` on, in order.
    template <class F>
    void for_each(F&& f, size_t first = 0) const {
      auto from = [&](const L* l) {
        const size_t n = l->hi - l->lo;
        if (first >= n) {
          first -= n;
          return;
        }
        for (size_t i = l->lo + first; i < l->hi; ++i) f(l->elems()[i]);
        first = 0;
      };
      // Every leaf but the one being filled holds kWidth items.
      size_t k = std::min(first / kWidth, leaves_.size());
      first -= k * kWidth;
      for (; k < leaves_.size(); ++k) from(static_cast<const L*>(leaves_[k]));
      if (cur_) from(cur_);
    }
    PVector finish() {
      PVector v;
      if (!cur_) return v;
      cur_->flag = 0;  // the tail may be appended to in place
      v.tail_ = cur_;
      v.tail_len_ = cur_->hi;
      cur_ = nullptr;
      if (!leaves_.empty()) {
        size_t tree_size = leaves_.size() * kWidth;
        std::vector<Node*> level = std::move(leaves_);
        uint8_t shift = 0;
        // Nodes of the level built so far are level[0, out); those from level[k] on are not taken
        // over yet.
        size_t out = 0, k = 0;
        try {
          while (level.size() > 1) {
            shift = static_cast<uint8_t>(shift + kBits);
            out = 0;
            for (k = 0; k < level.size(); k += kWidth) {
              Node* n = Ops::make_inner(shift, level.data() + k, std::min(kWidth, level.size() - k));
              level[out++] = n;
            }
            level.resize(out);
          }
        } catch (...) {  // out of memory: every node still held goes
          for (size_t i = 0; i < level.size(); ++i)
            if (i < out || i >= k) Ops::release(level[i]);
          throw;
        }
        v.set_tree(level[0], shift, tree_size);
      }
      leaves_.clear();
      size_ = 0;
      return v;
    }

   private:
    // Room for one more item: a new leaf when there is none or the one being filled is full (the
    // first with room for the items expected, else small and growing, as the vector may stay
    // small; the others full), else the one being filled grown by a copy.
    [[gnu::noinline]] void make_room() {
      if (!cur_ || cur_->hi == kWidth) {
        if (cur_) {
          leaves_.push_back(cur_);
          cur_ = nullptr;  // owned by leaves_ now, also when the next allocation fails
        }
        const uint8_t cap = !leaves_.empty() ? uint8_t{kWidth}
                            : expected_ > 0  ? Ops::cap_for(std::min(expected_, kWidth))
                                             : Ops::grown_cap(0);
        cur_ = Ops::alloc_leaf(true, 0, cap);
      } else {
        L* grown = Ops::copy_leaf(cur_->elems(), cur_->hi, true, Ops::grown_cap(cur_->hi));
        Ops::release(cur_);
        cur_ = grown;
      }
    }
    void clear() {
      for (Node* l : leaves_) Ops::release(l);
      leaves_.clear();
      Ops::release(cur_);
      cur_ = nullptr;
      size_ = 0;
    }
    std::vector<Node*> leaves_;  // full leaves, in order
    L* cur_ = nullptr;           // the leaf being filled
    size_t size_ = 0;
    size_t expected_ = 0;        // items reserved for
  };

 private:
  Node* head_ = nullptr;  // right-aligned leaf: the first head_len_ items are its last items (to hi)
  Node* root_ = nullptr;
  Node* tail_ = nullptr;  // left-aligned leaf: the last tail_len_ items are its first slots
  size_t tree_size_ = 0;
  uint8_t shift_ = 0;
  uint8_t head_len_ = 0;
  uint8_t tail_len_ = 0;

  const T* head_elems() const { return static_cast<const L*>(head_)->elems() + (head_->hi - head_len_); }
  const T* tail_elems() const { return static_cast<const L*>(tail_)->elems(); }

  // Takes over a tree reference, dropping single-child levels at the top.
  void set_tree(Node* root, uint8_t shift, size_t size) {
    Ops::release(root_);
    root_ = root;
    shift_ = shift;
    tree_size_ = size;
    Ops::collapse(root_, shift_);
  }

  static void tree_push_back(Node*& root, uint8_t& shift, Node* leaf) {
    if (!root) {
      root = leaf;
      shift = 0;
      return;
    }
    if (shift == 0) {
      Node* kids[2] = {root, leaf};
      root = Ops::make_inner(kBits, kids, 2);
      shift = kBits;
      return;
    }
    if (Node* r = Ops::push_leaf_back(root, shift, leaf)) {
      Ops::release(root);
      root = r;
      return;
    }
    // A new root over the old one (whose reference moves into it) and the wrapped leaf.
    Node* kids[2] = {root, Ops::wrap(leaf, 0, shift)};
    root = Ops::make_inner_over(shift + kBits, kids, 2, 1, kids[1], leaf);
    Ops::release(kids[0]);  // make_inner_over retained it for the new root
    shift = static_cast<uint8_t>(shift + kBits);
  }
  static void tree_push_front(Node*& root, uint8_t& shift, Node* leaf) {
    if (!root) {
      root = leaf;
      shift = 0;
      return;
    }
    if (shift == 0) {
      Node* kids[2] = {leaf, root};
      root = Ops::make_inner(kBits, kids, 2);
      shift = kBits;
      return;
    }
    if (Node* r = Ops::push_leaf_front(root, shift, leaf)) {
      Ops::release(root);
      root = r;
      return;
    }
    Node* kids[2] = {Ops::wrap(leaf, 0, shift), root};
    root = Ops::make_inner_over(shift + kBits, kids, 2, 0, kids[0], leaf);
    Ops::release(kids[1]);  // make_inner_over retained it for the new root
    shift = static_cast<uint8_t>(shift + kBits);
  }

  void append(T v) {
    if (tail_len_ == kWidth) {
      // The full tail moves into the tree (our reference goes with it).
      tail_->flag = 1;
      tree_push_back(root_, shift_, tail_);
      tree_size_ += kWidth;
      tail_ = nullptr;
      tail_len_ = 0;
    }
    if (!tail_) {
      tail_ = Ops::alloc_leaf(false, 0, Ops::grown_cap(0));
    } else if (tail_->flag || tail_->hi != tail_len_ || tail_len_ == tail_->cap) {
      // Someone else owns the next slot, or there is no room: copy.
      L* t = Ops::copy_leaf(tail_elems(), tail_len_, false, Ops::grown_cap(tail_len_));
      Ops::release(tail_);
      tail_ = t;
    }
    new (static_cast<L*>(tail_)->elems() + tail_len_) T(std::move(v));
    ++tail_->hi;
    ++tail_len_;
  }
  void prepend(T v) {
    if (head_len_ == kWidth) {
      head_->flag = 1;
      tree_push_front(root_, shift_, head_);
      tree_size_ += kWidth;
      head_ = nullptr;
      head_len_ = 0;
    }
    // A head starts small and grows by a copy into a larger one, as a tail does.
    if (!head_) {
      head_ = Ops::alloc_leaf(false, 4, 4);
    } else if (head_->flag || head_->lo != head_->hi - head_len_ || head_->lo == 0) {
      // Someone else owns the slot before, or there is no room: copy.
      const bool in_place = !head_->flag && head_->lo == head_->hi - head_len_;
      L* h = Ops::copy_leaf_right(head_elems(), head_len_, in_place ? Ops::grown_cap(head_len_) : Ops::cap_for(head_len_ + 1));
      Ops::release(head_);
      head_ = h;
    }
    new (static_cast<L*>(head_)->elems() + head_->lo - 1) T(std::move(v));
    --head_->lo;
    ++head_len_;
  }

  // The contiguous run [cur, end) of items starting at index i (i < size()).
  void chunk_at(size_t i, const T*& cur, const T*& end) const {
    if (i < head_len_) {
      cur = head_elems() + i;
      end = head_elems() + head_len_;
      return;
    }
    i -= head_len_;
    if (i < tree_size_) {
      const L* l = Ops::find_leaf(root_, shift_, i);
      cur = l->elems() + i;
      end = l->elems() + l->hi;
      return;
    }
    cur = tail_elems() + (i - tree_size_);
    end = tail_elems() + tail_len_;
  }
};

}  // namespace varneth::platform
