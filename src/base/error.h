#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

namespace quenlatch {

// An error value: a message, and optionally the error it wraps. Wrapping
// keeps the cause inspectable, so callers can still ask "was it ENOENT?"
// after a layer has put "load: " in front of it.
class Error {
 public:
  explicit Error(std::string message, std::error_code code = {})
      : message_(std::move(message)), code_(code) {}

  // An error from a failed system call: "<op> <path>: <strerror>".
  static Error FromErrno(int err, std::string_view op, std::string_view path);

  // "<prefix>: <cause>", with the cause attached.
  static Error Wrap(std::string_view prefix, Error cause);

  // A message made by the caller (a format already filled in) that wraps
  // the cause without repeating its own text.
  static Error WrapAs(std::string message, Error cause);

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }

  // The system error code of this error or the nearest cause that has one.
  std::error_code code() const;
  bool Is(std::errc e) const { return code() == std::make_error_code(e); }

 private:
  std::string message_;
  std::error_code code_;
  std::shared_ptr<const Error> cause_;
};

// What an operation that produces nothing returns: success, or the error
// that stopped it. It has no truth value, so that a test reads the way it
// means: if (!st.ok()) ... st.error().
class Status {
 public:
  Status() = default;  // success
  Status(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design
  static Status Ok() { return Status(); }

  bool ok() const { return !error_.has_value(); }
  // Only when !ok().
  const Error& error() const { return *error_; }
  Error&& take_error() && { return std::move(*error_); }

 private:
  std::optional<Error> error_;
};

// A value or the error that prevented it.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }
  Error&& take_error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace quenlatch
