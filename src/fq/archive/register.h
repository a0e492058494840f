// The long-lived component types of the archive module.
#pragma once

#include "fq/base/component.h"

namespace fq::archive {

// "archive_reporter" and "path_prefix_split_writer".
Result<void> RegisterComponents(ComponentRegistry& registry);

}  // namespace fq::archive
