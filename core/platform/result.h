// A value or an error: failures travel as return values, never as C++ exceptions.
#pragma once
#include <cassert>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

namespace varneth {

// Wraps an error so that a Result can be built from it even when T and E are the same type.
template <class E>
struct Failure {
  E error;
};
template <class E>
Failure<std::decay_t<E>> fail(E&& e) {
  return {std::forward<E>(e)};
}

// The value or the error in one union and a flag: no visitation on copy or destruction, and a
// success return writes the value and the flag only.
template <class T, class E>
class [[nodiscard]] Result {
  static constexpr bool kNothrowMove =
      std::is_nothrow_move_constructible_v<T> && std::is_nothrow_move_constructible_v<E>;

 public:
  // A value that names a copy_of (see VMValue::copy_of) is copied by it: one just built from its
  // words in registers is stored as it is, not read back from memory in one wider load that would
  // wait for the stores that wrote it.
  Result(T value) : ok_(true) {
    if constexpr (requires { T::copy_of(value); })
      std::construct_at(&value_, T::copy_of(value));
    else
      std::construct_at(&value_, std::move(value));
  }
  template <class U = E, class = std::enable_if_t<!std::is_same_v<T, U>>>
  Result(E error) : ok_(false) {
    std::construct_at(&error_, std::move(error));
  }
  template <class F>
  Result(Failure<F> f) : ok_(false) {
    std::construct_at(&error_, std::move(f.error));
  }
  Result(const Result& o) : ok_(o.ok_) {
    if (ok_) std::construct_at(&value_, o.value_);
    else std::construct_at(&error_, o.error_);
  }
  Result(Result&& o) noexcept(kNothrowMove) : ok_(o.ok_) {
    if (ok_) std::construct_at(&value_, std::move(o.value_));
    else std::construct_at(&error_, std::move(o.error_));
  }
  Result& operator=(const Result& o) {
    if (this != &o) *this = Result(o);  // a copy that fails leaves this as it was
    return *this;
  }
  Result& operator=(Result&& o) noexcept(kNothrowMove) {
    if (this != &o) {
      destroy();
      ok_ = o.ok_;
      if (ok_) std::construct_at(&value_, std::move(o.value_));
      else std::construct_at(&error_, std::move(o.error_));
    }
    return *this;
  }
  ~Result() { destroy(); }

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok(); }

  T& value() & { return value_; }
  const T& value() const& { return value_; }
  T&& value() && { return std::move(value_); }
  E& error() & { return error_; }
  const E& error() const& { return error_; }
  E&& error() && { return std::move(error_); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value_; }
  const T* operator->() const { return &value_; }

 private:
  void destroy() {
    if (ok_) {
      if constexpr (!std::is_trivially_destructible_v<T>) std::destroy_at(&value_);
    } else {
      std::destroy_at(&error_);
    }
  }
  union {
    T value_;
    E error_;
  };
  bool ok_;
};

// A Result without a value: success or an error. An error type with an empty state (a
// `static constexpr bool kHasEmptyState` and a default constructor making it; moved-from errors may
// be empty too) is held alone, with that state meaning success.
template <class E, class = void>
class [[nodiscard]] Status {
 public:
  Status() {}  // user-provided: a success return sets one flag instead of zeroing the whole error
  Status(E error) : err_(std::move(error)) {}
  template <class F>
  Status(Failure<F> f) : err_(std::move(f.error)) {}
  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const E& error() const& { return *err_; }
  E&& error() && { return std::move(*err_); }

 private:
  std::optional<E> err_;
};

template <class E>
class [[nodiscard]] Status<E, std::enable_if_t<E::kHasEmptyState>> {
 public:
  Status() = default;
  Status(E error) : err_(std::move(error)) { assert(!err_.empty()); }
  template <class F>
  Status(Failure<F> f) : err_(std::move(f.error)) {
    assert(!err_.empty());
  }
  bool ok() const { return err_.empty(); }
  explicit operator bool() const { return ok(); }
  const E& error() const& { return err_; }
  E&& error() && { return std::move(err_); }

 private:
  E err_;
};

}  // namespace varneth
