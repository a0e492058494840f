/*
 * Joins the collected errors into one error whose message lists them in the order they were added.
 */
#include "fq/base/multierr.h"

#include "fq/base/format.h"
#include "fq/base/problems.h"

namespace fq::multierr {

std::optional<fq::Error> Error::ErrorOrNil() const {
  if (errors_.empty()) return std::nullopt;
  std::string lines;
  for (size_t i = 0; i < errors_.size(); ++i) {
    // The first line gets its line break and tab from the format below, so only later lines add
    // their own.
    if (i > 0) lines.append("\n\t");
    AppendF(lines, "- %s", errors_[i].message());
  }
  // Each member is one problem for whoever shows the error to a person.
  std::vector<std::string> problems;
  problems.reserve(errors_.size());
  for (const auto& e : errors_) problems.push_back(e.message());
  return WithProblems(fq::Error(Sprintf("%d errors occurred:\n\t%s\n", errors_.size(), lines)),
                      std::move(problems));
}

Result<void> Error::AsResult() const {
  if (auto err = ErrorOrNil()) return *err;
  return Ok();
}

}  // namespace fq::multierr
