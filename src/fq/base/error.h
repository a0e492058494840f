// Errors are values: fq::Error carries the message text exactly as operators read it,
// optionally the error it wraps, and optionally a typed detail that callers can look for
// anywhere along the wrap chain.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace fq {

// Base of typed details attached to an error ("is this a timeout", "which status code").
// Callers find them with Error::Find<T>() anywhere along the wrap chain.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

class Error;

template <class T>
using Result = std::expected<T, Error>;

// An immutable, cheaply copied error value.
class Error {
 public:
  // An error with the given text and nothing wrapped.
  explicit Error(std::string message);
  // An error with the given text that wraps `cause` (the text usually already contains the
  // cause's text, as in "failed to open file, err: <cause>").
  Error(std::string message, Error cause);

  // A sentinel error: a named, unique value that wrapped errors can be compared with by Is().
  // Two sentinels with the same text are still different errors.
  static Error Sentinel(std::string message) { return Error(std::move(message)); }

  // Returns a copy of this error that also carries `detail`.
  Error WithDetail(std::shared_ptr<const ErrorDetail> detail) const;

  const std::string& message() const { return rep_->message; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return rep_->cause ? &*rep_->cause : nullptr; }

  // True when this error or any error it wraps is `target` (the same error value, as
  // made by Sentinel or copied from it).
  bool Is(const Error& target) const;

  // The first detail of type T along the wrap chain, or nullptr.
  template <class T>
  const T* Find() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (auto* d = dynamic_cast<const T*>(e->rep_->detail.get())) return d;
    }
    return nullptr;
  }

  // Identity: two errors are the same when one was copied from the other.
  bool SameAs(const Error& other) const { return rep_ == other.rep_; }

  // Lets `return err;` and `return Errorf(...);` work in functions returning Result<T>.
  template <class T>
  operator std::expected<T, Error>() const& {  // NOLINT(google-explicit-constructor)
    return std::unexpected(*this);
  }
  template <class T>
  operator std::expected<T, Error>() && {  // NOLINT(google-explicit-constructor)
    return std::unexpected(std::move(*this));
  }

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Error> cause;
    std::shared_ptr<const ErrorDetail> detail;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}

  std::shared_ptr<const Rep> rep_;
};

// Success value of Result<void>.
inline Result<void> Ok() { return {}; }

// Go-style errors.Is / errors.As helpers on results and optional errors.
inline bool IsError(const Error& err, const Error& target) { return err.Is(target); }

}  // namespace fq
