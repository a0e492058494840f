// The groups of a simple pattern found by a plain scan instead of the expression engine.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/regex.h"

namespace fq::text::patterns {

// A pattern made of a literal, then groups of word characters or of digits (`(\w+)`, `(\d+)`,
// named or not) each followed by a literal, the last of which may be empty
// (`user=(?P<user>\w+) id=(?P<id>\d+)`), answered by a scan: at each place the first literal
// stands, each group takes the run of its class there and the literal after it must follow.
// That is the engine's leftmost match because every literal after a group starts with a byte
// outside the group's class (and only the last may be empty): only the whole run can take a
// group's place, so each place gives one match or none.
class GroupScan {
 public:
  // The scan of `re`; nothing for a pattern of any other form.
  static std::optional<GroupScan> Of(RegexPtr re);
  // What re.FindSubmatch(line, groups) gives.
  bool Find(std::string_view line, Regex::Groups* groups) const;

 private:
  struct Group {
    bool digits;        // \d+, else \w+
    std::string after;  // the literal that follows
  };
  // Places of the first literal tried before the rest of the line goes to the engine, so that
  // a literal found often but rarely followed by a match costs no more than the engine's scan.
  static constexpr int kTries = 8;

  RegexPtr re_;
  std::string first_;  // not empty
  std::vector<Group> groups_;
};

}  // namespace fq::text::patterns
