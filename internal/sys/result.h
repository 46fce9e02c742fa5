#pragma once
// Result<T>: a value or an Error, with std::expected's member names so it can
// become an alias of std::expected once the toolchain allows C++23 everywhere.
// TRY(expr) returns the error of a failed result from the enclosing function
// and otherwise yields the value, keeping call sites flat.
#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "internal/sys/error.h"

namespace fenlo::sys {

template <typename T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { assert(has_value()); return std::get<0>(v_); }
  const T& value() const& { assert(has_value()); return std::get<0>(v_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
  const Error& error() const& { assert(!has_value()); return std::get<1>(v_); }
  Error&& error() && { assert(!has_value()); return std::get<1>(std::move(v_)); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <typename U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

  // Prefixes the error, if any, with context: "context: cause".
  Result wrap_error(std::string context) && {  // NOLINT(performance-unnecessary-value-param)
    if (has_value()) return std::move(*this);
    return Error::Wrap(std::move(context), std::move(*this).error());
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;

  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] bool has_value() const { return !error_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void value() const { assert(has_value()); }
  const Error& error() const& { assert(!has_value()); return *error_; }
  Error&& error() && { assert(!has_value()); return std::move(*error_); }

  Result wrap_error(std::string context) && {  // NOLINT(performance-unnecessary-value-param)
    if (has_value()) return {};
    return Error::Wrap(std::move(context), std::move(*error_));
  }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Status Ok() { return {}; }

}  // namespace fenlo::sys

// GNU statement expression; __COUNTER__ keeps nested TRYs from shadowing.
#define FENLO_TRY_CONCAT2(a, b) a##b
#define FENLO_TRY_CONCAT(a, b) FENLO_TRY_CONCAT2(a, b)
// NOLINTBEGIN(bugprone-macro-parentheses): tmp is always a plain identifier.
#define FENLO_TRY_IMPL(expr, tmp)                          \
  ({                                                       \
    auto tmp = (expr);                                     \
    if (!tmp.has_value()) return std::move(tmp).error();   \
    std::move(tmp).value();                                \
  })
// NOLINTEND(bugprone-macro-parentheses)
#define TRY(expr) FENLO_TRY_IMPL(expr, FENLO_TRY_CONCAT(fenloTry_, __COUNTER__))
