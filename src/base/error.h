// Errors as values: an empty Error is success; a non-empty one carries the text that
// callers inspect (cloud outcome codes such as "611", "911", device statuses, ...).
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace zivarar {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)), set_(true) {}

  explicit operator bool() const { return set_; }
  bool ok() const { return !set_; }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  bool set_ = false;
};

// A value or an error. Accessing value() of a failed result is a programming error.
// Success is ok(): there is no conversion to bool, which would read the opposite way of
// an Error's (true on failure).
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)) {}    // NOLINT: implicit by design

  bool ok() const { return value_.has_value(); }
  const Error& error() const { return err_; }
  T& value() { return *value_; }
  const T& value() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() { return *value_; }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace zivarar
