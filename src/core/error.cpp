/*
 * Builds chained errors, each copying its cause into a shared pointer, and walks that chain to
 * test kinds.
 */
#include "core/error.h"

namespace tarvik {

Error Error::wrap(const std::string& prefix, const Error& cause) {
  Error e(prefix.empty() ? cause.message_ : prefix + ": " + cause.message_, cause.kind_);
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

Error Error::withCause(std::string message, ErrorKind kind, const Error& cause) {
  Error e(std::move(message), kind);
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

bool Error::is(ErrorKind kind) const {
  // The kind may sit at any depth, so a wrapped cancellation still counts.
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

}  // namespace tarvik
