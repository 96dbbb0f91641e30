// A value or the error that took its place, as the calls of this tree
// return them. The project's own rather than std::expected, which not every
// compiler the tree is built with offers together with libstdc++ 12 (clang,
// for one); it keeps the members of std::expected the code uses, with the
// same meaning, so that it reads as the standard type does.
#pragma once

#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

namespace quorvane::base {

// Thrown by a read of the side an Expected does not hold.
class BadExpectedAccess : public std::exception {
 public:
  const char* what() const noexcept override { return "bad Expected access"; }
};

// What Fail makes: converts to a failed Expected of any value type.
template <typename E>
struct Unexpected {
  E error;
};

// A result to look at, as an Error is: dropping one unread is a compile
// error (cast to void where that is meant).
template <typename T, typename E>
class [[nodiscard]] Expected {
  static_assert(!std::is_reference_v<T> && !std::is_void_v<T>, "an Expected holds a value");

 public:
  using value_type = T;
  using error_type = E;

  // clang-format 14 lays requires-clauses out badly.
  // clang-format off
  Expected()
    requires std::is_default_constructible_v<T>
      : v_(std::in_place_index<0>) {}

  template <typename U = T>
    requires(std::is_constructible_v<T, U&&> &&
             !std::is_same_v<std::remove_cvref_t<U>, Expected> &&
             !std::is_same_v<std::remove_cvref_t<U>, Unexpected<E>>)
  // NOLINTNEXTLINE(bugprone-forwarding-reference-overload): the requires-clause excludes Expected
  explicit(!std::is_convertible_v<U&&, T>) Expected(U&& v)
      : v_(std::in_place_index<0>, std::forward<U>(v)) {}

  // From an Expected of another value type (a derived pointer, say).
  template <typename U>
    requires(!std::is_same_v<U, T> && std::is_constructible_v<T, U&&>)
  Expected(Expected<U, E>&& o)
      : v_(o ? Value(std::in_place_index<0>, std::move(*o))
             : Value(std::in_place_index<1>, std::move(o).error())) {}

  template <typename G>
    requires std::is_constructible_v<E, const G&>
  Expected(const Unexpected<G>& u) : v_(std::in_place_index<1>, u.error) {}
  template <typename G>
    requires std::is_constructible_v<E, G&&>
  Expected(Unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u.error)) {}
  // clang-format on

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  // Reading the value of a failed Expected (or the error of one that holds a
  // value) is a fault in the caller: it throws BadExpectedAccess, as
  // std::expected's value() does, so that a request handler's fault ends in
  // its own 500 answer rather than in undefined data.
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(value()); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  T& value() & { return checked<0>(); }
  const T& value() const& { return checked<0>(); }
  T&& value() && { return std::move(checked<0>()); }

  E& error() & { return checked<1>(); }
  const E& error() const& { return checked<1>(); }
  E&& error() && { return std::move(checked<1>()); }

  template <typename U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }
  template <typename U>
  T value_or(U&& fallback) && {
    return has_value() ? std::move(value()) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  template <std::size_t I>
  auto& checked() {
    if (v_.index() != I) throw BadExpectedAccess();
    return *std::get_if<I>(&v_);
  }
  template <std::size_t I>
  const auto& checked() const {
    if (v_.index() != I) throw BadExpectedAccess();
    return *std::get_if<I>(&v_);
  }

  using Value = std::variant<T, E>;
  Value v_;
};

}  // namespace quorvane::base
