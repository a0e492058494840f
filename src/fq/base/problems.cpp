/*
 * Attaches lists of problem lines to errors and turns them into text for a person. WithProblems
 * and WithProblemsOf wrap the lines in a ProblemList, whose constructor drops repeats, and
 * ProblemNotice finds such a detail again and formats it. NearestName stands apart and picks a
 * spelling hint by edit distance.
 */
#include "fq/base/problems.h"

#include <algorithm>
#include <set>

#include "fq/base/format.h"

namespace fq {

ProblemList::ProblemList(std::vector<std::string> lines, std::string subject)
    : subject_(std::move(subject)) {
  std::set<std::string> seen;
  for (auto& l : lines) {
    // The set keeps its own copy, so the line can still be moved, and the first of equal lines
    // sets the order.
    if (seen.insert(l).second) lines_.push_back(std::move(l));
  }
}

Error WithProblems(const Error& err, std::vector<std::string> lines, std::string subject) {
  return err.WithDetail(std::make_shared<ProblemList>(std::move(lines), std::move(subject)));
}

Error WithProblemsOf(const Error& err, const Error& from, std::string subject,
                     std::vector<std::string> more) {
  std::vector<std::string> lines;
  if (const auto* p = from.Find<Problems>()) {
    lines = p->Lines();
    if (subject.empty()) subject = p->Subject();
  }
  if (lines.empty() && more.empty()) return err;
  for (auto& m : more) lines.push_back(std::move(m));
  return WithProblems(err, std::move(lines), std::move(subject));
}

std::vector<std::string> ProblemNotice(const Error& err) {
  const auto* p = err.Find<Problems>();
  if (p == nullptr) return {};
  std::vector<std::string> lines = p->Lines();
  if (lines.empty()) return {};
  std::string head = err.message();
  // Keeps the error's first words only: "Failed to fetch config, err: no such key" becomes "Failed
  // to fetch config".
  if (size_t cut = head.find(", err: "); cut != std::string::npos) head.resize(cut);
  if (size_t nl = head.find('\n'); nl != std::string::npos) head.resize(nl);
  const std::string subject = p->Subject();
  if (!subject.empty()) head += ": " + subject;
  head += Sprintf(": %d problem%s", lines.size(), lines.size() == 1 ? "" : "s");
  std::vector<std::string> out{std::move(head)};
  for (auto& l : lines) out.push_back("  " + l);
  return out;
}

namespace {

// Optimal string alignment distance: insertions, deletions, substitutions and swaps of two
// neighbours each cost one.
size_t Distance(std::string_view a, std::string_view b) {
  // d[i][j] is the cost of turning the first i bytes of a into the first j of b.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // For "ab" and "ba" the three steps above give 2, and the swap gives d[0][0] + 1 = 1.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

std::string NearestName(std::string_view name, const std::vector<std::string>& candidates) {
  // A third of the name, at least two: "tcp_inptu" finds "tcp_input", "foo" finds nothing far.
  const size_t limit = std::max<size_t>(2, name.size() / 3);
  std::string best;
  // One past the limit, so a distance equal to the limit still counts; the strict comparison below
  // keeps the earliest of equally near candidates.
  size_t best_distance = limit + 1;
  for (const auto& c : candidates) {
    if (c == name) return c;
    const size_t d = Distance(name, c);
    if (d < best_distance) best = c, best_distance = d;
  }
  return best;
}

}  // namespace fq
