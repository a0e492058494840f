// The two service versions as the generated descriptors declare them, and the list of their
// methods that the client and server turn into rows. Included only by the rpc module's sources:
// it brings in the generated message headers.
#pragma once

#include <google/protobuf/descriptor.h>

#include <string>

#include "aggregator.pb.h"
#include "aggregator_v2.pb.h"

// Every method of a version, in the order its service declares it; each takes <Method>Request
// and answers <Method>Response.
#define FQ_RPC_V1_METHODS(X)                                                                    \
  X(Ping) X(AddToHistogram) X(GetAlerts) X(AddPipelineDef) X(RemovePipelineDef)                 \
  X(AddClusterPatterns) X(SynchronizePipelineDefs) X(AddToTopK) X(AddToDistinctCount)
#define FQ_RPC_V2_METHODS(X)                                                                    \
  X(Ping) X(UpsertMetricBundle) X(AddToHistogram) X(UpsertPatternBundle) X(AddToClusterPatterns) \
  X(UpsertTopKBundle) X(AddToTopKRecords)

namespace fq::rpc::internal {

struct Service {
  const google::protobuf::ServiceDescriptor* descriptor = nullptr;
  std::string package;    // "aggregator"
  std::string full_name;  // "aggregator.Aggregator"
};

const Service& V1Service();
const Service& V2Service();

}  // namespace fq::rpc::internal
