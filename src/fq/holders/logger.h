// The logger the holders hand out.
#pragma once

#include <memory>

#include "fq/runtime/logger.h"

namespace fq::holders {

using Logger = runtime::Logger;

// A new logger at the process's default level and output.
inline std::shared_ptr<Logger> NewDefaultLogger() { return runtime::NewDefaultLogger(); }

}  // namespace fq::holders
