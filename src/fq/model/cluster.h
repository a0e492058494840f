// Log patterns: a pattern with its count and samples, the per-source pattern store with one
// set per time bucket, and the records the aggregator receives and merges by sending host.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fq/codec/record_fwd.h"
#include "fq/model/pipeline_def.h"
#include "fq/model/source_def.h"
#include "fq/model/log.h"
#include "fq/model/log_buffer.h"
#include "fq/model/log_buffer.h"

namespace fq::model {

struct ClusterData {
  uint64_t ID = 0;
  std::string Pattern;
  int64_t Count = 0;
  std::vector<std::string> Tokens;
  std::string FriendlyName;
  std::chrono::system_clock::time_point LastAccessTime{};

  // "%d,%s,%d\n" of ID, Pattern and Count.
  std::string String() const;
};

struct Cluster {
  std::shared_ptr<ClusterData> Data;
  std::shared_ptr<model::LogBuffer> Samples;
  uint64_t PeriodicCounter = 0;
  double SentimentScore = 0;
};

struct AggregatorCluster {
  std::string Pattern;
  std::vector<std::shared_ptr<model::Log>> Samples;
  uint64_t PeriodicCounter = 0;
  uint64_t ID = 0;
  int64_t Count = 0;
  double SentimentScore = 0;
  std::string FriendlyName;
};

struct BucketAggregatorCluster {
  std::vector<std::shared_ptr<AggregatorCluster>> Clusters;
  std::vector<std::shared_ptr<AggregatorCluster>> StreamingDestinationClusters;
  uint64_t TotalPeriodicCounter = 0;
};

struct AggregatorClusterPayload {
  std::string RequestID;
  std::string Host;
  std::string Workflow;
  std::shared_ptr<const SourceDef> Source;
  std::vector<std::shared_ptr<BucketAggregatorCluster>> BucketClusters;
  std::string LogicalGroupName;
  std::shared_ptr<const model::ClusterRule> ClusterRule;
  int64_t ConfigTimestamp = 0;
};

// One received batch: the range [Start, End) its patterns occupy in the bucket's list.
struct AggProportionalClMergeData {
  int64_t Start = 0;
  int64_t End = 0;
  uint64_t PeriodicCounter = 0;
};

struct AggProportionalClMergeByHost {
  uint64_t PeriodicCounter = 0;
  // In descending order of PeriodicCounter; among equals the newer batch first.
  std::vector<std::shared_ptr<AggProportionalClMergeData>> ClusterMetaPerProc;
};

struct Clusters {
  std::vector<std::vector<std::shared_ptr<Cluster>>> Clusters;
  std::vector<std::vector<std::shared_ptr<Cluster>>> StreamingDestinationClusters;
  std::vector<std::shared_ptr<BucketAggregatorCluster>> AggregatorClusters;
  std::vector<std::map<std::string, std::shared_ptr<AggProportionalClMergeByHost>>>
      AggClMergeMetaMap;
  std::vector<std::map<uint64_t, std::shared_ptr<Cluster>>> ClustersByID;
  model::SourceDef SourceDef;
  std::shared_ptr<const ClusterRule> Config;
  std::chrono::system_clock::time_point LastLoadedTime{};
  std::string LogicalSourceGroup;

  // Records one bucket of a payload from `host` at bucket `bucket` and appends its patterns;
  // the bucket lists grow when the bucket is new.
  void MergeFromHost(size_t bucket, const std::string& host, const BucketAggregatorCluster& batch);
};

}  // namespace fq::model
