// The archive output node types, in catalogue order: "s3_output", "gcs_output", "blob_output",
// "localstorage_output", "minio_output", "digitalocean_spaces_output",
// "ibm_object_storage_output" and "zenko_output". Each takes only the "archive" data set (the
// node's "features" must still parse), is wrapped in the graph pusher with 2 workers, and asks the
// execution flow for an archive buffer in front of it; the buffer reads the node's archive settings
// itself.
#pragma once

#include <vector>

#include "fq/graph/registry.h"

namespace fq::graph::outputs {

std::vector<NodeType> ArchiveOutputNodeTypes();

}  // namespace fq::graph::outputs
