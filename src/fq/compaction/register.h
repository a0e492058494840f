// The long-lived component types of the compaction module.
#pragma once

#include "fq/base/component.h"

namespace fq::compaction {

// "compactor_client", "compactor_server", "compactor_storage_manager",
// "compactor_upload_manager", "compactor_checkpoint_handler" and "compactor_stats".
Result<void> RegisterComponents(ComponentRegistry& registry);

}  // namespace fq::compaction
