// The check of a source-detection block: the mappings its source type needs and the way its
// values are read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "fq/base/multierr.h"
#include "fq/config/v2/filters.h"

namespace fq::config::v2 {

// `owner` names the block in messages ("file input with label(s) \"a\"", "filter f"); an absent
// block is not checked. `filters` and `owner_filters` are empty when a filter owns the block.
void ValidateSourceDetection(std::string_view owner, const SourceDetection* detection,
                             const FilterMap& filters,
                             const std::vector<std::string>& owner_filters, multierr::Error& errs);

}  // namespace fq::config::v2
