// The archive kind: finished archive files uploaded to the organisation's archive bucket,
// directly with the credentials the backend hands out, or through presigned links the backend
// issues per object (when it asks for that or hands out no credentials).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fq/archive/s3/upload.h"
#include "fq/backend/repo/repo.h"
#include "fq/model/backend_services.h"
#include "fq/model/records.h"
#include "fq/stores/aws/uploader/client.h"

namespace fq::backend::repo::archive {

inline constexpr std::string_view kSuffix = "log.gz";
inline constexpr Duration kLinkLifetime = std::chrono::minutes(30);

class Repo : public StoppableRepo {
 public:
  virtual model::ArchiveStoreConf ArchiveStoreConf() const = 0;
  virtual std::string BucketName() const = 0;
  virtual bool IsThrottled() = 0;
  virtual Result<void> Push(output::Item item) = 0;
  virtual std::string RepoType() const = 0;
  virtual WriteOutcome WriteData(const Context& ctx, const std::vector<model::ArchiveData>& data,
                                 std::string_view tag, std::string_view host) = 0;
};

// What both uploading forms share: the store description, the base and the write.
class StoreRepo : public Repo {
 public:
  StoreRepo(std::shared_ptr<BaseRepo> base,
            std::shared_ptr<const model::ArchiveStoreResourcePayload> payload,
            std::shared_ptr<model::ThrottleManager> tm, model::AgentMode mode,
            std::shared_ptr<runtime::Logger> logger);
  model::ArchiveStoreConf ArchiveStoreConf() const override;
  std::string BucketName() const override { return payload_->BucketName; }
  bool IsThrottled() override { return tm_ && tm_->IsS3Throttled(); }
  Result<void> Push(output::Item item) override { return base_->Push(std::move(item)); }
  std::string RepoType() const override { return "s3"; }
  std::string UniqueCode() const override { return base_->unique_code(); }
  WriteOutcome WriteData(const Context& ctx, const std::vector<model::ArchiveData>& data,
                         std::string_view tag, std::string_view host) override;

 protected:
  virtual stores::aws::uploader::Client& Target() = 0;
  std::shared_ptr<BaseRepo> base_;
  std::shared_ptr<const model::ArchiveStoreResourcePayload> payload_;
  std::shared_ptr<model::ThrottleManager> tm_;
  model::AgentMode mode_;
  std::shared_ptr<runtime::Logger> logger_;
  std::atomic<bool> stopped_{false};
};

class UploadRepo final : public StoreRepo {
 public:
  UploadRepo(std::shared_ptr<BaseRepo> base, std::shared_ptr<stores::aws::uploader::Client> client,
             std::shared_ptr<const model::ArchiveStoreResourcePayload> payload,
             std::shared_ptr<model::ThrottleManager> tm, model::AgentMode mode,
             std::shared_ptr<runtime::Logger> logger);
  // Waits for the items in flight, then stops the upload client it owns.
  Result<void> Stop() override;

 private:
  stores::aws::uploader::Client& Target() override { return *client_; }
  std::shared_ptr<stores::aws::uploader::Client> client_;
};

class PresignedUploadRepo final : public StoreRepo, public stores::aws::uploader::Client {
 public:
  PresignedUploadRepo(std::shared_ptr<BaseRepo> base,
                      std::shared_ptr<const model::ArchiveStoreResourcePayload> payload,
                      std::shared_ptr<model::AdminClient> admin,
                      std::shared_ptr<model::ThrottleManager> tm, model::AgentMode mode,
                      std::shared_ptr<runtime::Logger> logger);
  // One object through a link the backend issues for its key ("size=%d&key=%s&duration=30m0s").
  Result<void> Upload(const Context& ctx, const stores::aws::uploader::Input& input) override;
  // Waits for the items in flight; the backend client is shared, so it stays running.
  Result<void> Stop() override;

 private:
  stores::aws::uploader::Client& Target() override { return *this; }
  std::shared_ptr<model::AdminClient> admin_;
};

class NoOpRepo final : public Repo {
 public:
  explicit NoOpRepo(std::shared_ptr<runtime::Logger> logger) : logger_(std::move(logger)) {}
  model::ArchiveStoreConf ArchiveStoreConf() const override { return {}; }
  std::string BucketName() const override { return ""; }
  bool IsThrottled() override { return false; }
  Result<void> Push(output::Item item) override;
  std::string RepoType() const override { return std::string(kNoOpType); }
  Result<void> Stop() override { return Ok(); }
  std::string UniqueCode() const override { return std::string(kNoOpCode); }
  WriteOutcome WriteData(const Context&, const std::vector<model::ArchiveData>&, std::string_view,
                         std::string_view) override {
    return {};
  }

 private:
  std::shared_ptr<runtime::Logger> logger_;
};

// Makes the direct upload client from the description's credentials and region.
using UploaderFactory = std::function<Result<std::shared_ptr<stores::aws::uploader::Client>>(
    const model::S3Endpoint&)>;
// The default: the S3 upload client over the endpoint.
UploaderFactory DefaultUploaderFactory();

// The agent mode decides whether the host is in the key; the uploader factory, when given,
// replaces the default one.
struct Options {
  model::AgentMode mode{};
  UploaderFactory new_uploader;
};

Result<std::shared_ptr<Repo>> CreateRepo(const Deps& deps,
                                         const std::shared_ptr<model::BackendPayload>& payload,
                                         const Options& options = {});
Result<std::shared_ptr<Repo>> CreateRepoIfNeeded(const Deps& deps,
                                                 const std::shared_ptr<Repo>& previous,
                                                 const Options& options = {});

}  // namespace fq::backend::repo::archive
