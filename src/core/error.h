// Error values and results. Functions that can fail return Result<T>; nothing
// throws across a module boundary.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace tarvik {

enum class ErrorKind {
  kGeneric,
  kCancelled,
  kTimeout,
  kHttp,       // the peer answered with an unwanted status
  kTransport,  // connection, TLS, DNS or read failure
  kInvalid,    // bad input from a caller
  kNotFound,
  kIo,
  kTooLarge,
  kEscape,  // a path that leads outside the folder it is confined to
};

// A typed payload that a module attaches to its errors so that callers can
// recognise them through any number of wrappings (see Error::as).
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

// A message, a kind, an optional typed detail and an optional wrapped cause.
// Cheap to copy.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kGeneric)
      : message_(std::move(message)), kind_(kind) {}

  static Error cancelled() { return Error("context canceled", ErrorKind::kCancelled); }
  static Error timeout(std::string msg = "context deadline exceeded") {
    return Error(std::move(msg), ErrorKind::kTimeout);
  }
  static Error invalid(std::string msg) { return Error(std::move(msg), ErrorKind::kInvalid); }
  static Error io(std::string msg) { return Error(std::move(msg), ErrorKind::kIo); }
  static Error notFound(std::string msg) { return Error(std::move(msg), ErrorKind::kNotFound); }

  // Wraps `cause`: the message becomes prefix + ": " + cause text (like "%w"),
  // and the kind is inherited so callers can still ask isCancelled().
  static Error wrap(const std::string& prefix, const Error& cause);

  // An error with its own message whose cause stays reachable (cause(),
  // is(), as()); unlike wrap() the cause's text is not repeated.
  static Error withCause(std::string message, ErrorKind kind, const Error& cause);

  // The full text (what Go's err.Error() gives).
  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }

  // The same error carrying `detail`.
  Error withDetail(std::shared_ptr<const ErrorDetail> detail) const {
    Error e = *this;
    e.detail_ = std::move(detail);
    return e;
  }
  const ErrorDetail* detail() const { return detail_.get(); }

  // The first detail of type T in this error or its chain of causes.
  template <typename T>
  const T* as() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (auto* d = dynamic_cast<const T*>(e->detail_.get())) return d;
    }
    return nullptr;
  }

  // True when this error or any cause in its chain has the kind.
  bool is(ErrorKind kind) const;
  bool isCancelled() const { return is(ErrorKind::kCancelled); }
  bool isTimeout() const { return is(ErrorKind::kTimeout); }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kGeneric;
  std::shared_ptr<const ErrorDetail> detail_;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;

// For operations without a value: `Status s = f(); if (!s) ...`.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::kGeneric) {
  return std::unexpected(Error(std::move(message), kind));
}
inline std::unexpected<Error> fail(Error e) {
  return std::unexpected(std::move(e));
}

}  // namespace tarvik
