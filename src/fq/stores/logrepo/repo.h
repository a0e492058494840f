// The log store: the agent's layer over one Elasticsearch client. Writers queue documents on the
// client's bulk indexers and wait for every confirmation with Send; the read side turns log,
// metric and health queries into search bodies and shapes the answers (documents, term
// aggregations, sum histories, pattern and cluster statistics).
//
//   auto repo = logrepo::NewRepo("fq-pusher", client);
//   auto err = logrepo::Send<elastic::Log>(ctx, docs, 60s,
//       [&](auto& c, auto& d, auto f, auto s) { return repo->WriteLogs(c, d, f, s); });
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fq/base/clock.h"
#include "fq/base/context.h"
#include "fq/base/error.h"
#include "fq/model/cluster.h"
#include "fq/model/store_records.h"
#include "fq/stores/logrepo/client.h"

namespace fq::runtime {
class Logger;
}

namespace fq::stores::logrepo {

inline constexpr std::string_view kStoreName = "fq-pusher";
// The query instruments in StoreRegistry().
inline constexpr std::string_view kQueryDurationHistogram = "elastic_query_duration_ms";
inline constexpr std::string_view kQueryStatusCounter = "elastic_query_status_counter";

// A bulk write of documents of type T: queues them and returns; the outcomes come through the
// callbacks.
template <class T>
using RepoWriterFn = std::function<Result<void>(const Context&, const std::vector<T>&, elastic::FailureCallback,
                                                elastic::SuccessCallback)>;

namespace internal {
// How a wait for the confirmations of one bulk write ended.
struct SendOutcome {
  enum class End { kSettled, kTimedOut, kCallerDone };
  End end = End::kSettled;
  int32_t successes = 0;
  size_t total = 0;
  size_t failed = 0;  // refusals recorded so far
  // Settled: nothing when every item was accepted, else one error listing each refusal.
  Result<void> refusals;
};

// What one Send call shares with its callbacks; it outlives a call that gave up waiting.
class SendState {
 public:
  explicit SendState(size_t n);
  elastic::FailureCallback OnFailure();
  elastic::SuccessCallback OnSuccess();
  // Waits until every item settled or `timeout` (from now) or the caller's context ended.
  Result<void> Wait(const Context& ctx, Duration timeout);
  // The same wait, telling its own time-out from the end of the caller's context.
  SendOutcome Await(const Context& ctx, Duration timeout);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};
}  // namespace internal

// Queues the items with `write` and waits until every one is confirmed: nothing when all were
// accepted, else one error listing each refusal; "failed to write items, err: %v" when they
// could not be queued; the time-out error when the confirmations did not all come in time.
template <class T>
Result<void> Send(const Context& ctx, const std::vector<T>& items, Duration timeout, const RepoWriterFn<T>& write) {
  internal::SendState state(items.size());
  if (auto queued = write(ctx, items, state.OnFailure(), state.OnSuccess()); !queued) {
    return Errorf("failed to write items, err: %v", queued.error());
  }
  return state.Wait(ctx, timeout);
}

// Records one query: the status counter and the latency in whole milliseconds since `start`
// on the context's clock.
void recordLatency(const Context& ctx, std::string_view type, std::string_view org_id, std::string_view status,
                   MonoTime start);

// A metric document from a data point and its attributes (nullptr reads as none).
elastic::Metric GenerateMetric(std::string_view org_id, std::string_view metric_name, int64_t time_ns,
                               std::string_view tag, std::string_view host, std::string_view conf_id,
                               std::string_view source_name, double value,
                               const std::map<std::string, std::string>* attributes);

// Zero points in steps of `step` from `start` before the first point and after the last, up to
// `end` (all Unix milliseconds). A non-positive step is refused.
Result<std::vector<model::Data>> fillGaps(const std::vector<model::Data>& points, int64_t start, int64_t end,
                                          int64_t step);

// A result that may be partial: what was gathered, and the error that cut it short.
template <class T>
struct Partial {
  T value;
  std::optional<Error> err;
};

// ---- answers of the caller-given aggregation queries ----

struct SourceAfterKey {
  std::string OrgID, SrcType, Host, Tag, MetricName, K8sContainerImageName;
};
struct DestAfterKey {
  std::string OrgID, Host, Tag, MetricName, Target;
};
template <class K>
struct AggBucket {
  std::optional<K> Key;
  double DocCount = 0;
  double Sum = 0;
};
template <class K>
struct AggGrouping {
  std::optional<K> AfterKey;
  std::vector<AggBucket<K>> Buckets;
};
template <class K>
struct AggResponse {
  std::optional<AggGrouping<K>> Groupings;  // "aggregations"."grouping"
  bool HasAggregations = false;
};
using AggSourceResponse = AggResponse<SourceAfterKey>;
using AggDestResponse = AggResponse<DestAfterKey>;

// Fills the `%s` places of a next-page body format with `values`, each written as a JSON string.
// Any other verb, or a number of places other than the values', is refused.
Result<std::string> FormatNextPage(std::string_view format, const std::vector<std::string>& values);

// An offset's series by item.
using OffsetMap = std::map<Duration, std::map<std::string, model::SumHistory>>;

struct RepoOptions {
  std::shared_ptr<runtime::Logger> logger;  // the default logger when null
};

class DefaultRepo {
 public:
  DefaultRepo(std::string name, std::shared_ptr<ElasticClient> client, RepoOptions options = {});

  const std::string& Name() const { return name_; }
  Result<void> Stop();

  // ---- writes ----
  Result<void> WriteLogs(const Context& ctx, const std::vector<elastic::Log>& docs, elastic::FailureCallback on_failure,
                         elastic::SuccessCallback on_success);
  Result<void> WriteCustomEntries(const Context& ctx, const std::vector<elastic::CustomEntryRef>& entries,
                                  elastic::FailureCallback on_failure, elastic::SuccessCallback on_success);
  // Without a metric bulk indexer the documents are written one by one, each reported through
  // the callbacks.
  Result<void> WriteMetrics(const Context& ctx, const std::vector<elastic::Metric>& docs,
                            elastic::FailureCallback on_failure, elastic::SuccessCallback on_success);
  Result<void> WriteLogsSync(const Context& ctx, const std::vector<elastic::Log>& docs);
  Result<void> WriteMetricsSync(const Context& ctx, const std::vector<elastic::Metric>& docs);
  // The lists must be of equal length.
  Result<void> UpdateLogsSync(const Context& ctx, const std::vector<elastic::LogUpdate>& updates,
                              const std::vector<elastic::LogMetadata>& metas);
  // Every added document settled (accepted or refused).
  Result<bool> AreLogsFlushed(const Context& ctx);
  Result<bool> AreMetricsFlushed(const Context& ctx);

  // ---- document searches and term aggregations ----
  Result<std::pair<std::vector<elastic::Log>, int64_t>> GetWithTotalCount(const Context& ctx,
                                                                          const model::LogQuery& query,
                                                                          const std::string& index);
  Result<std::vector<elastic::Log>> Get(const Context& ctx, const model::LogQuery& query, const std::string& index);
  Result<std::pair<std::vector<elastic::Log>, std::vector<elastic::LogMetadata>>> GetWithLogMetadata(
      const Context& ctx, const model::LogQuery& query, const std::string& index);
  Result<std::vector<elastic::Log>> GetWithTimestampEndRange(const Context& ctx, const model::LogQuery& query,
                                                             const std::string& index);
  Result<std::vector<elastic::Metric>> GetMetric(const Context& ctx, const model::MetricElasticQuery& query,
                                                 const std::string& index,
                                                 const std::vector<elastic::SearchOption>& options = {});
  Result<std::vector<model::HealthEntry>> GetHealthRecords(const Context& ctx, const model::HealthQuery& query,
                                                           const std::string& index);
  Result<std::vector<std::string>> GetTermAggregation(const Context& ctx, const model::LogQuery& query,
                                                      const std::string& index, const std::string& field);
  Result<std::vector<std::map<std::string, std::string>>> GetMultiTermAggregation(
      const Context& ctx, const model::LogQuery& query, const std::string& index,
      const std::vector<std::string>& fields);
  Result<model::DistinctDimensionResults> GetDimensionTermAggregation(
      const Context& ctx, const model::MetricElasticQuery& query, const std::string& index, const std::string& field,
      uint8_t mode, const std::vector<elastic::SearchOption>& options = {});
  Result<std::vector<model::SumHistory>> GetDateHistogramWithRuntimeMappings(
      const Context& ctx, const std::string& index, const std::string& interval, const model::LogQuery& query,
      const std::vector<std::string>& group_by, const std::string& runtime_field, bool skip_empty);
  Result<int64_t> GetCardinality(const Context& ctx, const model::LogQuery& query, const std::string& index,
                                 const std::string& field);
  Result<std::shared_ptr<net::Body>> RawSearch(const Context& ctx, const std::string& index, const std::string& body);

  // ---- caller-given aggregation queries, index statistics, findings ----
  // The first answer, then each later one with aggregations; a later failure keeps the pages
  // read so far.
  Partial<std::vector<AggSourceResponse>> GetAggregatedSourceInfo(const Context& ctx, const std::string& first_body,
                                                                  const std::string& index,
                                                                  const std::string& next_format);
  Partial<std::vector<AggDestResponse>> GetAggregatedDestInfo(const Context& ctx, const std::string& first_body,
                                                              const std::string& index,
                                                              const std::string& next_format);
  Result<std::map<std::string, double>> GetMissingAutoLines(const Context& ctx, const std::string& body,
                                                            const std::string& index);
  Result<elastic::IndexStatResponse> GetIndexStats(const Context& ctx, const std::string& index);
  static elastic::Log CreateFindingEntry(const model::LogQuery& query, const std::string& name,
                                         const std::string& alert_def_id, const std::string& alert_def_name,
                                         const std::string& title, const std::string& message,
                                         const std::string& merge_level, model::DataSetSubType sub_type);
  static elastic::LogUpdate GetFindingUpdate(model::TimePoint at, std::optional<double> score);

  // ---- sum histories ----
  Result<std::vector<model::SumHistory>> GetNestedSumHistory(const Context& ctx, const std::string& index,
                                                             const std::string& interval, const model::LogQuery& query,
                                                             bool skip_empty, const std::vector<std::string>& group_by,
                                                             const std::vector<int64_t>& sizes,
                                                             const std::string& distinct_field);
  Result<std::vector<model::SumHistory>> GetPartitionedNestedSumHistory(
      const Context& ctx, const std::string& index, const std::string& interval, const model::LogQuery& query,
      int64_t partition, const std::vector<std::string>& group_by, const std::vector<int64_t>& sizes,
      const std::string& distinct_field, int64_t num_partitions);
  Partial<std::vector<model::SumHistory>> GetPartitionedNestedSumHistoryParallel(
      const Context& ctx, const model::LogQuery& query, const std::string& index, const std::string& distinct_field,
      int64_t num_partitions, const std::vector<std::string>& group_by, const std::vector<int64_t>& sizes,
      const std::string& interval);
  Result<std::vector<model::SumHistory>> GetCompositeSumHistory(const Context& ctx, const std::string& index,
                                                                const std::string& window,
                                                                const model::LogQuery& query,
                                                                const std::vector<std::string>& group_by);
  Result<std::pair<double, double>> GetRangedSumVal(const Context& ctx, const std::string& index,
                                                    const model::LogQuery& query);
  Partial<OffsetMap> getSumHistoryOffsetMap(const Context& ctx, const std::string& index, const model::LogQuery* query,
                                            const std::vector<Duration>& offsets, const std::string& window,
                                            bool partitioned);
  Result<std::vector<model::SumHistory>> getOffsetSumHistories(const Context& ctx, const std::string& index,
                                                               const std::string& window, Duration offset,
                                                               bool partitioned, model::LogQuery query,
                                                               const std::vector<std::string>& group_by);

  // ---- pattern and cluster statistics ----
  Result<std::vector<model::PatternStat>> GetPatternStats(const Context& ctx, const std::string& index,
                                                          const model::LogQuery& query, const std::string& interval);
  Result<std::vector<std::string>> GetTopPatterns(const Context& ctx, const std::string& index,
                                                  const model::LogQuery& query, int64_t count);
  Result<std::vector<model::ClusterStat>> GetClusterStats(const Context& ctx, const std::string& index,
                                                          const model::LogQuery& query,
                                                          const std::vector<Duration>& offsets,
                                                          const std::string& window, bool partitioned);
  static std::vector<model::ClusterStat> GetContextStats(const Context& ctx, const std::vector<elastic::Log>& docs);

 private:
  template <class K>
  Partial<std::vector<AggResponse<K>>> AggregatedInfo(const Context& ctx, const std::string& first_body,
                                                      const std::string& index, const std::string& next_format,
                                                      const char* op);
  Result<std::vector<model::SumHistory>> getCompositeSumHistory(const Context& ctx, const std::string& index,
                                                                elastic::SearchRequest body);

  std::string name_;
  std::shared_ptr<ElasticClient> cl_;
  std::shared_ptr<runtime::Logger> logger_;
};

std::shared_ptr<DefaultRepo> NewRepo(std::string name, std::shared_ptr<ElasticClient> client,
                                     RepoOptions options = {});

// ---- what the pattern statistics compute, exposed for their tests ----

// x * 100 rounded towards positive infinity, divided by 100.
double RoundUp2(double x);
// The fraction in percent, rounded up to two decimals; 0 when `total` is 0.
double Share(double part, double total);
// The mean "anomaly1" score of the values (0 for fewer than 12).
Result<double> calculatePatternAnomalyScore(const std::vector<double>& values);
// Per past window: the change in percent of each pattern against it.
std::vector<std::map<std::string, double>> calculateDelta(const std::map<std::string, double>& current,
                                                          const std::vector<std::map<std::string, double>>& past);
inline constexpr double kAbsentFromPast = 3.4028234663852886e38;

}  // namespace fq::stores::logrepo
