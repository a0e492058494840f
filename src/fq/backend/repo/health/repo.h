// The health kind: component health rows written to the organisation's Elasticsearch store
// ("fq-agent-health"), or dropped while no store is assigned.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "fq/backend/repo/repo.h"
#include "fq/codec/compress/stream.h"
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
              std::shared_ptr<model::ThrottleManager> tm, std::shared_ptr<runtime::Logger> logger,
              Duration write_wait = kWriteWait);
  bool IsThrottled() override { return tm_ && tm_->IsElasticThrottled(); }
  Result<void> Push(output::Item item) override { return base_->Push(std::move(item)); }
  std::string RepoType() const override { return "elastic"; }
  Result<void> Stop() override;
  std::string UniqueCode() const override { return base_->unique_code(); }
  // Queues the rows and waits up to 60 s for every one's outcome. Diagnostic rows are not
  // kept in this store.
  WriteOutcome WriteEntries(const Context& ctx, std::string_view data_set,
                            const std::vector<model::HealthEntry>& entries) override;

 private:
  std::shared_ptr<BaseRepo> base_;
  std::shared_ptr<stores::health::DefaultRepo> store_;
  std::shared_ptr<stores::elastic::DefaultClient> client_;
  std::shared_ptr<model::ThrottleManager> tm_;
  std::shared_ptr<runtime::Logger> logger_;
  Duration write_wait_;
  std::atomic<bool> stopped_{false};
};

// Health rows as gzip'd NDJSON objects in the backend's object store, each data object followed
// by an index object naming it; the backend issues a link per object.
class S3Repo final : public Repo {
 public:
  S3Repo(std::shared_ptr<BaseRepo> base, std::shared_ptr<model::AdminClient> admin,
         std::shared_ptr<model::ThrottleManager> tm, std::shared_ptr<runtime::Logger> logger,
         Clock& clock);
  bool IsThrottled() override { return tm_ && tm_->IsS3Throttled(); }
  Result<void> Push(output::Item item) override { return base_->Push(std::move(item)); }
  std::string RepoType() const override { return "s3"; }
  // Waits for the items in flight; the backend client is shared, so it stays running.
  Result<void> Stop() override;
  std::string UniqueCode() const override { return base_->unique_code(); }
  // "health": the ok and nok rows, each partition its own data and index objects, in
  // parallel; "diagnostic": the ok rows only.
  WriteOutcome WriteEntries(const Context& ctx, std::string_view data_set,
                            const std::vector<model::HealthEntry>& entries) override;

 private:
  Result<std::string> CompressAndEncode(const std::vector<model::HealthEntry>& entries);
  Result<void> HandleUpload(const Context& ctx, const std::vector<model::HealthEntry>& entries,
                            const std::string& data, std::string_view status, int64_t ts);
  Result<model::PresignedPathResponse> Upload(const Context& ctx, std::string_view data_set,
                                              const std::string& query, const std::string& data);
  Result<void> UploadDiagnosticIndex(const Context& ctx, int64_t ts,
                                     const model::PresignedPathResponse& data_link);

  std::shared_ptr<BaseRepo> base_;
  std::shared_ptr<model::AdminClient> admin_;
  std::shared_ptr<model::ThrottleManager> tm_;
  std::shared_ptr<runtime::Logger> logger_;
  Clock& clock_;
  std::atomic<bool> stopped_{false};
};

// The ok and nok partitions (anything but exactly "ok" is nok), each in input order.
std::pair<std::vector<model::HealthEntry>, std::vector<model::HealthEntry>> SplitEntriesByStatus(
    const std::vector<model::HealthEntry>& entries);

// `bytes` and a line feed through the gzip stream.
Result<void> CompressItemAsNewLineDelimited(std::string_view bytes,
                                            codec::compress::Writer& stream);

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
