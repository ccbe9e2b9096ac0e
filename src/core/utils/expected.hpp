// A value or an error, for operations whose failures are values.
#pragma once
#include <utility>
#include <variant>

namespace ql::core::utils {

template <typename E>
struct Unexpected {
  E error;
};
// Decay lets a string literal be passed: its error is held as a const char* rather than an array.
template <typename E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return {std::forward<E>(e)};
}

template <typename T, typename E>
class Expected {
 public:
  // Built by index, not by type, so T and E may be the same type.
  Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  template <typename U>
  Expected(Unexpected<U> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}  // NOLINT
  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  // Throws std::bad_variant_access when an error is held, as error() does when a value is: test
  // has_value() first.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const E& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

}  // namespace ql::core::utils
