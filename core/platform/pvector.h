// Persistent vector with structural sharing.
// NOTE: interim implementation (copy on write over one shared array); the interface is final.
#pragma once
#include <cassert>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

namespace varneth::platform {

template <class T>
class PVector {
  using Rep = std::vector<T>;

 public:
  using value_type = T;
  using const_iterator = typename Rep::const_iterator;

  PVector() = default;
  PVector(std::initializer_list<T> items) : rep_(std::make_shared<Rep>(items)) {}
  template <class It>
  static PVector from_range(It first, It last) {
    PVector v;
    v.rep_ = std::make_shared<Rep>(first, last);
    return v;
  }

  size_t size() const { return rep_ ? rep_->size() : 0; }
  bool empty() const { return size() == 0; }
  const T& operator[](size_t i) const { return (*rep_)[i]; }
  const T& front() const { return (*rep_)[0]; }
  const T& back() const { return (*rep_)[size() - 1]; }

  PVector push_back(T v) const { return edit([&](Rep& r) { r.push_back(std::move(v)); }); }
  PVector push_front(T v) const { return edit([&](Rep& r) { r.insert(r.begin(), std::move(v)); }); }
  PVector pop_back() const { return edit([&](Rep& r) { r.pop_back(); }); }
  PVector set(size_t i, T v) const { return edit([&](Rep& r) { r[i] = std::move(v); }); }
  PVector take(size_t n) const { return slice(0, n < size() ? n : size()); }
  PVector drop(size_t n) const { return slice(n < size() ? n : size(), size()); }
  PVector slice(size_t from, size_t to) const {
    if (from >= to) return PVector();
    return from_range(begin() + static_cast<std::ptrdiff_t>(from), begin() + static_cast<std::ptrdiff_t>(to));
  }
  PVector concat(const PVector& other) const {
    if (empty()) return other;
    if (other.empty()) return *this;
    return edit([&](Rep& r) { r.insert(r.end(), other.begin(), other.end()); });
  }

  const_iterator begin() const { return rep_ ? rep_->cbegin() : empty_rep().cbegin(); }
  const_iterator end() const { return rep_ ? rep_->cend() : empty_rep().cend(); }

  // Bulk building without the cost of one persistent push per item.
  class Builder {
   public:
    void reserve(size_t n) { items_.reserve(n); }
    void push_back(T v) { items_.push_back(std::move(v)); }
    size_t size() const { return items_.size(); }
    PVector finish() {
      PVector v;
      v.rep_ = std::make_shared<Rep>(std::move(items_));
      items_.clear();
      return v;
    }

   private:
    Rep items_;
  };

 private:
  std::shared_ptr<Rep> rep_;

  static const Rep& empty_rep() {
    static const Rep e;
    return e;
  }
  template <class F>
  PVector edit(F f) const {
    PVector v;
    v.rep_ = rep_ ? std::make_shared<Rep>(*rep_) : std::make_shared<Rep>();
    f(*v.rep_);
    return v;
  }
};

}  // namespace varneth::platform
