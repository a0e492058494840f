// The logger the holders hand out.
#pragma once

#include <memory>

#include "fq/model/internal/standin.h"

namespace fq::holders {

using Logger = model::internal::BusLogger;

// A new logger at the process's default level and output.
std::shared_ptr<Logger> NewDefaultLogger();

}  // namespace fq::holders
