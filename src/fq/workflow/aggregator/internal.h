// What the aggregator link's files share.
#pragma once

#include <memory>

#include "fq/runtime/logger.h"

namespace fq::workflow::aggregator::internal {

// The given logger, or the process default when none was given.
inline std::shared_ptr<runtime::Logger> LoggerOrDefault(std::shared_ptr<runtime::Logger> logger) {
  if (logger) return logger;
  return std::shared_ptr<runtime::Logger>(&runtime::GetDefaultLogger(), [](runtime::Logger*) {});
}

}  // namespace fq::workflow::aggregator::internal
