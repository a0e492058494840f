// What the health entry store needs of its Elasticsearch client; elastic::DefaultClient
// serves it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fq/base/context.h"
#include "fq/base/error.h"
#include "fq/model/health_records.h"
#include "fq/net/http.h"
#include "fq/stores/elastic/query.h"
#include "fq/stores/elastic/types.h"

namespace fq::stores::health {

// DefaultRepo depends on this interface alone, so another implementation can take the place of the
// real client.
class ElasticClient {
 public:
  virtual ~ElasticClient() = default;
  // A client without a health bulk indexer must return ErrHealthBulkIndexerDisabled itself, not an
  // error with the same text: AreHealthsFlushed compares by identity and reads it as flushed.
  virtual Result<elastic::BulkIndexerStats> BulkHealthStats() = 0;
  virtual Result<void> BulkWriteHealthEntries(const Context& ctx, const std::vector<model::HealthEntry>& entries,
                                              elastic::FailureCallback on_failure,
                                              elastic::SuccessCallback on_success) = 0;
  // The caller reads the returned body and closes it.
  virtual Result<std::shared_ptr<net::Body>> RawSearch(const Context& ctx, const std::string& index,
                                                       const std::string& query) = 0;
  virtual Result<elastic::SearchHealthResult> SearchHealth(const Context& ctx, const std::string& index,
                                                           const elastic::SearchRequest& request) = 0;
  // DefaultRepo::Stop forwards here, which stops the client for everyone sharing it.
  virtual Result<void> Stop() = 0;
  virtual Result<void> WriteHealthEntry(const Context& ctx, const model::HealthEntry& entry) = 0;
};

}  // namespace fq::stores::health
