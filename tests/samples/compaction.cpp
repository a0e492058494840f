/*
 * Registers samples of the compaction stages, both server and client side, with quiet loggers and
 * do-nothing neighbours. Each factory builds a stage and passes it to Hold, which wraps it in a
 * Holder together with anything handed over to be kept alive. Holder tracks whether the stage runs
 * and stops it on destruction. Stages that write files get their path from a SampleFolder, which
 * lives as long as a shared_ptr to it does.
 */
#include <filesystem>
#include <memory>

#include "fq/compaction/client/client.h"
#include "fq/compaction/server/checkpoint.h"
#include "fq/compaction/server/server.h"
#include "fq/compaction/server/storage.h"
#include "fq/compaction/server/upload.h"
#include "fq/compaction/stats.h"
#include "fq/model/noop.h"
#include "fq/runtime/logger.h"
#include "samples/samples.h"

namespace fq::compaction {
namespace {

std::shared_ptr<runtime::Logger> QuietLogger() {
  auto logger = runtime::NewDefaultLogger();
  logger->SetLevel(runtime::Level::kError);
  return logger;
}

// A data folder of the sample's own, removed with it.
class SampleFolder {
 public:
  // mkdtemp creates the directory and overwrites the six X characters in place, which is why it
  // gets the string's own writable buffer. The name may become fq-compactor-a1B2c3, for example.
  // path_ is set only on success and is otherwise empty.
  SampleFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fq-compactor-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  // An empty path means no directory was made, so nothing is removed. The error_code overload
  // keeps a failed removal from throwing out of the destructor. Share a folder by shared_ptr
  // instead of copying it: every copy would remove the directory when destroyed.
  ~SampleFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Keeps a stage, its folder and what it was made of together; Start's context is not the
// stage's concern.
template <class C>
class Holder final : public Component {
 public:
  Holder(std::shared_ptr<C> c, std::shared_ptr<void> keep = nullptr,
         std::function<fq::Health()> health = nullptr)
      : c_(std::move(c)), keep_(std::move(keep)), health_(std::move(health)) {}
  // Stops the stage even if the owner never did. Members are destroyed only after this body, so
  // whatever keep_ holds is still there during the stop. The stage's Stop must accept being called
  // without a Start, and a second time after an explicit Stop.
  ~Holder() override { (void)c_->Stop(Context()); }
  std::string Name() const override { return c_->Name(); }
  Result<void> Start(const Context& ctx) override {
    if (auto started = c_->Start(ctx); !started) return started;
    // Reached only when the stage has started, so a failed Start leaves the sample reported as not
    // running.
    running_ = true;
    return Ok();
  }
  Result<void> Stop(const Context& deadline) override {
    running_ = false;
    return c_->Stop(deadline);
  }
  // The stages report "ok" whenever asked (the client: while connected); the sample reports
  // whether it runs, with the stage's own figures.
  fq::Health Health() override {
    fq::Health h = LifecycleHealth("compactor", running_);
    // Decided at compile time, so a stage that is not a model::Reporter needs no Health method at
    // all.
    if constexpr (std::is_base_of_v<model::Reporter, C>) {
      const fq::Health own = c_->Health();
      // Copied over the lifecycle metrics, so where both use a key, the stage's value wins. Its
      // status is not taken over.
      for (const auto& [k, v] : own.Metrics) h.Metrics[k] = v;
    }
    return h;
  }

 private:
  std::shared_ptr<C> c_;
  // The void type lets one Holder keep anything alive: a shared_ptr<void> still destroys the
  // object by its real type.
  std::shared_ptr<void> keep_;
  std::function<fq::Health()> health_;
  bool running_ = false;
};

// Deduces C from the pointer, so the factories need not spell out the Holder type.
template <class C>
Result<std::unique_ptr<Component>> Hold(std::shared_ptr<C> c,
                                        std::shared_ptr<void> keep = nullptr) {
  return std::unique_ptr<Component>(new Holder<C>(std::move(c), std::move(keep)));
}

// Stands in for the upload stage and drops every item, so the storage sample needs no uploader.
class NoUploads final : public server::UploadManager {
 public:
  void Upload(server::UploadItem) override {}
};

Result<std::unique_ptr<Component>> CheckpointSample() {
  auto folder = std::make_shared<SampleFolder>();
  // The folder is also passed as keep, because the handler is given only its path; without that,
  // the directory would be removed on return.
  return Hold(server::CheckpointHandler::New(folder->path(), QuietLogger()), folder);
}

Result<std::unique_ptr<Component>> StorageSample() {
  auto folder = std::make_shared<SampleFolder>();
  auto logger = QuietLogger();
  auto checkpoint = server::CheckpointHandler::New(folder->path(), logger);
  // Storage and checkpoint handler work on the same folder.
  auto storage = server::DefaultStorageManager::New(
      folder->path(), checkpoint, std::make_shared<NoUploads>(), logger,
      std::make_shared<model::NoOpHealthManagerImpl>(), {});
  // The pair keeps both objects. Its members are destroyed in reverse, so its hold on the
  // checkpoint handler ends before its hold on the folder.
  return Hold(
      storage,
      std::make_shared<
          std::pair<std::shared_ptr<SampleFolder>, std::shared_ptr<server::CheckpointHandler>>>(
          folder, checkpoint));
}

Result<std::unique_ptr<Component>> UploadSample() {
  auto folder = std::make_shared<SampleFolder>();
  auto logger = QuietLogger();
  auto checkpoint = server::CheckpointHandler::New(folder->path(), logger);
  auto uploads =
      server::DefaultUploadManager::New(checkpoint, server::CreateS3Uploader, nullptr, logger,
                                        std::make_shared<model::NoOpHealthManagerImpl>(), {});
  return Hold(uploads, checkpoint);
}

Result<std::unique_ptr<Component>> ServerSample(bool secure) {
  auto logger = QuietLogger();
  auto storage = std::make_shared<NoUploads>();
  // Local to this function, as no other sample needs a storage stage that drops its data.
  class NoStorage final : public server::StorageManager {
   public:
    void AddCompactData(server::StorageItem) override {}
  };
  server::ServerSecurity security;
  security.insecure = !secure;  // a secure server without TLS files refuses to start
  return Hold(
      server::CompactServer::New(0, std::make_shared<NoStorage>(), logger,
                                 std::make_shared<model::NoOpHealthManagerImpl>(), security),
      storage);
}

Result<std::unique_ptr<Component>> ClientSample() {
  client::CompactClientConfig cfg;
  cfg.orgID = "sample";
  cfg.apiKey = "sample";
  cfg.serverAddr = "127.0.0.1:1";
  // Set before cfg.ops below, which is built from this logger.
  cfg.logger = QuietLogger();
  cfg.eventMgr = std::make_shared<model::NoOpEventMgr>();
  cfg.healthMgr = std::make_shared<model::NoOpHealthManagerImpl>();
  cfg.ops = client::DefaultConnectionOps(client::ClientSecurity{"", "", true}, cfg.logger);
  auto c = client::CompactClient::New(std::move(cfg));
  // The client can fail to be made; its error is returned before the Result is dereferenced.
  if (!c) return c.error();
  return Hold(*c);
}

Result<std::unique_ptr<Component>> StatsSample() {
  // The list of sources is empty, so there is no stage to gather figures from.
  auto stats =
      std::make_shared<CompactorStats>("sample", nullptr, QuietLogger(), std::chrono::seconds(60),
                                       std::vector<std::shared_ptr<server::StatsSource>>{});
  return Hold(stats);
}

}  // namespace

// Returns the first refusal at once, leaving the remaining stages unregistered.
Result<void> RegisterSamples(ComponentRegistry& registry) {
  if (auto r = registry.Register("compactor_checkpoint_handler", {.minimal = CheckpointSample});
      !r) {
    return r;
  }
  if (auto r = registry.Register("compactor_storage_manager", {.minimal = StorageSample}); !r) {
    return r;
  }
  if (auto r = registry.Register("compactor_upload_manager", {.minimal = UploadSample}); !r) {
    return r;
  }
  // The flag means secure: false sets insecure and starts, while true asks for TLS without naming
  // any files and is refused.
  if (auto r = registry.Register("compactor_server",
                                 {.minimal = [] { return ServerSample(false); },
                                  .failing_start = [] { return ServerSample(true); }});
      !r) {
    return r;
  }
  if (auto r = registry.Register("compactor_client", {.minimal = ClientSample}); !r) return r;
  return registry.Register("compactor_stats", {.minimal = StatsSample});
}

}  // namespace fq::compaction
