/*
 * Implements both versions of the do-nothing aggregator client. Each method ignores its context
 * and request and returns a default-constructed response as a success, so nothing is sent, stored
 * or checked. The generated headers are needed here because building a response takes the complete
 * message type, which the class header only declares.
 */
#include "fq/rpc/aggregator.h"

#include "aggregator.pb.h"
#include "aggregator_v2.pb.h"

namespace fq::rpc::v1 {
// The context is not consulted, so a call whose context has already ended succeeds too.
Result<AddClusterPatternsResponse> NoOpAggClient::AddClusterPatterns(
    const Context&, const AddClusterPatternsRequest&) {
  return AddClusterPatternsResponse{};
}
Result<AddPipelineDefResponse> NoOpAggClient::AddPipelineDef(const Context&,
                                                             const AddPipelineDefRequest&) {
  return AddPipelineDefResponse{};
}
Result<AddToDistinctCountResponse> NoOpAggClient::AddToDistinctCount(
    const Context&, const AddToDistinctCountRequest&) {
  return AddToDistinctCountResponse{};
}
Result<AddToHistogramResponse> NoOpAggClient::AddToHistogram(const Context&,
                                                             const AddToHistogramRequest&) {
  return AddToHistogramResponse{};
}
Result<AddToTopKResponse> NoOpAggClient::AddToTopK(const Context&, const AddToTopKRequest&) {
  return AddToTopKResponse{};
}
// The response is the same whatever was added through this client before, since the client keeps
// no state.
Result<GetAlertsResponse> NoOpAggClient::GetAlerts(const Context&, const GetAlertsRequest&) {
  return GetAlertsResponse{};
}
// Success here says nothing about whether an aggregator can be reached.
Result<PingResponse> NoOpAggClient::Ping(const Context&, const PingRequest&) {
  return PingResponse{};
}
Result<RemovePipelineDefResponse> NoOpAggClient::RemovePipelineDef(
    const Context&, const RemovePipelineDefRequest&) {
  return RemovePipelineDefResponse{};
}
Result<SynchronizePipelineDefsResponse> NoOpAggClient::SynchronizePipelineDefs(
    const Context&, const SynchronizePipelineDefsRequest&) {
  return SynchronizePipelineDefsResponse{};
}
}  // namespace fq::rpc::v1

namespace fq::rpc::v2 {
// This class shares only its name with the one above; it implements the second version's
// interface.
Result<AddToClusterPatternsResponse> NoOpAggClient::AddToClusterPatterns(
    const Context&, const AddToClusterPatternsRequest&) {
  return AddToClusterPatternsResponse{};
}
// The request and response are the aggregator_v2 messages, distinct types from the first version's
// despite equal names.
Result<AddToHistogramResponse> NoOpAggClient::AddToHistogram(const Context&,
                                                             const AddToHistogramRequest&) {
  return AddToHistogramResponse{};
}
Result<AddToTopKRecordsResponse> NoOpAggClient::AddToTopKRecords(const Context&,
                                                                 const AddToTopKRecordsRequest&) {
  return AddToTopKRecordsResponse{};
}
Result<PingResponse> NoOpAggClient::Ping(const Context&, const PingRequest&) {
  return PingResponse{};
}
// Nothing is kept, so repeating an upsert gives the same empty response each time.
Result<UpsertMetricBundleResponse> NoOpAggClient::UpsertMetricBundle(
    const Context&, const UpsertMetricBundleRequest&) {
  return UpsertMetricBundleResponse{};
}
Result<UpsertPatternBundleResponse> NoOpAggClient::UpsertPatternBundle(
    const Context&, const UpsertPatternBundleRequest&) {
  return UpsertPatternBundleResponse{};
}
Result<UpsertTopKBundleResponse> NoOpAggClient::UpsertTopKBundle(const Context&,
                                                                 const UpsertTopKBundleRequest&) {
  return UpsertTopKBundleResponse{};
}
}  // namespace fq::rpc::v2
