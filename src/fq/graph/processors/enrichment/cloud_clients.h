// The instance-metadata clients "enrich" nodes look cloud attributes up with: EC2 (the
// instance metadata service and the instance's tags) and GCP (the metadata server). Each is made
// on a node's first look-up, so a run that never asks for cloud attributes never reaches them.
#pragma once

#include "fq/graph/processors/enrichment/enrichment.h"
#include "fq/platform/cloud/ec2.h"
#include "fq/platform/cloud/gcp.h"

namespace fq::graph::processors::enrichment {

// Empty settings reach the services' own addresses (AWS_EC2_METADATA_SERVICE_ENDPOINT and
// GCE_METADATA_HOST name others).
MetadataClientFactory EC2ClientFactory(platform::cloud::EC2Settings settings);
MetadataClientFactory GCPClientFactory(platform::cloud::GCPSettings settings);

}  // namespace fq::graph::processors::enrichment
