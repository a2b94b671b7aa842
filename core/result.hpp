/*
 * Carries either a value or a CoreError back to the caller. The general form keeps both in one
 * variant whose index tells success from failure, while the void form has no value and uses a
 * flag. Callers must test ok() before they reach for the value or the error, because the accessors
 * assert the matching state.
 */
#pragma once

#include "core/error.hpp"

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace brindle {

// A value or a CoreError: failures travel as values, never as exceptions.
template <class T> class [[nodiscard]] Result {
  // With T equal to CoreError, the two constructors below would clash.
  static_assert(!std::is_same_v<std::remove_cv_t<T>, CoreError>);

public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(CoreError error) : v_(std::in_place_index<1>, std::move(error)) {}
  // Accepts whatever T can be built from, such as a literal for Result<std::string>. T, CoreError
  // and Result are excluded so that the other constructors take them.
  template <class U>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, CoreError> &&
             !std::is_same_v<std::decay_t<U>, Result>)
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return checked_value(); }
  // The cast only shares checked_value(), which changes nothing.
  const T& value() const& { return const_cast<Result*>(this)->checked_value(); }
  T&& value() && { return std::move(checked_value()); }
  T* operator->() { return &checked_value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return checked_value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(checked_value()); }

  const CoreError& error() const& {
    assert(!ok());
    return std::get<1>(v_);
  }
  CoreError&& error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

  template <class U> T value_or(U&& fallback) const& {
    return ok() ? std::get<0>(v_) : T(std::forward<U>(fallback));
  }

private:
  T& checked_value() {
    assert(ok());
    return std::get<0>(v_);
  }
  std::variant<T, CoreError> v_;
};

template <> class [[nodiscard]] Result<void> {
public:
  Result() = default;
  Result(CoreError error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const CoreError& error() const& {
    assert(failed_);
    return error_;
  }
  CoreError&& error() && {
    assert(failed_);
    return std::move(error_);
  }

private:
  // Only a filler while failed_ is false; the flag alone decides the state.
  CoreError error_ = CoreError::io("");
  bool failed_ = false;
};

} // namespace brindle
