// The forms of the archive output node types.
#pragma once

#include "fq/graph/nodespec/form.h"

namespace fq::graph::outputs::archive_forms {

nodespec::Component S3();
nodespec::Component GCS();
nodespec::Component Blob();
nodespec::Component LocalStorage();
nodespec::Component DigitalOceanSpaces();
nodespec::Component IBMObjectStorage();
nodespec::Component Minio();
nodespec::Component Zenko();

}  // namespace fq::graph::outputs::archive_forms
