// What is wrong with an input, as a person reads it: one line per problem, each once, in the
// order of the input ("line 13: node collector: endpoint is required"). An error whose text is
// the machine record (which the log keeps) carries its problems as its detail, and whoever shows
// the error to a person shows these lines instead.
//
//   if (const auto* p = err.Find<Problems>()) for (const auto& line : p->Lines()) Show(line);
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/error.h"

namespace fq {

class Problems : public ErrorDetail {
 public:
  // One line per problem, each once.
  virtual std::vector<std::string> Lines() const = 0;
  // What the problems are in ("config file a.yml"); empty when the lines say enough.
  virtual std::string Subject() const { return {}; }
};

// Problems as a fixed list of lines.
class ProblemList final : public Problems {
 public:
  explicit ProblemList(std::vector<std::string> lines, std::string subject = {});
  std::vector<std::string> Lines() const override { return lines_; }
  std::string Subject() const override { return subject_; }

 private:
  std::vector<std::string> lines_;
  std::string subject_;
};

// `err` carrying `lines` as its problems (repeated lines kept once).
Error WithProblems(const Error& err, std::vector<std::string> lines, std::string subject = {});

// `err` with the problems of `from` (its own, or those of an error it wraps) under `subject` (or
// the subject they had, when empty), with `more` lines (hints) after them; `err` unchanged when
// `from` carries none and `more` is empty.
Error WithProblemsOf(const Error& err, const Error& from, std::string subject,
                     std::vector<std::string> more = {});

// "Failed to fetch config: config file a.yml: 2 problems", then one indented line per problem;
// empty when `err` carries no problems. `headline` is the error's own first words.
std::vector<std::string> ProblemNotice(const Error& err);

// The candidate nearest to `name` in spelling (a few letters changed, added, dropped or swapped),
// for a "did you mean" hint; empty when none is near enough to be a likely slip.
std::string NearestName(std::string_view name, const std::vector<std::string>& candidates);

}  // namespace fq
