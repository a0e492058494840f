// Search answers as the store sends them, and the accessors that turn them into results: hit
// documents, sort values for the next page, key-value lists, multi-term rows, sum histories,
// pattern statistics and metric documents rebuilt from aggregations. A part the answer lacks
// gives an empty result.
//
//   auto resp = elastic::DecodeSearchResponse(body);      // fails on a bucket key of no known kind
//   for (const auto& kv : resp->KeyValues()) ...
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fq/base/context.h"
#include "fq/base/error.h"
#include "fq/base/value.h"
#include "fq/codec/node.h"
#include "fq/model/health_records.h"
#include "fq/model/store_records.h"
#include "fq/stores/elastic/documents.h"
#include "fq/stores/elastic/query.h"

namespace fq::runtime {
class Logger;
}

namespace fq::stores::elastic {

struct KeyValue {
  std::string Key;
  double Value = 0;
  bool operator==(const KeyValue&) const = default;
};

struct ResultValue {
  double Value = 0;
};
using BucketMetricResult = ResultValue;
struct DistinctValueResult {
  int64_t Value = 0;
};
struct StatsMetricResult {
  double Count = 0, Min = 0, Max = 0, Avg = 0, Sum = 0;
};
struct PercentilesKeyValue {
  double Key = 0;
  double Value = 0;
};
struct PercentilesResultValue {
  std::vector<PercentilesKeyValue> Values;
};

struct DateBucket {
  int64_t Timestamp = 0;
  int64_t Count = 0;
  std::optional<ResultValue> SumValue, MaxValue, MinValue, AvgValue;
  std::optional<PercentilesResultValue> PercentilesValue;
  std::optional<ResultValue> DistinctValue;
};
struct DateHistogramResult {
  std::vector<DateBucket> DateBuckets;
};

struct GenericHit {
  codec::Node Source;  // the "_source" as sent
};
struct TopHitAggregationResult {
  std::vector<GenericHit> Hits;
};

struct AggregationResult;
using NestedAggregationResult = AggregationResult;
using MultiTermAggregationResult = AggregationResult;

struct Bucket {
  std::string Key;  // a text unchanged, a number as written, a list joined with "|"
  int64_t Count = 0;
  std::shared_ptr<NestedAggregationResult> Nested;
  std::shared_ptr<DateHistogramResult> DateResult;
  std::shared_ptr<TopHitAggregationResult> TopHitResult;
  std::optional<ResultValue> SumValue, MaxValue, MinValue, AvgValue, TypeCountValue;
};
struct AggregationResult {
  std::vector<Bucket> Buckets;
};

struct Total {
  double Value = 0;
};
struct CompositeBucket {
  elastic::Key Key;
  int64_t DocCount = 0;
  std::optional<elastic::Total> Total;
};
struct CompositeAggregationResult {
  std::optional<elastic::Key> AfterKey;
  std::vector<CompositeBucket> Buckets;
};

struct RangeBucket {
  std::optional<BucketMetricResult> SumValue;
};
struct RangeAggregationResult {
  std::optional<RangeBucket> NegativeBucket;
  std::optional<RangeBucket> PositiveBucket;
};

struct Aggregations {
  std::shared_ptr<CompositeAggregationResult> CompositeResult;
  std::shared_ptr<AggregationResult> Result;
  std::shared_ptr<elastic::DateHistogramResult> DateHistogramResult;
  std::optional<elastic::BucketMetricResult> BucketMetricResult;
  std::shared_ptr<elastic::NestedAggregationResult> NestedAggregationResult;
  std::shared_ptr<MultiTermAggregationResult> MultiTermResult;
  std::shared_ptr<TopHitAggregationResult> TopHitResult;
  std::shared_ptr<elastic::RangeAggregationResult> RangeAggregationResult;
  std::optional<elastic::BucketMetricResult> SumValue, MaxValue, MinValue, AvgValue, CountValue;
  std::optional<StatsMetricResult> StatsValue;
  std::optional<DistinctValueResult> DistinctValue;
  std::optional<DistinctValueResult> TypeCountValue;
};

struct Hit {
  Log Source;
  std::vector<fq::Value> Sort;
  std::string LogID;
  std::string Index;
};
struct Hits {
  std::vector<Hit> Hits;
  std::optional<int64_t> Total;
};
struct MetricHit {
  Metric Source;
  std::vector<fq::Value> Sort;
};
struct HealthHit {
  model::HealthEntry Source;
  std::vector<fq::Value> Sort;
};

struct SearchResponse {
  std::shared_ptr<elastic::Aggregations> Aggregations;
  std::shared_ptr<elastic::Hits> Hits;

  int64_t TotalCount() const;
  std::pair<std::vector<Log>, std::vector<LogMetadata>> Logs() const;
  std::vector<fq::Value> LastSort() const;
  std::vector<KeyValue> KeyValues() const;
  std::vector<std::map<std::string, std::string>> MultiTerms(const std::vector<std::string>& names) const;
  std::pair<std::vector<model::SumHistory>, std::optional<Key>> GetCompositeSumHistory() const;
  std::vector<model::SumHistory> GetNestedSumHistory(const std::vector<std::string>& fields) const;
  std::vector<model::SumHistory> GetDateHistogramWithRuntimeMappings() const;
  std::vector<model::PatternStat> GetPatternStats() const;
  std::vector<std::string> GetTopPatterns() const;
  // Positive sum, then negative sum.
  std::pair<double, double> GetRangedSumVal() const;
  double BucketMetric() const;
};

struct SearchMetricResponse {
  std::shared_ptr<elastic::Aggregations> Aggregations;
  std::shared_ptr<std::vector<MetricHit>> Hits;

  std::vector<Metric> Metrics() const;
  std::vector<fq::Value> LastSort() const;
  model::DistinctDimensionResults DistinctDimensionResults() const;
  // Metric documents rebuilt from the aggregations the request asked for.
  std::vector<Metric> AggregationsAsMetric(const Context& ctx, const SearchRequest& request,
                                           runtime::Logger& logger) const;
};

struct SearchHealthResponse {
  std::shared_ptr<std::vector<HealthHit>> Hits;

  std::vector<model::HealthEntry> Health() const;
  std::vector<fq::Value> LastSort() const;
};

// Decoding a whole answer; a bucket key that is neither text, number, null nor list, or a
// member of the wrong kind, fails it.
Result<SearchResponse> DecodeSearchResponse(std::string_view json);
Result<SearchMetricResponse> DecodeSearchMetricResponse(std::string_view json);
Result<SearchHealthResponse> DecodeSearchHealthResponse(std::string_view json);
// A bucket key from its JSON text.
Result<std::string> DecodeBucketKey(const codec::Node& node);
Result<Key> DecodeKey(const codec::Node& node);
// A scalar or list of the answer as a value (integers kept exact).
fq::Value NodeToValue(const codec::Node& node);

}  // namespace fq::stores::elastic
