#include "platform/shared_string.h"

#include <bit>
#include <cstring>
#include <vector>

namespace varneth::platform {

namespace {

// Every kScalarStride-th scalar has its byte offset recorded; a text of at most kScanned bytes is
// scanned whole rather than indexed, and so is one of at most kCountScanned bytes counted while its
// block has no index yet (a text counted once, as most are, makes none).
constexpr size_t kScalarStride = 32;
constexpr size_t kScanned = 64;
constexpr size_t kCountScanned = 4096;

bool continues(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The bytes of an 8-byte word that start a scalar (do not continue a UTF-8 sequence): the top bit of
// each such byte, its others clear. A byte continues a sequence when its top bits are 10.
size_t leads_in_word(const char* p) {
  uint64_t x;
  std::memcpy(&x, p, sizeof x);
  return static_cast<size_t>(std::popcount((~x | (x << 1)) & 0x8080808080808080ull));
}

size_t leads(const char* p, size_t n) {
  size_t k = 0, i = 0;
  for (; i + 8 <= n; i += 8) k += leads_in_word(p + i);
  for (; i < n; ++i) k += !continues(p[i]);
  return k;
}

// Byte offset in [0, n] of scalar number r of p[0, n), or n when there are at most r scalars.
size_t scan_to(const char* p, size_t n, size_t r) {
  size_t i = 0;
  // Whole words while scalar r starts past them.
  for (; i + 8 <= n; i += 8) {
    const size_t k = leads_in_word(p + i);
    if (k > r) break;
    r -= k;
  }
  for (; i < n; ++i)
    if (!continues(p[i]) && r-- == 0) return i;
  return n;
}

}  // namespace

struct SharedString::ScalarIndex {
  size_t covered = 0;            // the block's bytes [0, covered) are indexed
  size_t scalars = 0;            // scalars that start there
  std::vector<uint32_t> marks;   // marks[k]: the block offset of scalar k * kScalarStride
  // The scalar last found and its block offset: text read by position in order (each scalar, or
  // each slice, after the one before) scans on from there instead of from its stride's mark.
  size_t last_scalar = 0;
  size_t last_byte = 0;
};

void SharedString::free_index(ScalarIndex* index) { delete index; }

inline SharedString::ScalarIndex& SharedString::index_to(size_t to) const {
  ScalarIndex* ix = block()->index;
  if (ix && ix->covered >= to) [[likely]] return *ix;
  return extend_index(to);
}

SharedString::ScalarIndex& SharedString::extend_index(size_t to) const {
  Block* b = block();
  if (!b->index) b->index = new ScalarIndex;
  ScalarIndex& ix = *b->index;
  const char* bytes = block_bytes(b);
  for (; ix.covered < to; ++ix.covered) {
    if (continues(bytes[ix.covered])) continue;
    if (ix.scalars % kScalarStride == 0) ix.marks.push_back(static_cast<uint32_t>(ix.covered));
    ++ix.scalars;
  }
  return ix;
}

size_t SharedString::rank(size_t at) const {
  const ScalarIndex& ix = index_to(at);
  if (ix.last_byte <= at && at - ix.last_byte <= kScanned)
    return ix.last_scalar + leads(block_bytes(block()) + ix.last_byte, at - ix.last_byte);
  if (ix.marks.empty() || ix.marks[0] >= at) return 0;
  // The last mark at or before `at`.
  size_t lo = 0, hi = ix.marks.size();
  while (hi - lo > 1) {
    const size_t mid = (lo + hi) / 2;
    (ix.marks[mid] <= at ? lo : hi) = mid;
  }
  const size_t from = ix.marks[lo];
  return lo * kScalarStride + leads(block_bytes(block()) + from, at - from);
}

size_t SharedString::select(size_t r, size_t limit) const {
  ScalarIndex& ix = index_to(limit);
  const size_t k = r / kScalarStride;
  if (k >= ix.marks.size() || ix.marks[k] >= limit) return limit;
  size_t from = ix.marks[k], skip = r % kScalarStride;
  if (r >= ix.last_scalar && r - ix.last_scalar < skip && ix.last_byte < limit) {
    from = ix.last_byte;
    skip = r - ix.last_scalar;
  }
  const size_t at = from + scan_to(block_bytes(block()) + from, limit - from, skip);
  if (at < limit) {
    ix.last_scalar = r;
    ix.last_byte = at;
  }
  return at;
}

size_t SharedString::scanned_count() const {
  const std::string_view v = view();
  if (kept() || v.size() <= kScanned || (v.size() <= kCountScanned && !block()->index))
    return leads(v.data(), v.size());
  const size_t at = static_cast<size_t>(v.data() - block_bytes(block()));
  return rank(at + v.size()) - rank(at);
}

std::pair<size_t, size_t> SharedString::scanned_range(size_t start, size_t end) const {
  const std::string_view v = view();
  size_t from, to;
  if (kept() || v.size() <= kScanned) {
    from = scan_to(v.data(), v.size(), start);
    to = scan_to(v.data(), v.size(), end);
  } else {
    const size_t at = static_cast<size_t>(v.data() - block_bytes(block()));
    const size_t limit = at + v.size();
    const size_t base = rank(at);
    auto offset = [&](size_t i) { return i >= v.size() ? v.size() : select(base + i, limit) - at; };
    from = offset(start);
    // A short range ends within a scan from its start (one scalar: the bytes of its sequence).
    to = end - start <= kScalarStride ? from + scan_to(v.data() + from, v.size() - from, end - start) : offset(end);
  }
  if (from > to) from = to;
  return {from, to};
}

}  // namespace varneth::platform
