#include "fq/graph/nodespec/manager.h"

namespace fq::graph::nodespec {

const std::vector<Path>& DefaultPaths() {
  static const std::vector<Path> paths{{"", std::string(kConditionSuccess)}};
  return paths;
}

}  // namespace fq::graph::nodespec
