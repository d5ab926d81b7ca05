/*
 * Builds Error values from errno or by wrapping a cause, and finds the nearest system code along
 * the cause chain.
 */
#include "base/error.h"

#include <cstring>

namespace quenlatch {

Error Error::FromErrno(int err, std::string_view op, std::string_view path) {
  std::string msg;
  msg.append(op).append(" ").append(path).append(": ").append(std::strerror(err));
  return Error(std::move(msg), std::error_code(err, std::generic_category()));
}

Error Error::Wrap(std::string_view prefix, Error cause) {
  std::string msg;
  msg.append(prefix).append(": ").append(cause.message());
  return WrapAs(std::move(msg), std::move(cause));
}

Error Error::WrapAs(std::string message, Error cause) {
  Error e(std::move(message));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

std::error_code Error::code() const {
  // A wrapper made by WrapAs carries no code of its own, so the cause's code is returned.
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->code_) return e->code_;
  }
  return {};
}

}  // namespace quenlatch
