// The bodies of searches: SearchRequest with its clause and aggregation records, the builders
// for log, metric and health queries, and the options that change a request in place. The
// builders only build records; nothing here talks to the store.
//
//   auto req = elastic::NewSearchRequest(query, {elastic::WithTimestampEndRange()});
//   auto body = req.Reader();          // compact JSON, or "failed to marshal search request: %v"
//   logger.Trace("query: %s", req.String());
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fq/base/error.h"
#include "fq/base/value.h"
#include "fq/model/alert.h"
#include "fq/model/store_records.h"

namespace fq::codec {
class JsonWriter;
}

namespace fq::stores::elastic {

// Unix milliseconds of an instant, the sub-millisecond part dropped; the unset instant gives
// the store's zero time, -62135596800000.
int64_t UnixMillis(model::TimePoint t);
inline constexpr int64_t kZeroTimeMillis = -62135596800000;

// ---- query clauses ----

struct Order {
  std::string Order;
};
using Term = std::map<std::string, std::string>;
using TermsFilter = std::map<std::string, std::vector<std::string>>;
using Prefix = std::map<std::string, std::string>;
struct WildcardObject {
  std::string Value;
};
using Wildcard = std::map<std::string, WildcardObject>;

struct TimestampRange {
  int64_t GTE = 0;  // left out when exactly 0
  int64_t LT = 0;
  std::string Format;
};
struct FloatRange {
  std::optional<double> LT, LTE, GT, GTE;  // a present 0 is written
};
struct Range {
  std::shared_ptr<TimestampRange> Timestamp;
  std::shared_ptr<TimestampRange> TimestampEnd;
  std::shared_ptr<FloatRange> ScoreRange;
  std::shared_ptr<FloatRange> ErrorCount;
};

struct Bool;
struct Filter {
  elastic::Term Term;
  TermsFilter Terms;
  std::shared_ptr<elastic::Range> Range;
  std::shared_ptr<elastic::Prefix> Prefix;
  std::shared_ptr<elastic::Wildcard> Wildcard;
};
struct Must {
  elastic::Term Match;
  std::shared_ptr<elastic::Bool> Bool;
  elastic::Term Exists;
};
using MustNot = Must;
struct Should {
  elastic::Term Match;
  std::shared_ptr<elastic::Bool> Bool;
};
struct Bool {
  std::vector<elastic::Filter> Filter;
  std::vector<elastic::Must> Must;
  std::vector<elastic::MustNot> MustNot;
  std::vector<elastic::Should> Should;
};
struct Query {
  std::shared_ptr<elastic::Bool> Bool;
};

struct Script {
  std::string Source;
};
struct Mapping {
  std::string Type;
  elastic::Script Script;
};

// ---- aggregations ----

// The composite key of a composite aggregation: the after-key of an answer, sent back as
// "after" for the next page.
struct Key {
  std::optional<std::string> K8SNamespace, K8SPodName, K8SControllerKind,
      K8SControllerLogicalName, K8sContainerName, K8sContainerImage, ECSCluster, ECSContainerName,
      ECSTaskFamily, ECSTaskVersion, DockerContainerName, Tag, Host, SourceType, SourceName,
      LogicalSource, Name;
  std::optional<double> Score;
  int64_t Date = 0;
  bool operator==(const Key&) const = default;
};

struct Field {
  std::string Field;
};
struct Include {
  std::optional<int64_t> Partition;
  std::optional<int64_t> NumPartitions;
};
struct SumAggOrder {
  std::string Order;  // "sum_value"
};
struct Terms {
  std::string Field;
  int64_t Size = 0;
  std::shared_ptr<elastic::Include> Include;
  std::string Exclude;
  std::optional<std::string> Missing;
  std::shared_ptr<SumAggOrder> Order;
};
struct MultiTerms {
  std::vector<std::shared_ptr<elastic::Terms>> Terms;
  int64_t Size = 0;
};
struct SourceTerm {
  elastic::Terms Terms;  // always written
};
struct ExtendedDateBounds {
  int64_t Min = 0;
  int64_t Max = 0;
};
struct DateHistogram {
  std::string Field;
  std::string FixedInterval;
  std::optional<int64_t> MinDocCount;
  std::shared_ptr<ExtendedDateBounds> ExtendedBounds;
};
struct Date {
  std::shared_ptr<elastic::DateHistogram> DateHistogram;
};
// One composite source: exactly one member is present.
struct Sources {
  std::shared_ptr<SourceTerm> K8SNamespace, K8SPodName, K8SControllerKind, K8SControllerLogicalName,
      K8sContainerName, K8sContainerImage, ECSCluster, ECSContainerName, ECSTaskFamily,
      ECSTaskVersion, DockerContainerName, Tag, Host, SourceType, SourceName, LogicalSource, Name,
      Score;
  std::shared_ptr<elastic::Date> Date;
};
struct Composite {
  std::shared_ptr<Key> After;
  int64_t Size = 0;
  std::vector<elastic::Sources> Sources;
};
struct BucketAgg {
  std::string BucketPath;
  std::string GapPolicy;
};
struct TopHits {
  std::map<std::string, elastic::Order> Sort;
  int64_t From = 0;
  int64_t Size = 0;
};
struct TopMetrics {
  elastic::Field Metrics;
  std::map<std::string, std::string> Sort;
  int64_t Size = 0;
};
struct Ranges {
  std::optional<std::string> Key;
  std::optional<double> From;
  std::optional<double> To;
};
struct AggRange {
  std::string Field;
  bool Keyed = false;
  std::vector<elastic::Ranges> Ranges;
};
struct PercentilesField {
  std::string Field;
  std::string Keyed;
  std::vector<int64_t> Percents;
};
struct SubSort {
  std::shared_ptr<Order> SumValue, MaxValue, MinValue, AvgValue;
};
struct BucketSort {
  std::vector<SubSort> Sort;
  int64_t Size = 0;
};
struct AggregationSort {
  std::shared_ptr<elastic::BucketSort> BucketSort;
};

struct Aggs;
struct ResultAgg {
  std::shared_ptr<elastic::Terms> Terms;
  std::shared_ptr<elastic::Aggs> Aggs;
};
struct CompositeResult {
  std::shared_ptr<elastic::Composite> Composite;
  std::shared_ptr<elastic::Aggs> Aggs;
};
struct DateResult {
  std::shared_ptr<elastic::DateHistogram> DateHistogram;
  std::shared_ptr<elastic::Aggs> Aggs;
};
struct BucketResult {
  std::shared_ptr<BucketAgg> AvgBucket;
};
struct MultiTermResult {
  std::shared_ptr<elastic::MultiTerms> MultiTerms;
  std::shared_ptr<elastic::Aggs> Aggs;
};
struct TopHitResult {
  std::shared_ptr<elastic::TopHits> TopHits;
};
struct TopMetricsResult {
  std::shared_ptr<elastic::TopMetrics> TopMetrics;
};
struct RangeResult {
  std::shared_ptr<elastic::AggRange> AggRange;
  std::shared_ptr<elastic::Aggs> Aggs;
};
struct PercentilesValue {
  std::shared_ptr<PercentilesField> Percentiles;
};
// A metric aggregation on one field ("sum", "max", "min", "avg", "value_count", "stats",
// "cardinality"): the kind is the member's place in Aggs.
struct FieldAgg {
  std::shared_ptr<elastic::Field> Field;
};

// One named aggregation per member; the member's JSON key is the aggregation's name in the
// request and in the answer.
struct Aggs {
  std::shared_ptr<ResultAgg> Result;
  std::shared_ptr<elastic::CompositeResult> CompositeResult;
  std::shared_ptr<elastic::DateResult> DateResult;
  std::shared_ptr<elastic::BucketResult> BucketResult;
  std::shared_ptr<ResultAgg> NestedResult;
  std::shared_ptr<elastic::MultiTermResult> MultiTermResult;
  std::shared_ptr<elastic::TopHitResult> TopHitResult;
  std::shared_ptr<elastic::TopMetricsResult> TopMetricsResult;
  std::shared_ptr<elastic::RangeResult> RangeResult;
  std::shared_ptr<FieldAgg> SumValue;          // "sum"
  std::shared_ptr<FieldAgg> MaxValue;          // "max"
  std::shared_ptr<FieldAgg> MinValue;          // "min"
  std::shared_ptr<FieldAgg> AvgValue;          // "avg"
  std::shared_ptr<FieldAgg> CountValue;        // "value_count"
  std::shared_ptr<FieldAgg> StatsValue;        // "stats"
  std::shared_ptr<elastic::PercentilesValue> PercentilesValue;
  std::shared_ptr<FieldAgg> TypeCountValue;    // "cardinality"
  std::shared_ptr<AggregationSort> Sort;
  std::shared_ptr<FieldAgg> DistinctValue;     // "cardinality"
};

// ---- the request ----

struct SearchRequest {
  int64_t From = 0;
  int64_t Size = 0;
  std::shared_ptr<std::map<std::string, Mapping>> RuntimeMappings;
  std::shared_ptr<elastic::Query> Query;
  std::shared_ptr<elastic::Aggs> Aggs;
  std::map<std::string, Order> Sort;
  std::vector<fq::Value> SearchAfter;
  bool TrackTotalHits = false;
  // Set by an option that refused its input; serialising the request then fails with it.
  std::optional<Error> Refused;

  // The compact JSON text, or "failed to marshal search request: %v".
  Result<std::string> Reader() const;
  // Indented with one tab per level, or the same error.
  Result<std::string> PrettyReader() const;
  // The indented text, or "<failed to marshal search request: %v>".
  std::string PrettyString() const;
  // The compact text, or "<failed converting SearchRequest to Reader: %v>".
  std::string String() const;
  // The request's boolean clauses (made on first use).
  elastic::Bool& BoolClauses();
};

void WriteKey(codec::JsonWriter& w, const Key& key);

using SearchOption = std::function<void(SearchRequest&)>;

SearchRequest NewSearchRequest(const model::LogQuery& query, const std::vector<SearchOption>& options = {});
SearchRequest NewMetricSearchRequest(const model::MetricElasticQuery& query,
                                     const std::vector<SearchOption>& options = {});
SearchRequest NewHealthSearchRequest(const model::HealthQuery& query,
                                     const std::vector<SearchOption>& options = {});

// Filter key -> comma-separated values: each value excluded by a "must_not" match (an empty
// one also demands that the field exists). Replaces the must-not list unless the map is empty.
SearchOption WithNegativeFilters(const std::map<std::string, std::string>& filters);
// The time window applies to "timestamp_end" instead of "timestamp".
SearchOption WithTimestampEndRange();
// The term filters on the named fields move to the front, keeping their order.
SearchOption WithCustomFilterOrder(const std::vector<std::string>& fields);
// One runtime field per entry whose value joins the listed fields with ","; documents lacking
// one of them have none. Field names are limited to letters, digits and "_.@-"; another name
// makes the request refuse to serialise.
SearchOption WithRuntimeFieldConcat(const std::map<std::string, std::vector<std::string>>& fields,
                                    const std::string& type);
// "track_total_hits": true.
SearchOption WithTrackTotalHits();
// Terms on `field` under "result" (size 1000 when not positive); with `keep` an existing
// "date_result" set moves under it.
SearchOption WithTermAgg(const std::string& field, int64_t size, bool keep);
SearchOption WithMultiTermsAgg(const std::vector<std::string>& fields);
// Terms on `field` ranked by their summed "value", largest first.
SearchOption WithTermAndSumAgg(const std::string& field, int64_t size);
// Sorts hits by "value" ("desc" when `order` is empty).
SearchOption WithValueSort(const std::string& order);
SearchOption WithCardinalityAgg(const std::string& field);
SearchOption WithCompositeSumHistory(const std::vector<std::string>& group_by,
                                     const std::string& interval, const std::optional<Key>& after);
SearchOption WithNestedSumHistory(const std::vector<std::string>& group_by,
                                  const std::vector<int64_t>& sizes, model::TimePoint start,
                                  model::TimePoint end, const std::string& interval,
                                  const std::string& distinct_field, int64_t partition,
                                  int64_t num_partitions, bool only_non_empty);
SearchOption WithSumHistogram(model::TimePoint start, model::TimePoint end,
                              const std::string& interval, bool only_non_empty);
SearchOption WithScoreRangeSumVal();

// Group-by and dimension names to document fields (names not in it stand for themselves).
const std::string& DimensionField(const std::string& name);
const std::string& NestedField(const std::string& name);

}  // namespace fq::stores::elastic
