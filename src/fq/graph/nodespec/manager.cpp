/*
 * Prints a Path in three Go-like styles and supplies the default path list, a function-local
 * static that is built on first use and then shared by its callers.
 */
#include "fq/graph/nodespec/manager.h"

#include "fq/base/format.h"

namespace fq::graph::nodespec {

void Path::GoFormat(std::string& out, const FormatSpec& spec) const {
  if (spec.sharp) {
    out += Sprintf("nodespec.Path{Name:%q, Condition:%q}", Name, Condition);
  } else if (spec.plus) {
    out += Sprintf("{Name:%s Condition:%s}", Name, Condition);
  } else {
    out += Sprintf("{%s %s}", Name, Condition);
  }
}

const std::vector<Path>& DefaultPaths() {
  static const std::vector<Path> paths{{"", std::string(kConditionSuccess)}};
  return paths;
}

}  // namespace fq::graph::nodespec
