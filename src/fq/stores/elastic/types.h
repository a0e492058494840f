// What the Elasticsearch client's callers see besides the documents: bulk callbacks, the
// results of searches and administration calls, and the disabled-indexer errors.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fq/base/error.h"
#include "fq/base/value.h"
#include "fq/model/health_records.h"
#include "fq/stores/elastic/documents.h"

namespace fq::stores::elastic {

// Called once per document after its bulk request: with the store's answer for the document
// (error absent) when the store refused it, or with an empty item and the error when the
// document never reached the store or its request failed as a whole.
using FailureCallback = std::function<void(const BulkResponseItem& item, const std::optional<Error>& err)>;
using SuccessCallback = std::function<void()>;

// Compared by identity (Error::Is): the caller falls back to single writes, and flush checks
// read a disabled indexer as flushed.
const Error& ErrMetricBulkIndexerDisabled();
const Error& ErrHealthBulkIndexerDisabled();

struct SearchLogResult {
  std::vector<Log> Logs;
  std::vector<LogMetadata> Metadata;  // position for position
  std::vector<fq::Value> LastSort;
  int64_t Total = 0;
};
struct SearchMetricResult {
  std::vector<Metric> Metrics;
  std::vector<fq::Value> LastSort;
};
struct SearchHealthResult {
  std::vector<model::HealthEntry> Entries;
  std::vector<fq::Value> LastSort;
};

struct IndexCreationParams {
  std::string Name;
  std::string Body;  // empty: the request goes without a body
};

struct StoreStat {
  int64_t Size = 0;              // "size_in_bytes"
  int64_t TotalDataSetSize = 0;  // "total_data_set_size_in_bytes"
  int64_t Reserved = 0;          // "reserved_in_bytes"
};
struct IndexStat {
  std::string UUID;
  struct {
    StoreStat Store;
  } Total;
};
struct IndexStatResponse {
  std::map<std::string, IndexStat> Indices;
};

}  // namespace fq::stores::elastic
