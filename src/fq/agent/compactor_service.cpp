/*
 * Runs a compactor that keeps its statistics to itself and has no health manager. It checks the
 * port, prepares the data folder, starts the checkpoint handler, upload manager, storage manager,
 * server and statistics in that order, and then waits for the context to end. Each stage receives
 * the earlier ones it depends on, and one stop register collects them for the shared stop_all
 * step. The backend is reached only through the client factory given to the upload manager.
 */
#include "fq/agent/compactor_service.h"

#include <sys/stat.h>

#include <charconv>
#include <filesystem>

#include "fq/backend/client/client.h"
#include "fq/base/format.h"
#include "fq/compaction/server/checkpoint.h"
#include "fq/compaction/server/server.h"
#include "fq/compaction/server/storage.h"
#include "fq/compaction/server/upload.h"
#include "fq/compaction/stats.h"
#include "fq/runtime/logger.h"
#include "fq/runtime/stop_register.h"

namespace fq::agent {
namespace {

// A compactor stage as the stop register sees it.
template <class C>
class StageStopper final : public runtime::Stopper {
 public:
  explicit StageStopper(std::shared_ptr<C> c) : c_(std::move(c)) {}
  std::string Name() const override { return c_->Name(); }
  Result<void> Stop(const Context& ctx) override { return c_->Stop(ctx); }

 private:
  // Keeps the stage alive until the register lets go of this wrapper.
  std::shared_ptr<C> c_;
};

template <class C>
std::shared_ptr<runtime::Stopper> Stopper(std::shared_ptr<C> c) {
  return std::make_shared<StageStopper<C>>(std::move(c));
}

// The whole text must be a number from 0 to 65535. from_chars skips no white space and takes no
// plus sign, and the end check refuses trailing characters: "8080" passes, while "", " 8080",
// "+8080" and "80a" fail.
Result<int> ParsePort(const std::string& text) {
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) {
    return Errorf("strconv.Atoi: parsing %q: invalid syntax", text);
  }
  return port;
}

}  // namespace

// p.logger must be set and must outlive the call. The function returns after ctx has ended, or
// earlier with an error.
Result<void> RunCompactorService(const Context& ctx, const CompactorServiceParams& p) {
  runtime::Logger& logger = *p.logger;
  const runtime::Vars& vars = p.vars != nullptr ? *p.vars : runtime::env::ProcessVars();
  const std::string port_text = vars.Get("FQ_COMPACTOR_PORT");
  auto port = ParsePort(port_text);
  if (!port) return Errorf("invalid port number %q, err: %v", port_text, port.error());

  auto stopper = runtime::NewStopRegister("RunCompactorService-Stopper", std::chrono::seconds(30),
                                          logger);
  auto stop_all = [&] {
    // A fresh background context is used, because on the normal path ctx has already ended and
    // could cut the stopping short.
    if (auto stopped = stopper->Stop(Background()); !stopped) {
      logger.Fatal("Agent could not be stopped properly, err: %v", stopped.error());
    }
  };
  // The logger is the run's; the compactor's stages hold it for as long as they live.
  std::shared_ptr<runtime::Logger> shared_logger(&logger, [](runtime::Logger*) {});

  // The compactor's own folder: nothing else in FQ_COMPACTOR_DATA_DIR is touched.
  const std::string data_dir =
      (std::filesystem::path(vars.Get("FQ_COMPACTOR_DATA_DIR")) / "compactor").string();
  std::error_code ec;
  // Reports failure through ec instead of an exception, so the error can be returned as a Result.
  std::filesystem::create_directories(data_dir, ec);
  if (ec) {
    stop_all();
    return Errorf("failed to create the compactor data folder %s, err: %v", data_dir,
                  ec.message());
  }
  ::chmod(data_dir.c_str(), 0700);

  auto checkpoint = compaction::server::CheckpointHandler::New(data_dir, shared_logger);
  checkpoint->Start();
  stopper->Add(Stopper(checkpoint));

  compaction::server::AdminClientCreateFn admin_factory;
  // The switch is read once: the factory chosen here stays the same for the whole run.
  if (p.backend_enabled) {
    // The settings are copied into the closure; only the logger is a reference and has to outlive
    // it.
    admin_factory = [endpoint = p.api_endpoint, tag = p.tag, disable = p.disable_api_tls_verification,
                     &logger](const std::string& api_key)
        -> Result<std::shared_ptr<model::AdminClient>> {
      auto view = std::make_shared<backend::client::StaticRuntime>(tag, api_key);
      auto cl = backend::client::Client::NewClient(view, logger, endpoint, api_key, disable);
      if (!cl) return cl.error();
      return std::shared_ptr<model::AdminClient>(std::move(*cl));
    };
  } else {
    admin_factory = [](const std::string&) -> Result<std::shared_ptr<model::AdminClient>> {
      return Errorf(
          "presigned uploads need the backend, which is disabled (FQ_BACKEND_DISABLED): the file "
          "stays listed until the backend is enabled");
    };
  }
  // The null argument stands in the place of a health manager, which this run does not create.
  // Storage and the server below are given null in the same way.
  auto uploads = compaction::server::DefaultUploadManager::New(
      checkpoint, compaction::server::CreateS3Uploader, admin_factory, shared_logger, nullptr, {});
  uploads->Start();
  stopper->Add(Stopper(uploads));

  auto storage = compaction::server::DefaultStorageManager::New(data_dir, checkpoint, uploads,
                                                                shared_logger, nullptr, {});
  storage->Start();
  stopper->Add(Stopper(storage));

  auto server = compaction::server::CompactServer::New(
      *port, storage, shared_logger, nullptr, compaction::server::ServerSecurity::FromVars(vars));
  // Storage is already running when the listener opens, so an incoming record has somewhere to go.
  // A server that fails to start is not added to the register; the stages before it are stopped.
  if (auto started = server->Start(); !started) {
    stop_all();
    return started.error();
  }
  stopper->Add(Stopper(server));

  // The backend pusher of the statistics is not part of the compactor here: they are kept.
  auto stats = std::make_shared<compaction::CompactorStats>(
      p.tag, nullptr, shared_logger, std::chrono::seconds(60),
      std::vector<std::shared_ptr<compaction::server::StatsSource>>{server, storage, uploads});
  // Started after its three sources, the server, storage and uploads, from which it takes its
  // figures.
  stats->Start();
  stopper->Add(Stopper(stats));

  logger.Info("compactor: running on port %d, data folder %s (%s)", server->port(), data_dir,
              p.start_reason);
  // Waits here for the life of the service, with the end of ctx as the only way on.
  Select({DoneCase(ctx)});
  logger.Info("RunCompactorService() finished");
  stop_all();
  return Ok();
}

}  // namespace fq::agent
