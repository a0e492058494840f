// The log kind: log documents written to the Elasticsearch deployment the backend assigns for
// logs, or dropped by the no-op repository while none is assigned.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fq/backend/repo/repo.h"
#include "fq/model/backend_services.h"
#include "fq/stores/elastic/client.h"
#include "fq/stores/logrepo/repo.h"

namespace fq::backend::repo::log {

inline constexpr Duration kWriteWait = std::chrono::seconds(60);

class Repo : public StoppableRepo {
 public:
  virtual bool IsThrottled() = 0;
  virtual Result<void> Push(output::Item item) = 0;
  virtual std::string RepoType() const = 0;
  virtual WriteOutcome WriteLogs(const Context& ctx,
                                 const std::vector<stores::elastic::Log>& docs) = 0;
};

class ElasticRepo final : public Repo {
 public:
  ElasticRepo(std::shared_ptr<BaseRepo> base, std::shared_ptr<stores::logrepo::DefaultRepo> store,
              std::shared_ptr<stores::elastic::DefaultClient> client,
              std::shared_ptr<const model::ElasticResourcePayload> payload,
              std::shared_ptr<model::ThrottleManager> tm, Duration write_wait = kWriteWait);

  bool IsThrottled() override { return tm_ && tm_->IsElasticThrottled(); }
  Result<void> Push(output::Item item) override { return base_->Push(std::move(item)); }
  std::string RepoType() const override { return "elastic"; }
  Result<void> Stop() override;
  std::string UniqueCode() const override { return base_->unique_code(); }
  WriteOutcome WriteLogs(const Context& ctx,
                         const std::vector<stores::elastic::Log>& docs) override;

  stores::logrepo::DefaultRepo& store() const { return *store_; }
  BaseRepo& base() const { return *base_; }

 private:
  std::shared_ptr<BaseRepo> base_;
  std::shared_ptr<stores::logrepo::DefaultRepo> store_;
  std::shared_ptr<stores::elastic::DefaultClient> client_;
  std::shared_ptr<const model::ElasticResourcePayload> payload_;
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
  WriteOutcome WriteLogs(const Context&, const std::vector<stores::elastic::Log>&) override {
    return {};
  }

 private:
  std::shared_ptr<runtime::Logger> logger_;
};

// The statistics of a list of log documents: bytes and lines in all and per logical source and
// data type.
model::StreamStats LogStats(const std::vector<stores::elastic::Log>& docs);

// An Elasticsearch client for an assignment, reporting its health as `component`.
Result<std::shared_ptr<stores::elastic::DefaultClient>> NewElasticClient(
    const Deps& deps, const model::ElasticResourcePayload& payload, std::string index,
    std::string component, std::vector<stores::elastic::Option> extra = {});

// The log repository of one Elasticsearch assignment; `client_suffix` names its health report
// ("%s-log-client") and `label` the kind in its log lines ("log", "FQAC").
Result<std::shared_ptr<ElasticRepo>> CreateElasticRepo(
    const Deps& deps, const std::shared_ptr<model::BackendPayload>& payload,
    std::string_view client_suffix = "log", std::string_view label = "log");
Result<std::shared_ptr<Repo>> CreateRepo(const Deps& deps,
                                         const std::shared_ptr<model::BackendPayload>& payload);
Result<std::shared_ptr<Repo>> CreateRepoIfNeeded(const Deps& deps,
                                                 const std::shared_ptr<Repo>& previous);

}  // namespace fq::backend::repo::log
