// The persistent map's hashing of integer keys for its tests: SipHash-1-3 under the map's keys, as the
// engine hashes its own keys.
#pragma once

#include <cstdint>

#include "platform/pmap.h"
#include "platform/siphash.h"

namespace {

template <class K>
struct IntHash {
  static uint64_t hash(const K& k, const varneth::platform::HashKeys& keys) {
    varneth::platform::SipHasher13 h(keys);
    h.write_u64(static_cast<uint64_t>(k));
    return h.finish();
  }
  static bool equal(const K& a, const K& b) { return a == b; }
};

}  // namespace
