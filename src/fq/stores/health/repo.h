// The health entry store: agents' component health rows in Elasticsearch, written in bulk
// (with a callback per row) or one at a time, and read back plainly or as the latest three rows
// of every health entry name of one host.
//
//   auto repo = health::NewRepo("fq-pusher", client);
//   repo->BulkWriteHealthEntries(ctx, rows, on_failure, on_success);
//   auto latest = repo->GetByHost(ctx, query, "fq-agent-health", false);
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fq/base/context.h"
#include "fq/base/error.h"
#include "fq/model/alert.h"
#include "fq/model/health_records.h"
#include "fq/stores/health/client.h"

namespace fq::stores::health {

// The terms size of the aggregated searches: 10,000 for none, at most 65,536.
int64_t getQuerySize(int64_t size);

// The latest rows of every health entry name, by name.
using RowsByName = std::map<std::string, std::vector<model::HealthEntry>>;

class DefaultRepo {
 public:
  DefaultRepo(std::string name, std::shared_ptr<ElasticClient> client);

  const std::string& Name() const { return name_; }
  Result<void> Stop();

  Result<void> BulkWriteHealthEntries(const Context& ctx, const std::vector<model::HealthEntry>& entries,
                                      elastic::FailureCallback on_failure, elastic::SuccessCallback on_success);
  Result<void> WriteHealthEntry(const Context& ctx, const model::HealthEntry& entry);
  // Every added row settled; a client without a health bulk indexer has nothing pending.
  Result<bool> AreHealthsFlushed(const Context& ctx);
  Result<std::vector<model::HealthEntry>> Get(const Context& ctx, const model::HealthQuery& query,
                                              const std::string& index);
  // Up to three rows per name, newest first; only the agent's own components unless
  // `all_components`.
  Result<RowsByName> GetByHost(const Context& ctx, const model::HealthQuery& query, const std::string& index,
                               bool all_components);
  Result<RowsByName> GetByHostTagAndConfID(const Context& ctx, const model::HealthQuery& query,
                                           const std::string& index, bool all_components);

 private:
  Result<RowsByName> Latest(const Context& ctx, const model::HealthQuery& query, const std::string& index,
                            bool all_components, bool by_tag_and_conf);

  std::string name_;
  std::shared_ptr<ElasticClient> cl_;
};

std::shared_ptr<DefaultRepo> NewRepo(std::string name, std::shared_ptr<ElasticClient> client);

}  // namespace fq::stores::health
