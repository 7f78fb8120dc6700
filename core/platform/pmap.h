// Persistent hash map and hash set (hash array mapped tries).
// NOTE: interim implementation (copy on write over one shared array); the interface is final.
//
// Traits supply hashing and equality:
//   static uint64_t hash(const K& key, const HashKeys& keys);
//   static bool equal(const K& a, const K& b);
// Every map or set carries its own HashKeys (fresh random ones unless given), so iteration order
// differs between maps and between runs. Iteration order is stable for one map.
#pragma once
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "platform/siphash.h"

namespace varneth::platform {

template <class K, class V, class Traits>
class PMap {
 public:
  using Entry = std::pair<K, V>;
  using const_iterator = typename std::vector<Entry>::const_iterator;

  PMap() : keys_(random_hash_keys()) {}
  explicit PMap(HashKeys keys) : keys_(keys) {}

  size_t size() const { return rep_ ? rep_->size() : 0; }
  bool empty() const { return size() == 0; }
  const HashKeys& hash_keys() const { return keys_; }

  const V* find(const K& key) const {
    if (!rep_) return nullptr;
    for (const auto& e : *rep_)
      if (Traits::equal(e.first, key)) return &e.second;
    return nullptr;
  }
  // The stored key equal to `key`, or nullptr.
  const K* find_key(const K& key) const {
    if (!rep_) return nullptr;
    for (const auto& e : *rep_)
      if (Traits::equal(e.first, key)) return &e.first;
    return nullptr;
  }
  bool contains(const K& key) const { return find(key) != nullptr; }

  // Inserts or replaces (the stored key is kept when the key is already present).
  PMap insert(K key, V value) const {
    PMap m(keys_);
    m.rep_ = rep_ ? std::make_shared<std::vector<Entry>>(*rep_) : std::make_shared<std::vector<Entry>>();
    for (auto& e : *m.rep_)
      if (Traits::equal(e.first, key)) {
        e.second = std::move(value);
        return m;
      }
    m.rep_->emplace_back(std::move(key), std::move(value));
    return m;
  }
  PMap remove(const K& key) const {
    if (!find(key)) return *this;
    PMap m(keys_);
    m.rep_ = std::make_shared<std::vector<Entry>>();
    for (const auto& e : *rep_)
      if (!Traits::equal(e.first, key)) m.rep_->push_back(e);
    return m;
  }

  const_iterator begin() const { return rep_ ? rep_->cbegin() : empty_rep().cbegin(); }
  const_iterator end() const { return rep_ ? rep_->cend() : empty_rep().cend(); }

  // In-place building of a map that nobody else sees yet.
  class Builder {
   public:
    Builder() : map_() {}
    explicit Builder(HashKeys keys) : map_(keys) {}
    explicit Builder(PMap start) : map_(std::move(start)) {}
    void insert(K key, V value) { map_ = map_.insert(std::move(key), std::move(value)); }
    void remove(const K& key) { map_ = map_.remove(key); }
    const V* find(const K& key) const { return map_.find(key); }
    size_t size() const { return map_.size(); }
    PMap finish() { return std::move(map_); }

   private:
    PMap map_;
  };

 private:
  HashKeys keys_;
  std::shared_ptr<std::vector<Entry>> rep_;
  static const std::vector<Entry>& empty_rep() {
    static const std::vector<Entry> e;
    return e;
  }
};

template <class K, class Traits>
class PSet {
 public:
  using const_iterator = typename std::vector<K>::const_iterator;

  PSet() : keys_(random_hash_keys()) {}
  explicit PSet(HashKeys keys) : keys_(keys) {}

  size_t size() const { return rep_ ? rep_->size() : 0; }
  bool empty() const { return size() == 0; }
  const HashKeys& hash_keys() const { return keys_; }

  const K* find(const K& key) const {
    if (!rep_) return nullptr;
    for (const auto& k : *rep_)
      if (Traits::equal(k, key)) return &k;
    return nullptr;
  }
  bool contains(const K& key) const { return find(key) != nullptr; }

  // Adds the member unless an equal one is present (then the set is returned unchanged).
  PSet insert(K key) const {
    if (find(key)) return *this;
    PSet s(keys_);
    s.rep_ = rep_ ? std::make_shared<std::vector<K>>(*rep_) : std::make_shared<std::vector<K>>();
    s.rep_->push_back(std::move(key));
    return s;
  }
  PSet remove(const K& key) const {
    if (!find(key)) return *this;
    PSet s(keys_);
    s.rep_ = std::make_shared<std::vector<K>>();
    for (const auto& k : *rep_)
      if (!Traits::equal(k, key)) s.rep_->push_back(k);
    return s;
  }

  const_iterator begin() const { return rep_ ? rep_->cbegin() : empty_rep().cbegin(); }
  const_iterator end() const { return rep_ ? rep_->cend() : empty_rep().cend(); }

  class Builder {
   public:
    Builder() : set_() {}
    explicit Builder(HashKeys keys) : set_(keys) {}
    explicit Builder(PSet start) : set_(std::move(start)) {}
    void insert(K key) { set_ = set_.insert(std::move(key)); }
    void remove(const K& key) { set_ = set_.remove(key); }
    bool contains(const K& key) const { return set_.contains(key); }
    size_t size() const { return set_.size(); }
    PSet finish() { return std::move(set_); }

   private:
    PSet set_;
  };

 private:
  HashKeys keys_;
  std::shared_ptr<std::vector<K>> rep_;
  static const std::vector<K>& empty_rep() {
    static const std::vector<K> e;
    return e;
  }
};

}  // namespace varneth::platform
