// The keys of a value map in its order, for comparing maps' shapes in tests.
#pragma once

#include <string>
#include <vector>

#include "fq/base/value.h"

namespace fq::testing {

inline std::vector<std::string> KeysOf(const ValueMap& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

}  // namespace fq::testing
