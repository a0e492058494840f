// The aggregator service contracts of both versions over the generated wire messages. The
// messages are only declared here; include "aggregator.pb.h" or "aggregator_v2.pb.h" to build
// or read them.
#pragma once

#include "fq/base/context.h"
#include "fq/base/error.h"

namespace aggregator {
// These declarations must match the generated classes in name and namespace, or the aliases below
// would name types that are never defined. Declaring them here lets code that only passes an
// Aggregator around avoid the generated header. A source file that calls a method or implements
// one needs the complete types.
class AddClusterPatternsRequest;
class AddClusterPatternsResponse;
class AddPipelineDefRequest;
class AddPipelineDefResponse;
class AddToDistinctCountRequest;
class AddToDistinctCountResponse;
class AddToHistogramRequest;
class AddToHistogramResponse;
class AddToTopKRequest;
class AddToTopKResponse;
class GetAlertsRequest;
class GetAlertsResponse;
class PingRequest;
class PingResponse;
class RemovePipelineDefRequest;
class RemovePipelineDefResponse;
class SynchronizePipelineDefsRequest;
class SynchronizePipelineDefsResponse;
// Not used by any method below; it is declared so that the alias in fq::rpc::v1 can name it.
class StatsHistogramInfo;
}  // namespace aggregator

namespace aggregator_v2 {
// The second version's messages. Some names, such as PingRequest and AddToHistogramRequest, occur
// in both namespaces but are unrelated types, so a message built for one version is not accepted
// by the other's client.
class AddToClusterPatternsRequest;
class AddToClusterPatternsResponse;
class AddToHistogramRequest;
class AddToHistogramResponse;
class AddToTopKRecordsRequest;
class AddToTopKRecordsResponse;
class PingRequest;
class PingResponse;
class UpsertMetricBundleRequest;
class UpsertMetricBundleResponse;
class UpsertPatternBundleRequest;
class UpsertPatternBundleResponse;
class UpsertTopKBundleRequest;
class UpsertTopKBundleResponse;
}  // namespace aggregator_v2

namespace fq::rpc::v1 {

using AddClusterPatternsRequest = ::aggregator::AddClusterPatternsRequest;
using AddClusterPatternsResponse = ::aggregator::AddClusterPatternsResponse;
using AddPipelineDefRequest = ::aggregator::AddPipelineDefRequest;
using AddPipelineDefResponse = ::aggregator::AddPipelineDefResponse;
using AddToDistinctCountRequest = ::aggregator::AddToDistinctCountRequest;
using AddToDistinctCountResponse = ::aggregator::AddToDistinctCountResponse;
using AddToHistogramRequest = ::aggregator::AddToHistogramRequest;
using AddToHistogramResponse = ::aggregator::AddToHistogramResponse;
using AddToTopKRequest = ::aggregator::AddToTopKRequest;
using AddToTopKResponse = ::aggregator::AddToTopKResponse;
using GetAlertsRequest = ::aggregator::GetAlertsRequest;
using GetAlertsResponse = ::aggregator::GetAlertsResponse;
using PingRequest = ::aggregator::PingRequest;
using PingResponse = ::aggregator::PingResponse;
using RemovePipelineDefRequest = ::aggregator::RemovePipelineDefRequest;
using RemovePipelineDefResponse = ::aggregator::RemovePipelineDefResponse;
using SynchronizePipelineDefsRequest = ::aggregator::SynchronizePipelineDefsRequest;
using SynchronizePipelineDefsResponse = ::aggregator::SynchronizePipelineDefsResponse;
using StatsHistogramInfo = ::aggregator::StatsHistogramInfo;

// The first-version aggregator service as its clients see it.
class Aggregator {
 public:
  // Virtual so that deleting a client through an Aggregator pointer runs the destructor of the
  // actual class.
  virtual ~Aggregator() = default;
  // The methods of this interface share one shape: a context and a read-only request go in, and
  // either a response or an error comes out. They are pure virtual, so a method added here must
  // also be added to NoOpAggClient and any other implementation, which otherwise becomes abstract
  // and cannot be created.
  virtual Result<AddClusterPatternsResponse> AddClusterPatterns(
      const Context& ctx, const AddClusterPatternsRequest& request) = 0;
  // Pipeline definitions have three calls in this version: this one, RemovePipelineDef and
  // SynchronizePipelineDefs. The second version's interface has none of them.
  virtual Result<AddPipelineDefResponse> AddPipelineDef(const Context& ctx,
                                                        const AddPipelineDefRequest& request) = 0;
  virtual Result<AddToDistinctCountResponse> AddToDistinctCount(
      const Context& ctx, const AddToDistinctCountRequest& request) = 0;
  virtual Result<AddToHistogramResponse> AddToHistogram(const Context& ctx,
                                                        const AddToHistogramRequest& request) = 0;
  virtual Result<AddToTopKResponse> AddToTopK(const Context& ctx,
                                              const AddToTopKRequest& request) = 0;
  virtual Result<GetAlertsResponse> GetAlerts(const Context& ctx,
                                              const GetAlertsRequest& request) = 0;
  // Takes a request and returns a Result like the others, so a failed ping arrives as an error
  // value and not as a false flag.
  virtual Result<PingResponse> Ping(const Context& ctx, const PingRequest& request) = 0;
  virtual Result<RemovePipelineDefResponse> RemovePipelineDef(
      const Context& ctx, const RemovePipelineDefRequest& request) = 0;
  virtual Result<SynchronizePipelineDefsResponse> SynchronizePipelineDefs(
      const Context& ctx, const SynchronizePipelineDefsRequest& request) = 0;
};

// Answers every call with an empty response and no error.
class NoOpAggClient final : public Aggregator {
 public:
  // With override, a signature changed in the interface but not here fails to compile instead of
  // quietly becoming a separate method.
  Result<AddClusterPatternsResponse> AddClusterPatterns(
      const Context& ctx, const AddClusterPatternsRequest& request) override;
  Result<AddPipelineDefResponse> AddPipelineDef(const Context& ctx,
                                                const AddPipelineDefRequest& request) override;
  Result<AddToDistinctCountResponse> AddToDistinctCount(
      const Context& ctx, const AddToDistinctCountRequest& request) override;
  Result<AddToHistogramResponse> AddToHistogram(const Context& ctx,
                                                const AddToHistogramRequest& request) override;
  Result<AddToTopKResponse> AddToTopK(const Context& ctx, const AddToTopKRequest& request) override;
  // Returns a default-constructed response regardless of earlier calls, so code using this client
  // must cope with a response in which no field was set.
  Result<GetAlertsResponse> GetAlerts(const Context& ctx, const GetAlertsRequest& request) override;
  // Succeeds without contacting anything, so it cannot serve as a check that an aggregator is
  // running.
  Result<PingResponse> Ping(const Context& ctx, const PingRequest& request) override;
  // Succeeds even for a definition that was never added, because no definitions are recorded.
  Result<RemovePipelineDefResponse> RemovePipelineDef(
      const Context& ctx, const RemovePipelineDefRequest& request) override;
  Result<SynchronizePipelineDefsResponse> SynchronizePipelineDefs(
      const Context& ctx, const SynchronizePipelineDefsRequest& request) override;
};

}  // namespace fq::rpc::v1

namespace fq::rpc::v2 {

using AddToClusterPatternsRequest = ::aggregator_v2::AddToClusterPatternsRequest;
using AddToClusterPatternsResponse = ::aggregator_v2::AddToClusterPatternsResponse;
using AddToHistogramRequest = ::aggregator_v2::AddToHistogramRequest;
using AddToHistogramResponse = ::aggregator_v2::AddToHistogramResponse;
using AddToTopKRecordsRequest = ::aggregator_v2::AddToTopKRecordsRequest;
using AddToTopKRecordsResponse = ::aggregator_v2::AddToTopKRecordsResponse;
using PingRequest = ::aggregator_v2::PingRequest;
using PingResponse = ::aggregator_v2::PingResponse;
using UpsertMetricBundleRequest = ::aggregator_v2::UpsertMetricBundleRequest;
using UpsertMetricBundleResponse = ::aggregator_v2::UpsertMetricBundleResponse;
using UpsertPatternBundleRequest = ::aggregator_v2::UpsertPatternBundleRequest;
using UpsertPatternBundleResponse = ::aggregator_v2::UpsertPatternBundleResponse;
using UpsertTopKBundleRequest = ::aggregator_v2::UpsertTopKBundleRequest;
using UpsertTopKBundleResponse = ::aggregator_v2::UpsertTopKBundleResponse;

// The second-version aggregator service as its clients see it.
class Aggregator {
 public:
  // This interface has no common base with the first version's, so a pointer to one does not
  // convert to the other. Code that supports both versions has to hold and call them separately.
  virtual ~Aggregator() = default;
  // Named AddToClusterPatterns here but AddClusterPatterns in the first version; the message names
  // differ in the same way, so moving a caller over means changing both.
  virtual Result<AddToClusterPatternsResponse> AddToClusterPatterns(
      const Context& ctx, const AddToClusterPatternsRequest& request) = 0;
  virtual Result<AddToHistogramResponse> AddToHistogram(const Context& ctx,
                                                        const AddToHistogramRequest& request) = 0;
  // The counterpart by name of the first version's AddToTopK, with request and response types of
  // its own.
  virtual Result<AddToTopKRecordsResponse> AddToTopKRecords(
      const Context& ctx, const AddToTopKRecordsRequest& request) = 0;
  virtual Result<PingResponse> Ping(const Context& ctx, const PingRequest& request) = 0;
  // The three upsert calls, for metric, pattern and top-k bundles, exist only in this version.
  // Each has its own request and response type, so one kind of bundle cannot be sent through
  // another's call by mistake.
  virtual Result<UpsertMetricBundleResponse> UpsertMetricBundle(
      const Context& ctx, const UpsertMetricBundleRequest& request) = 0;
  virtual Result<UpsertPatternBundleResponse> UpsertPatternBundle(
      const Context& ctx, const UpsertPatternBundleRequest& request) = 0;
  virtual Result<UpsertTopKBundleResponse> UpsertTopKBundle(
      const Context& ctx, const UpsertTopKBundleRequest& request) = 0;
};

// Answers every call with an empty response and no error.
class NoOpAggClient final : public Aggregator {
 public:
  // As in the first version, the arguments are accepted and ignored, and the client has no fields,
  // so one instance can replace another at any time.
  Result<AddToClusterPatternsResponse> AddToClusterPatterns(
      const Context& ctx, const AddToClusterPatternsRequest& request) override;
  Result<AddToHistogramResponse> AddToHistogram(const Context& ctx,
                                                const AddToHistogramRequest& request) override;
  Result<AddToTopKRecordsResponse> AddToTopKRecords(
      const Context& ctx, const AddToTopKRecordsRequest& request) override;
  Result<PingResponse> Ping(const Context& ctx, const PingRequest& request) override;
  // An upsert reports success although the bundle is dropped, so a caller cannot tell from the
  // result that nothing was stored.
  Result<UpsertMetricBundleResponse> UpsertMetricBundle(
      const Context& ctx, const UpsertMetricBundleRequest& request) override;
  Result<UpsertPatternBundleResponse> UpsertPatternBundle(
      const Context& ctx, const UpsertPatternBundleRequest& request) override;
  Result<UpsertTopKBundleResponse> UpsertTopKBundle(
      const Context& ctx, const UpsertTopKBundleRequest& request) override;
};

}  // namespace fq::rpc::v2
