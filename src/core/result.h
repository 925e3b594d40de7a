/*
 * Carries either outcome in one object: fail() wraps an error in a Failure, which converts
 * implicitly to a Result, so a function can return a plain value or fail(...). Callers test ok()
 * before they reach for value() or error(), and asserts check that order unless NDEBUG is defined.
 * The void specialization stores only an optional error.
 */
#pragma once
// Result<T, E>: a value or a failure, the way failures travel between
// subsystems (never as exceptions). E defaults to AppError.

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/app_error.h"

namespace auralith {

template <class E>
struct Failure {
  E error;
};

// `return fail(AppError("..."));` works for any Result<T, E>.
template <class E>
Failure<std::decay_t<E>> fail(E&& error) {
  return {std::forward<E>(error)};
}

template <class T, class E = AppError>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Failure<E> f) : v_(std::in_place_index<1>, std::move(f.error)) {}
  // Left out when T and E are the same type: a bare value then means success, and an error has to
  // come through fail().
  template <class U = E>
  requires(!std::is_same_v<std::decay_t<T>, U>) Result(E error)
      : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  E&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

 private:
  // Built and read by index, 0 for the value and 1 for the error, so T and E may be the same type.
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  // Holds no error, so `return {};` reports success.
  Result() = default;
  Result(Failure<E> f) : error_(std::move(f.error)) {}
  Result(E error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }

  const E& error() const& {
    assert(!ok());
    return *error_;
  }
  E&& error() && {
    assert(!ok());
    return std::move(*error_);
  }

 private:
  std::optional<E> error_;
};

using Status = Result<void>;

}  // namespace auralith
