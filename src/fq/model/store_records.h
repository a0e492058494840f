// What the store clients and repositories write and read: outgoing send figures, pattern and
// metric history rows, and the log and metric queries they translate for their stores.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/duration.h"
#include "fq/base/error.h"
#include "fq/codec/record_fwd.h"
#include "fq/model/records.h"
#include "fq/model/source_tags.h"

namespace fq::model {

// Serves as a map key, so it needs an order: the defaulted comparison goes by LogicalSrc first and
// by DataType when those are equal.
struct OutgoingDataKey {
  std::string LogicalSrc;
  std::string DataType;
  auto operator<=>(const OutgoingDataKey&) const = default;
};

// What one send to a destination cost.
struct StreamStats {
  // The four totals are signed 32-bit and wrap when merged, so a large enough sum can turn
  // negative.
  int32_t NumBytes = 0;
  int32_t NumUncompressedBytes = 0;
  int32_t NumRawBytes = 0;
  int32_t NumLines = 0;
  // The pointer lets the struct refer to its own type. Copying a StreamStats copies the pointers,
  // so both copies then share their entries; Reduce into an empty object gives separate ones. Null
  // entries are allowed and are skipped by Reduce.
  std::map<OutgoingDataKey, std::shared_ptr<StreamStats>> GranularStats;

  // Adds the other's figures (32-bit, wrapping) and its granular entries into this one. The
  // entries are copied, never shared with `other`.
  void Reduce(const StreamStats& other);
};

// One history point. Its JSON keys are "ts", "count" and "sum", so a change to them affects the
// binary form as well.
struct PatternStat {
  int64_t Timestamp = 0;
  double Count = 0;
  double Sum = 0;

  // The binary form is the JSON form.
  std::string MarshalBinary() const;
  // The record keeps its values when the bytes do not decode.
  Result<void> UnmarshalBinary(std::string_view bytes);
};
const codec::Record<PatternStat>& DescribeRecord(const PatternStat*);

// Has the same kind of timestamp and count as PatternStat, but its timestamp goes under the key
// "timestamp", not "ts"; the two JSON forms are not interchangeable.
struct Data {
  int64_t Timestamp = 0;
  double Count = 0;
};
const codec::Record<Data>& DescribeRecord(const Data*);

struct SumHistory {
  std::string Item;
  // The type is qualified because the member has the same name and would otherwise hide it within
  // the struct.
  std::vector<model::Data> Data;
  double Sentiment = 0;
  // Also the input for the hierarchy string, where the attributes are looked up by the JSON keys
  // of the source tags.
  std::map<std::string, std::string> Attributes;

  // Uses only Attributes and the two arguments; Item and Data play no part in the result.
  std::string ToLogicalSourceHierarchyString(std::string_view source_type,
                                             std::string_view source_name) const;
};
const codec::Record<SumHistory>& DescribeRecord(const SumHistory*);

struct ClusterStat {
  std::string Pattern;
  int64_t Count = 0;
  double Proportion = 0;
  double AnomalyScore = 0;
  double Sentiment = 0;
  double Delta = 0;
  double PastProportion = 0;
  int64_t PastCount = 0;
  // The three offset lists are separate vectors, and nothing in the struct keeps their lengths
  // equal. An empty one is registered to be written as null.
  std::vector<double> OffsetDeltas;
  std::vector<double> OffsetProportions;
  std::vector<int64_t> OffsetCounts;
};
const codec::Record<ClusterStat>& DescribeRecord(const ClusterStat*);

// Count is a double here, while ClusterStat counts in 64-bit integers.
struct DistinctDimensionResult {
  std::string Key;
  double Count = 0;
};
const codec::Record<DistinctDimensionResult>& DescribeRecord(const DistinctDimensionResult*);
using DistinctDimensionResults = std::vector<DistinctDimensionResult>;

// Each filter is a list and may be empty. LogQueryToSourceTags takes the front value only, so the
// order of a list matters there.
struct MultiTermsFields {
  std::vector<std::string> Tag;
  std::vector<std::string> Host;
  // Decides which of the source lists below LogQueryToSourceTags reads; "K8s" and "K8sEvent" both
  // select the K8s lists.
  std::vector<std::string> SourceType;
  std::vector<std::string> ConfID;
  std::vector<std::string> SourceName;
  std::vector<std::string> ECSCluster;
  std::vector<std::string> ECSContainerName;
  std::vector<std::string> ECSTaskFamily;
  std::vector<std::string> ECSTaskVersion;
  std::vector<std::string> K8sNamespace;
  std::vector<std::string> K8sPodName;
  std::vector<std::string> K8sControllerKind;
  std::vector<std::string> K8sControllerLogicalName;
  std::vector<std::string> K8sContainerName;
  std::vector<std::string> K8sContainerImage;
  std::vector<std::string> DockerContainerName;
  std::vector<std::string> DockerImageName;
  std::vector<std::string> FileGlobPath;
  std::map<std::string, std::vector<std::string>> CustomLabels;
};

struct AggregationParams {
  std::string Method;
  std::string AggregatedField;
  // Starts at zero, as Limit does, so a default object carries no window length.
  Duration Window{0};
  std::string Sort;
  int64_t Limit = 0;
};

// A name and value pair kept in a list, as in OrFilters, so that one name can occur more than
// once.
struct MetricQueryParams {
  std::string Name;
  std::string Value;
};

using TimePoint = std::chrono::system_clock::time_point;

struct LogQuery {
  std::string OrgID;
  // A default time point is the clock's epoch, not the current time, so a range left unset runs
  // from the epoch to the epoch.
  TimePoint From{};
  TimePoint To{};
  std::string Name;
  std::string LogicalSource;
  std::string StatType;
  DataSetType Type;
  std::string SubType;
  // Optional so that an absent score can be told from a score of 0.
  std::optional<double> Score;
  int64_t Start = 0;
  int64_t Size = 0;
  std::string FQAC;
  std::string Message;
  // The member's name hides the type's, hence the qualified type.
  model::MultiTermsFields MultiTermsFields;
  std::string AlertDefID;
  std::string GroupID;
  std::string EventID;
  std::string App;
  std::string Environment;
  std::string Region;
  std::string Include;
  std::string Exclude;
  bool ConsumeAllPages = false;
  std::vector<std::string> CustomFilterSort;
};

struct MetricQuery {
  std::string QueryName;
  std::string Bucket;
  std::string MetricName;
  TimePoint From{};
  TimePoint To{};
  std::string Tag;
  std::string Host;
  std::string ConfigID;
  std::string SourceName;
  std::string SourceType;
  std::string ParentSourceName;
  std::string ParentSourceType;
  std::string StatType;
  // A map holds one value per key: setting a second value for the same key replaces the first.
  std::map<std::string, std::string> CustomFilters;
  std::map<std::string, std::string> NegativeFilters;
  // A set drops repeated names and iterates in sorted order, so the order in which callers add
  // groupings is lost.
  std::set<std::string> GroupBys;
  std::string AggregateFn;
  Duration AggregateWindow{0};
  bool CreateEmpty = false;
  bool FlattenAggregations = false;
  std::string Selector;
  std::string Sort;
  int64_t Limit = 0;
  std::vector<std::string> Keep;
  bool NoParentSource = false;
};

struct MetricElasticQuery {
  std::string OrgID;
  TimePoint From{};
  TimePoint To{};
  std::string StatType;
  std::string LogicalSource;
  std::string EnvID;
  int64_t Size = 0;
  std::string Target;
  std::string IntegrationName;
  std::string DataType;
  std::string MetricName;
  std::string Reason;
  std::string App;
  std::string Environment;
  std::string Region;
  bool NoParentSource = false;
  std::string ParentSourceName;
  std::string ParentSourceType;
  std::string Sort;
  std::set<std::string> GroupBys;
  model::AggregationParams AggregationParams;
  std::string Selector;
  std::string WildcardField;
  std::string WildcardQuery;
  model::MultiTermsFields MultiTermsFields;
  std::map<std::string, std::string> CustomFilters;
  // Unlike CustomFilters, this list can hold the same name with different values and keeps the
  // order of insertion.
  std::vector<MetricQueryParams> OrFilters;
};

// The tags a finding built from the query is stored with.
CustomSourceTags LogQueryToSourceTags(const LogQuery& query);

}  // namespace fq::model
