// The checks of the "inputs" section, kind by kind.
#pragma once

#include "fq/base/multierr.h"
#include "fq/config/v2/filters.h"
#include "fq/config/v2/inputs.h"
#include "fq/config/v2/settings.h"

namespace fq::config::v2 {

// Of the agent settings only the cursor path is read.
void ValidateInputs(const FilterMap& filters, const ValidationSwitches& switches,
                    multierr::Error& errs, const Inputs& inputs, const FQSetting& settings);

}  // namespace fq::config::v2
