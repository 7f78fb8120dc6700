// A value or an error: failures travel as return values, never as C++ exceptions.
#pragma once
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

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

template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class U = E, class = std::enable_if_t<!std::is_same_v<T, U>>>
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}
  template <class F>
  Result(Failure<F> f) : v_(std::in_place_index<1>, std::move(f.error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, E> v_;
};

// A Result without a value: success or an error.
template <class E>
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

}  // namespace varneth
