// The aggregator service contracts of both versions, with the request and response messages
// their clients exchange.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fq/base/context.h"
#include "fq/base/error.h"

namespace fq::rpc::v1 {
struct AddClusterPatternsRequest {};
struct AddClusterPatternsResponse {};
struct AddPipelineDefRequest {};
struct AddPipelineDefResponse {};
struct AddToDistinctCountRequest {};
struct AddToDistinctCountResponse {};
struct StatsHistogramInfo {
  std::string Key;
  std::vector<std::string> DimVal;
};
struct AddToHistogramRequest {
  std::string Host;
  std::string StatNamePrefix;
  int32_t LayerIndex = 0;
  std::map<std::string, float> LowerStats;
  std::optional<StatsHistogramInfo> StatsHistInfo;
};
struct AddToHistogramResponse {
  int32_t Status = 0;
};
struct AddToTopKRequest {};
struct AddToTopKResponse {};
struct GetAlertsRequest {};
struct GetAlertsResponse {};
struct PingRequest {};
struct PingResponse {};
struct RemovePipelineDefRequest {};
struct RemovePipelineDefResponse {};
struct SynchronizePipelineDefsRequest {};
struct SynchronizePipelineDefsResponse {};

// The first-version aggregator service as its clients see it.
class Aggregator {
 public:
  virtual ~Aggregator() = default;
  virtual Result<AddClusterPatternsResponse> AddClusterPatterns(
      const Context& ctx, const AddClusterPatternsRequest& request) = 0;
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
  virtual Result<PingResponse> Ping(const Context& ctx, const PingRequest& request) = 0;
  virtual Result<RemovePipelineDefResponse> RemovePipelineDef(
      const Context& ctx, const RemovePipelineDefRequest& request) = 0;
  virtual Result<SynchronizePipelineDefsResponse> SynchronizePipelineDefs(
      const Context& ctx, const SynchronizePipelineDefsRequest& request) = 0;
};

// Answers every call with an empty response and no error.
class NoOpAggClient final : public Aggregator {
 public:
  Result<AddClusterPatternsResponse> AddClusterPatterns(const Context&,
                                                        const AddClusterPatternsRequest&) override {
    return AddClusterPatternsResponse{};
  }
  Result<AddPipelineDefResponse> AddPipelineDef(const Context&,
                                                const AddPipelineDefRequest&) override {
    return AddPipelineDefResponse{};
  }
  Result<AddToDistinctCountResponse> AddToDistinctCount(const Context&,
                                                        const AddToDistinctCountRequest&) override {
    return AddToDistinctCountResponse{};
  }
  Result<AddToHistogramResponse> AddToHistogram(const Context&,
                                                const AddToHistogramRequest&) override {
    return AddToHistogramResponse{};
  }
  Result<AddToTopKResponse> AddToTopK(const Context&, const AddToTopKRequest&) override {
    return AddToTopKResponse{};
  }
  Result<GetAlertsResponse> GetAlerts(const Context&, const GetAlertsRequest&) override {
    return GetAlertsResponse{};
  }
  Result<PingResponse> Ping(const Context&, const PingRequest&) override { return PingResponse{}; }
  Result<RemovePipelineDefResponse> RemovePipelineDef(const Context&,
                                                      const RemovePipelineDefRequest&) override {
    return RemovePipelineDefResponse{};
  }
  Result<SynchronizePipelineDefsResponse> SynchronizePipelineDefs(
      const Context&, const SynchronizePipelineDefsRequest&) override {
    return SynchronizePipelineDefsResponse{};
  }
};

}  // namespace fq::rpc::v1

namespace fq::rpc::v2 {
struct AddToClusterPatternsRequest {};
struct AddToClusterPatternsResponse {};
struct AddToHistogramRequest {
  std::string Host;
  std::string ReporterName;
  std::string GroupName;
  std::string StatNamePrefix;
  int32_t LayerIndex = 0;
  std::map<std::string, float> LowerStats;
};
struct AddToHistogramResponse {
  int32_t Status = 0;
};
struct AddToTopKRecordsRequest {};
struct AddToTopKRecordsResponse {};
struct PingRequest {};
struct PingResponse {};
struct UpsertMetricBundleRequest {};
struct UpsertMetricBundleResponse {};
struct UpsertPatternBundleRequest {};
struct UpsertPatternBundleResponse {};
struct UpsertTopKBundleRequest {};
struct UpsertTopKBundleResponse {};

// The second-version aggregator service as its clients see it.
class Aggregator {
 public:
  virtual ~Aggregator() = default;
  virtual Result<AddToClusterPatternsResponse> AddToClusterPatterns(
      const Context& ctx, const AddToClusterPatternsRequest& request) = 0;
  virtual Result<AddToHistogramResponse> AddToHistogram(const Context& ctx,
                                                        const AddToHistogramRequest& request) = 0;
  virtual Result<AddToTopKRecordsResponse> AddToTopKRecords(
      const Context& ctx, const AddToTopKRecordsRequest& request) = 0;
  virtual Result<PingResponse> Ping(const Context& ctx, const PingRequest& request) = 0;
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
  Result<AddToClusterPatternsResponse> AddToClusterPatterns(
      const Context&, const AddToClusterPatternsRequest&) override {
    return AddToClusterPatternsResponse{};
  }
  Result<AddToHistogramResponse> AddToHistogram(const Context&,
                                                const AddToHistogramRequest&) override {
    return AddToHistogramResponse{};
  }
  Result<AddToTopKRecordsResponse> AddToTopKRecords(const Context&,
                                                    const AddToTopKRecordsRequest&) override {
    return AddToTopKRecordsResponse{};
  }
  Result<PingResponse> Ping(const Context&, const PingRequest&) override { return PingResponse{}; }
  Result<UpsertMetricBundleResponse> UpsertMetricBundle(const Context&,
                                                        const UpsertMetricBundleRequest&) override {
    return UpsertMetricBundleResponse{};
  }
  Result<UpsertPatternBundleResponse> UpsertPatternBundle(
      const Context&, const UpsertPatternBundleRequest&) override {
    return UpsertPatternBundleResponse{};
  }
  Result<UpsertTopKBundleResponse> UpsertTopKBundle(const Context&,
                                                    const UpsertTopKBundleRequest&) override {
    return UpsertTopKBundleResponse{};
  }
};

}  // namespace fq::rpc::v2
