// What the log store needs of its Elasticsearch client; elastic::DefaultClient serves it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fq/base/context.h"
#include "fq/base/error.h"
#include "fq/model/store_records.h"
#include "fq/net/http.h"
#include "fq/stores/elastic/documents.h"
#include "fq/stores/elastic/query.h"
#include "fq/stores/elastic/response.h"
#include "fq/stores/elastic/types.h"

namespace fq::stores::logrepo {

// The aggregation calls take a body already turned into JSON text, while SearchHealth, SearchLog
// and SearchMetric take the SearchRequest itself. Failures come back in the Result. The repo calls
// GetNestedSumHistory on its one client from several pool workers at once, so an implementation
// must allow overlapping calls.
class ElasticClient {
 public:
  // Virtual so that an implementation can be destroyed through a pointer to this interface.
  virtual ~ElasticClient() = default;
  virtual Result<std::vector<elastic::KeyValue>> Aggregate(const Context& ctx, const std::string& index,
                                                           const std::string& body) = 0;
  virtual Result<model::DistinctDimensionResults> AggregateMetric(const Context& ctx, const std::string& index,
                                                                  const std::string& body) = 0;
  virtual Result<std::vector<std::map<std::string, std::string>>> AggregateMultiTerms(
      const Context& ctx, const std::string& index, const std::vector<std::string>& fields,
      const std::string& body) = 0;
  virtual Result<double> BucketMetric(const Context& ctx, const std::string& index, const std::string& body) = 0;
  virtual Result<elastic::BulkIndexerStats> BulkLogsStats() = 0;
  virtual Result<elastic::BulkIndexerStats> BulkMetricsStats() = 0;
  virtual Result<void> BulkWriteCustomEntries(const Context& ctx, const std::vector<elastic::CustomEntryRef>& entries,
                                              elastic::FailureCallback on_failure,
                                              elastic::SuccessCallback on_success) = 0;
  virtual Result<void> BulkWriteLogEntries(const Context& ctx, const std::vector<elastic::Log>& docs,
                                           elastic::FailureCallback on_failure,
                                           elastic::SuccessCallback on_success) = 0;
  virtual Result<void> BulkWriteMetricEntries(const Context& ctx, const std::vector<elastic::Metric>& docs,
                                              elastic::FailureCallback on_failure,
                                              elastic::SuccessCallback on_success) = 0;
  virtual Result<int64_t> GetCardinality(const Context& ctx, const std::string& index, const std::string& body) = 0;
  // One page of a composite aggregation: its series and the key to send as `After` in the next
  // body. The repo keeps asking until the key is missing or the page has no series, so an
  // implementation that went on returning filled pages with a key would keep it looping.
  virtual Result<std::pair<std::vector<model::SumHistory>, std::optional<elastic::Key>>> GetCompositeSumHistory(
      const Context& ctx, const std::string& index, const std::string& body) = 0;
  virtual Result<std::vector<model::SumHistory>> GetDateHistogramWithRuntimeMappings(
      const Context& ctx, const std::string& index, const std::string& body) = 0;
  virtual Result<elastic::IndexStatResponse> GetIndexStats(const Context& ctx, const std::string& index) = 0;
  // `fields` must be the grouping fields the body was built with; the repo passes the same
  // group_by to both. Partitioned reads call this once for each partition, with a body built for
  // that partition number.
  virtual Result<std::vector<model::SumHistory>> GetNestedSumHistory(const Context& ctx, const std::string& index,
                                                                     const std::vector<std::string>& fields,
                                                                     const std::string& body) = 0;
  // The repo returns this list as it comes, so its order and content are settled here.
  virtual Result<std::vector<model::PatternStat>> GetPatternStats(const Context& ctx, const std::string& index,
                                                                  const std::string& body) = 0;
  // The repo passes the pair through unchanged, so the order of its two numbers is part of this
  // contract.
  virtual Result<std::pair<double, double>> GetRangedSumVal(const Context& ctx, const std::string& index,
                                                            const std::string& body) = 0;
  // The limit on the number of patterns is already inside `body`: the repo writes it there, as
  // 1000 when its caller asks for fewer than one.
  virtual Result<std::vector<std::string>> GetTopPatterns(const Context& ctx, const std::string& index,
                                                          const std::string& body) = 0;
  // The answer's body, whatever its status; the caller closes it.
  virtual Result<std::shared_ptr<net::Body>> RawSearch(const Context& ctx, const std::string& index,
                                                       const std::string& query) = 0;
  virtual Result<elastic::SearchHealthResult> SearchHealth(const Context& ctx, const std::string& index,
                                                           const elastic::SearchRequest& request) = 0;
  virtual Result<elastic::SearchLogResult> SearchLog(const Context& ctx, const std::string& index,
                                                     const elastic::SearchRequest& request) = 0;
  virtual Result<elastic::SearchMetricResult> SearchMetric(const Context& ctx, const std::string& index,
                                                           const elastic::SearchRequest& request) = 0;
  virtual Result<void> Stop() = 0;
  virtual Result<void> UpdateLog(const Context& ctx, const elastic::LogMetadata& meta,
                                 const elastic::LogUpdate& update) = 0;
  virtual Result<void> WriteLog(const Context& ctx, const elastic::Log& doc) = 0;
  virtual Result<void> WriteMetric(const Context& ctx, const elastic::Metric& doc) = 0;
};

}  // namespace fq::stores::logrepo
