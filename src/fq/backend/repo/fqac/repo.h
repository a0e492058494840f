// The anomaly-capture kind: capture log documents written to the organisation's log store
// (the same Elasticsearch deployment as logs), or dropped while none is assigned.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fq/backend/repo/log/repo.h"
#include "fq/model/alert.h"

namespace fq::backend::repo::fqac {

class Repo : public StoppableRepo {
 public:
  // The storage path of the alert's capture; empty for stores that keep no paths.
  virtual Result<std::string> GetAlertFQACPath(const Context& ctx,
                                               const model::AlertRecord& alert) = 0;
  virtual bool IsThrottled() = 0;
  virtual Result<void> Push(output::Item item) = 0;
  virtual std::string RepoType() const = 0;
  virtual WriteOutcome WriteLogs(const Context& ctx,
                                 const std::vector<stores::elastic::Log>& docs) = 0;
};

class ElasticRepo final : public Repo {
 public:
  explicit ElasticRepo(std::shared_ptr<log::ElasticRepo> logs) : logs_(std::move(logs)) {}
  Result<std::string> GetAlertFQACPath(const Context&, const model::AlertRecord&) override {
    return std::string();
  }
  bool IsThrottled() override { return logs_->IsThrottled(); }
  Result<void> Push(output::Item item) override { return logs_->Push(std::move(item)); }
  std::string RepoType() const override { return "elastic"; }
  Result<void> Stop() override { return logs_->Stop(); }
  std::string UniqueCode() const override { return logs_->UniqueCode(); }
  WriteOutcome WriteLogs(const Context& ctx,
                         const std::vector<stores::elastic::Log>& docs) override {
    return logs_->WriteLogs(ctx, docs);
  }

 private:
  std::shared_ptr<log::ElasticRepo> logs_;
};

class NoOpRepo final : public Repo {
 public:
  explicit NoOpRepo(std::shared_ptr<runtime::Logger> logger) : logger_(std::move(logger)) {}
  Result<std::string> GetAlertFQACPath(const Context&, const model::AlertRecord&) override {
    return std::string();
  }
  bool IsThrottled() override { return false; }
  Result<void> Push(output::Item) override {
    if (logger_) logger_->Trace("Received streamer item to no-op fqac repo");
    return Ok();
  }
  std::string RepoType() const override { return std::string(kNoOpType); }
  Result<void> Stop() override { return Ok(); }
  std::string UniqueCode() const override { return std::string(kNoOpCode); }
  WriteOutcome WriteLogs(const Context&, const std::vector<stores::elastic::Log>&) override {
    return {};
  }

 private:
  std::shared_ptr<runtime::Logger> logger_;
};

Result<std::shared_ptr<Repo>> CreateRepoIfNeeded(const Deps& deps,
                                                 const std::shared_ptr<Repo>& previous);

}  // namespace fq::backend::repo::fqac
