// The long-lived component types of the archive module.
#pragma once

#include "fq/base/component.h"

namespace fq::archive {

// "archive_reporter", "path_prefix_split_writer", the local, Azure Blob and S3-compatible
// pushers ("archive_local_pusher", "archive_blob_pusher", "archive_s3_pusher"),
// "archiver_client", "archiver_handler" and "archiver_disk_persistence_layer".
Result<void> RegisterComponents(ComponentRegistry& registry);

}  // namespace fq::archive
