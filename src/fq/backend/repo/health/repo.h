// The health kind: component health rows written to the organisation's Elasticsearch store
// ("fq-agent-health"), or dropped while no store is assigned.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "fq/backend/repo/repo.h"
#include "fq/model/backend_services.h"
#include "fq/model/health_records.h"
#include "fq/stores/elastic/client.h"
#include "fq/stores/health/repo.h"

namespace fq::backend::repo::health {

inline constexpr std::string_view kIndex = "fq-agent-health";
inline constexpr Duration kWriteWait = std::chrono::seconds(60);

class Repo : public StoppableRepo {
 public:
  virtual bool IsThrottled() = 0;
  virtual Result<void> Push(output::Item item) = 0;
  virtual std::string RepoType() const = 0;
  // `data_set` "diagnostic" or "health".
  virtual WriteOutcome WriteEntries(const Context& ctx, std::string_view data_set,
                                    const std::vector<model::HealthEntry>& entries) = 0;
};

class ElasticRepo final : public Repo {
 public:
  ElasticRepo(std::shared_ptr<BaseRepo> base, std::shared_ptr<stores::health::DefaultRepo> store,
              std::shared_ptr<stores::elastic::DefaultClient> client,
              std::shared_ptr<model::ThrottleManager> tm, Duration write_wait = kWriteWait);
  bool IsThrottled() override { return tm_ && tm_->IsElasticThrottled(); }
  Result<void> Push(output::Item item) override { return base_->Push(std::move(item)); }
  std::string RepoType() const override { return "elastic"; }
  Result<void> Stop() override;
  std::string UniqueCode() const override { return base_->unique_code(); }
  // Diagnostic rows are not kept in this store.
  WriteOutcome WriteEntries(const Context& ctx, std::string_view data_set,
                            const std::vector<model::HealthEntry>& entries) override;

 private:
  std::shared_ptr<BaseRepo> base_;
  std::shared_ptr<stores::health::DefaultRepo> store_;
  std::shared_ptr<stores::elastic::DefaultClient> client_;
  std::shared_ptr<model::ThrottleManager> tm_;
  Duration write_wait_;
  std::atomic<bool> stopped_{false};
};

class NoOpRepo final : public Repo {
 public:
  explicit NoOpRepo(std::shared_ptr<runtime::Logger> logger) : logger_(std::move(logger)) {}
  bool IsThrottled() override { return false; }
  Result<void> Push(output::Item item) override;
  std::string RepoType() const override { return std::string(kNoOpType); }
  Result<void> Stop() override { return Ok(); }
  std::string UniqueCode() const override { return std::string(kNoOpCode); }
  WriteOutcome WriteEntries(const Context&, std::string_view,
                            const std::vector<model::HealthEntry>&) override {
    return {};
  }

 private:
  std::shared_ptr<runtime::Logger> logger_;
};

Result<std::shared_ptr<Repo>> CreateRepo(const Deps& deps,
                                         const std::shared_ptr<model::BackendPayload>& payload);
Result<std::shared_ptr<Repo>> CreateRepoIfNeeded(const Deps& deps,
                                                 const std::shared_ptr<Repo>& previous);

}  // namespace fq::backend::repo::health
