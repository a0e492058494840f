// The anomaly-capture kind: capture log documents written to the organisation's log store
// (the same Elasticsearch deployment as logs), or dropped while none is assigned.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "fq/backend/repo/log/repo.h"
#include "fq/base/expiring_cache.h"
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

inline constexpr Duration kPathLifetime = std::chrono::minutes(5);
inline constexpr Duration kPathSweep = std::chrono::seconds(60);

// Capture lines as gzip'd JSON arrays in the backend's object store, under the path prefix the
// backend gave the alert's capture when the alert was saved.
class S3Repo final : public Repo {
 public:
  S3Repo(std::shared_ptr<BaseRepo> base, std::shared_ptr<model::AdminClient> admin,
         std::shared_ptr<model::ThrottleManager> tm, std::shared_ptr<runtime::Logger> logger,
         std::unique_ptr<cache::ExpiringCache<std::string, std::string>> paths);
  // Asks the backend for the capture's path prefix and remembers it for 5 minutes.
  Result<std::string> GetAlertFQACPath(const Context& ctx,
                                       const model::AlertRecord& alert) override;
  bool IsThrottled() override { return tm_ && tm_->IsS3Throttled(); }
  Result<void> Push(output::Item item) override { return base_->Push(std::move(item)); }
  std::string RepoType() const override { return "s3"; }
  // Waits for the items in flight and ends the path cache; the backend client is shared, so it
  // stays running.
  Result<void> Stop() override;
  std::string UniqueCode() const override { return base_->unique_code(); }
  // One object per capture and source of the batch; a capture whose path is not known fails
  // alone, the others are uploaded.
  WriteOutcome WriteLogs(const Context& ctx,
                         const std::vector<stores::elastic::Log>& docs) override;

 private:
  Result<void> UploadGroup(const Context& ctx, const std::vector<stores::elastic::Log>& docs,
                           model::StreamStats& stats);

  std::shared_ptr<BaseRepo> base_;
  std::shared_ptr<model::AdminClient> admin_;
  std::shared_ptr<model::ThrottleManager> tm_;
  std::shared_ptr<runtime::Logger> logger_;
  std::unique_ptr<cache::ExpiringCache<std::string, std::string>> paths_;
  std::atomic<bool> stopped_{false};
};

// The source name with every character other than ASCII letters, digits, "-", "_" and "="
// replaced by "-".
std::string SafeSource(std::string_view source);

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

Result<std::shared_ptr<Repo>> CreateRepo(const Deps& deps,
                                         const std::shared_ptr<model::BackendPayload>& payload);
Result<std::shared_ptr<Repo>> CreateRepoIfNeeded(const Deps& deps,
                                                 const std::shared_ptr<Repo>& previous);

}  // namespace fq::backend::repo::fqac
