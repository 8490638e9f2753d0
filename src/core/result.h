// Result<T>: either a value of T or a VantrelError. Every fallible operation returns one; expected
// failures are never thrown. Result<void> is the form for operations that yield nothing.
//
//   Result<Inode> stat(std::string_view path);
//   Result<void> check(std::string_view name);
//
//   VANTREL_TRY(check(name));                       // returns the error from the enclosing
//   function VANTREL_TRY_ASSIGN(Inode inode, stat(path));    // declares inode, or returns the
//   error
//
// A plain value owned by one caller at a time; it moves between threads like its contents.
// Reading value() of an error (or error() of a value) is a programming defect: it throws
// BadResultAccess, which the Python bridge reports as an internal error.
#pragma once

#include <concepts>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/error.h"

namespace vantrel {

class BadResultAccess : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

namespace result_detail {
[[noreturn]] void throw_bad_value_access(const VantrelError& e);
[[noreturn]] void throw_bad_error_access();
}  // namespace result_detail

template <class T>
class [[nodiscard]] Result {
  static_assert(!std::is_reference_v<T>, "Result<T&> is not supported");
  static_assert(!std::is_same_v<std::remove_cv_t<T>, VantrelError>);

 public:
  using value_type = T;

  // Success from anything convertible to T (so `return "text";` works for Result<std::string>).
  template <class U = T>
  requires(std::is_convertible_v<U&&, T> && !std::is_same_v<std::remove_cvref_t<U>, Result> &&
           !std::is_same_v<std::remove_cvref_t<U>, VantrelError>) Result(U&& value)
      : v_(std::in_place_index<0>, std::forward<U>(value)) {}

  Result(VantrelError error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    if (!ok()) result_detail::throw_bad_value_access(std::get<1>(v_));
    return std::get<0>(v_);
  }
  const T& value() const& {
    if (!ok()) result_detail::throw_bad_value_access(std::get<1>(v_));
    return std::get<0>(v_);
  }
  T&& value() && {
    if (!ok()) result_detail::throw_bad_value_access(std::get<1>(v_));
    return std::get<0>(std::move(v_));
  }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

  const VantrelError& error() const& {
    if (ok()) result_detail::throw_bad_error_access();
    return std::get<1>(v_);
  }
  VantrelError&& error() && {
    if (ok()) result_detail::throw_bad_error_access();
    return std::get<1>(std::move(v_));
  }

 private:
  std::variant<T, VantrelError> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;

  Result() = default;  // success
  Result(VantrelError error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }

  // For symmetry with Result<T>: throws on an error.
  void value() const {
    if (!ok()) result_detail::throw_bad_value_access(*error_);
  }

  const VantrelError& error() const& {
    if (ok()) result_detail::throw_bad_error_access();
    return *error_;
  }
  VantrelError&& error() && {
    if (ok()) result_detail::throw_bad_error_access();
    return std::move(*error_);
  }

 private:
  std::optional<VantrelError> error_;
};

// The success of a Result<void>, for call sites where `return {};` reads unclearly.
inline Result<void> ok() {
  return {};
}

template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<Result<T>> : std::true_type {};
template <class T>
inline constexpr bool is_result_v = is_result<std::remove_cvref_t<T>>::value;

}  // namespace vantrel

#define VANTREL_CONCAT_INNER_(a, b) a##b
#define VANTREL_CONCAT_(a, b) VANTREL_CONCAT_INNER_(a, b)

// Evaluates expr (a Result); on an error, returns that error from the enclosing function.
#define VANTREL_TRY(expr)                            \
  do {                                               \
    auto&& vantrel_try_result_ = (expr);             \
    if (!vantrel_try_result_.ok()) {                 \
      return std::move(vantrel_try_result_).error(); \
    }                                                \
  } while (false)

// Evaluates expr (a Result<T>); on an error returns it, else moves the value into lhs, which may
// be a declaration (`VANTREL_TRY_ASSIGN(auto inode, stat(p));`) or an existing variable.
#define VANTREL_TRY_ASSIGN(lhs, expr) \
  VANTREL_TRY_ASSIGN_IMPL_(VANTREL_CONCAT_(vantrel_try_tmp_, __LINE__), lhs, expr)
#define VANTREL_TRY_ASSIGN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                             \
  if (!tmp.ok()) return std::move(tmp).error();  \
  lhs = std::move(tmp).value()
