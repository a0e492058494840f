/*
 * Reads a pattern's text once to see whether it is literals and simple groups in turn, and if so
 * searches lines with plain finds and byte runs. Of gives up at the first thing outside that form;
 * Find tries a few places and leaves the rest of the line to the compiled expression kept with the
 * parts.
 */
#include "fq/text/patterns/group_scan.h"

#include "fq/base/ascii.h"
#include "fq/text/internal/literal_scan.h"

namespace fq::text::patterns {

namespace {

bool InClass(bool digits, char c) { return digits ? ascii::IsDigit(c) : ascii::IsWord(c); }

}  // namespace

std::optional<GroupScan> GroupScan::Of(RegexPtr re) {
  if (!re) return std::nullopt;
  const std::string_view p = re->Pattern();
  GroupScan scan;
  size_t at = 0;
  scan.first_ = internal::ReadLiteral(p, at);
  if (scan.first_.empty()) return std::nullopt;
  while (at < p.size()) {
    // Two groups in a row would share a run between them.
    if (!scan.groups_.empty() && scan.groups_.back().after.empty()) return std::nullopt;
    // "(" or "(?P<name>", then \w+ or \d+ and ")".
    if (p[at] != '(') return std::nullopt;
    ++at;
    if (!internal::SkipGroupName(p, at)) return std::nullopt;
    Group group;
    if (p.substr(at, 4) == "\\w+)") {
      group.digits = false;
    } else if (p.substr(at, 4) == "\\d+)") {
      group.digits = true;
    } else {
      return std::nullopt;
    }
    at += 4;
    group.after = internal::ReadLiteral(p, at);
    // In user=(\w+)x the engine would give the last x back to the literal, which a run taken whole
    // cannot do.
    if (!group.after.empty() && InClass(group.digits, group.after.front())) return std::nullopt;
    scan.groups_.push_back(std::move(group));
  }
  // GroupNames also counts the whole match, hence the one more.
  if (scan.groups_.empty() || re->GroupNames().size() != scan.groups_.size() + 1) {
    return std::nullopt;
  }
  scan.re_ = std::move(re);
  return scan;
}

bool GroupScan::Find(std::string_view line, Regex::Groups* groups) const {
  const char* const p = line.data();
  const size_t n = line.size();
  size_t from = 0;
  for (int tries = 0; tries < kTries; ++tries) {
    const size_t start = line.find(first_, from);
    if (start == std::string_view::npos) return false;
    size_t at = start + first_.size();
    groups->resize(groups_.size() + 1);
    bool whole = true;
    for (size_t k = 0; k < groups_.size(); ++k) {
      const Group& g = groups_[k];
      const size_t end =
          g.digits ? internal::DigitRunEnd(p, n, at) : internal::WordRunEnd(p, n, at);
      // With id=(\d+); on "id=7, id=42;" the first place fails because a comma follows the run 7;
      // the second gives "id=42;" and group 42. An `end` at the line's end is still a valid start
      // for substr.
      if (end == at || line.substr(end, g.after.size()) != g.after) {
        whole = false;
        break;
      }
      (*groups)[k + 1] = line.substr(at, end - at);
      at = end + g.after.size();
    }
    if (whole) {
      (*groups)[0] = line.substr(start, at - start);
      return true;
    }
    from = start + 1;
  }
  // Every match begins with the first literal: none began before `from`.
  return re_->FindSubmatchAt(line, from, groups);
}

}  // namespace fq::text::patterns
