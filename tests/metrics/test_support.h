// A runtime view with a fixed tag.
#pragma once

#include <string>
#include <utility>

#include "fq/metrics/instruments.h"

namespace fq::metrics::testing {

using TagRuntime = FixedTagGauges;

}  // namespace fq::metrics::testing
