// A list of failures collected from independent steps (stop every component, close every
// destination), reported together as one error at the end.
//
//   multierr::Error errs;
//   for (auto& c : components) errs.Append(c->Stop(ctx));
//   return errs.ErrorOrNil();   // "2 errors occurred:\n\t- a\n\t- b\n"
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "fq/base/error.h"

namespace fq::multierr {

class Error {
 public:
  // Adds each present error in order: an fq::Error, a failed Result, a set optional. Absent
  // errors (successes) are skipped.
  template <class... Errs>
  Error& Append(const Errs&... errs) {
    (AppendOne(errs), ...);
    return *this;
  }

  size_t Len() const { return errors_.size(); }
  const std::vector<fq::Error>& Errors() const { return errors_; }

  // No error when nothing was collected; otherwise one plain error listing every member:
  // "%d errors occurred:\n\t- a\n\t- b\n" (always "errors", also for one member).
  std::optional<fq::Error> ErrorOrNil() const;
  // ErrorOrNil as a Result, for `return errs.AsResult();`.
  Result<void> AsResult() const;

 private:
  void AppendOne(const fq::Error& e) { errors_.push_back(e); }
  void AppendOne(const std::optional<fq::Error>& e) {
    if (e) errors_.push_back(*e);
  }
  template <class T>
  void AppendOne(const Result<T>& r) {
    if (!r) errors_.push_back(r.error());
  }

  std::vector<fq::Error> errors_;
};

// The free form of Error::Append.
template <class... Errs>
Error& Append(Error& list, const Errs&... errs) {
  return list.Append(errs...);
}

}  // namespace fq::multierr
