/*
 * Runs the agent as a compaction server: it checks the port, starts a chain of services and then
 * waits until the context ends. Started parts are handed to one stop register, and when a required
 * step fails, the parts already added are stopped before the error is returned. The server passes
 * records to the storage manager, which holds the checkpoint handler and the upload manager, so
 * those two are built and started first. With the backend enabled, the pusher from
 * StartBackendServices carries statistics, health entries and the heartbeat; without it, null or
 * do-nothing forms take its place.
 */
#include "fq/agent/compactor_run/run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "fq/agent/services/backend_v0.h"
#include "fq/agent/services/workflow_heartbeat.h"
#include "fq/backend/client/client.h"
#include "fq/backend/columnfilter/filter.h"
#include "fq/backend/pusher/pusher.h"
#include "fq/backend/selfconfig/loader.h"
#include "fq/backend/selflog/uploader.h"
#include "fq/base/format.h"
#include "fq/base/number_text.h"
#include "fq/compaction/server/checkpoint.h"
#include "fq/compaction/server/server.h"
#include "fq/compaction/server/storage.h"
#include "fq/compaction/server/upload.h"
#include "fq/compaction/stats.h"
#include "fq/metrics/registry.h"
#include "fq/model/event/manager.h"
#include "fq/model/noop.h"
#include "fq/runtime/host.h"
#include "fq/runtime/logger.h"
#include "fq/runtime/stop_register.h"
#include "fq/stats/collectors.h"
#include "fq/stats/health/forwarder.h"
#include "fq/stats/health/manager.h"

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
  // Shared ownership keeps the stage alive for as long as the register holds this wrapper, even
  // when the local pointer in RunCompactorService is gone.
  std::shared_ptr<C> c_;
};

// Deduces the stage type from the pointer, so Stopper(storage) needs no template argument. C must
// offer Name() and Stop(ctx); a type lacking either fails to compile rather than failing at run
// time.
template <class C>
std::shared_ptr<runtime::Stopper> Stopper(std::shared_ptr<C> c) {
  return std::make_shared<StageStopper<C>>(std::move(c));
}

// The compactor's backend services: what the organisation ingests, the self-configuration, the
// backend pusher that carries the statistics and health entries, and the agent's own logs.
struct BackendServices {
  std::shared_ptr<backend::pusher::Pusher> pusher;
  std::shared_ptr<model::SelfConfigurationLoader> loader;
  // Has no value while the backend is off, and the self-log uploader is then not considered at
  // all.
  std::optional<std::map<model::DataSetType, model::DataSetToggles>> toggles;
};

// Builds in dependency order: preferences, loader, column filter, pusher. The loader and the
// filter join the register as soon as they run, so a later error is simply returned and the
// caller's stop_all winds them down.
Result<BackendServices> StartBackendServices(const Context& ctx, const CompactorServiceParams& p,
                                             const runtime::Vars& vars,
                                             const std::shared_ptr<runtime::Logger>& logger,
                                             const std::shared_ptr<model::EventManager>& events,
                                             const std::string& host,
                                             runtime::StopRegister& stopper) {
  BackendServices out;
  // With the do-nothing client as a fallback, the code below can dereference admin without a null
  // check.
  std::shared_ptr<model::AdminClient> admin =
      p.admin_client ? p.admin_client : std::make_shared<model::NoOpAdminClient>();
  // The organisation's preferences, never a configured section.
  auto prefs = InitDataPreferencesV0(ctx, *logger, true, *admin, std::nullopt);
  if (!prefs) return prefs.error();
  // Copied rather than moved, because *prefs is still passed whole to InitPusherV0 further down.
  out.toggles = prefs->Toggles;

  auto loader = std::make_shared<backend::selfconfig::SelfConfigurationLoader>(
      events, admin, *logger, backend::selfconfig::CheckInterval(vars, *logger),
      []() -> std::shared_ptr<model::ICompactorClient> { return nullptr; }, nullptr);
  loader->Start(true);
  stopper.Add(Stopper(loader));
  out.loader = loader;
  // Held in a local because the column filter receives the raw pointer self.get(); the shared
  // pointer keeps the object alive through that call.
  auto self = loader->Get();
  logger->Debug("Self configuration: %v", self);

  auto filter = backend::columnfilter::NewDefaultConfigurator(events, logger, {}, self.get());
  // The filter is added to the register only after a successful start, so one that failed to start
  // is not asked to stop.
  if (auto started = filter->Start(ctx); !started) return std::unexpected(started.error());
  stopper.Add(Stopper(filter));

  backend::pusher::PusherView rt;
  rt.admin = admin;
  rt.events = events;
  rt.throttle = std::make_shared<model::NoOpThrottleManager>();
  rt.loader = loader;
  rt.logger = logger;
  rt.tag = p.tag;
  rt.config_id = p.api_key;
  rt.org_id = p.org_id;
  rt.agent_mode = "compactor";
  rt.host = host;
  // The filter and rt are moved in here, so neither may be used after this call.
  auto pusher =
      InitPusherV0(ctx, true, *prefs, std::move(filter), stopper, nullptr, std::move(rt), vars);
  if (!pusher) return pusher.error();
  out.pusher = *pusher;
  return out;
}

// Turns the text into a port from 0 to 65535, both ends included. "8080" gives 8080; "65536"
// parses as a number but is refused by the range check; text that Atoi rejects returns Atoi's own
// error.
Result<int> ParsePort(const std::string& text) {
  auto port = number::Atoi(text);
  if (!port) return port.error();
  // A number that names no TCP port is refused here rather than by the listener.
  if (*port < 0 || *port > 65535) return Errorf("listen tcp: address %s: invalid port", text);
  return static_cast<int>(*port);
}

}  // namespace

// Does not return until ctx has ended or a start-up step has failed. p.logger must not be null and
// must outlive the call, since it is dereferenced at once and then shared without ownership.
Result<void> RunCompactorService(const Context& ctx, const CompactorServiceParams& p) {
  runtime::Logger& logger = *p.logger;
  const runtime::Vars& vars = p.vars != nullptr ? *p.vars : runtime::env::ProcessVars();
  const std::string port_text = vars.Get("FQ_COMPACTOR_PORT");
  // Checked before anything is created, so a bad port returns with no folder, service or stop
  // register to clean up.
  auto port = ParsePort(port_text);
  if (!port) return Errorf("invalid port number %q, err: %v", port_text, port.error());

  auto stopper = runtime::NewStopRegister("RunCompactorService-Stopper", std::chrono::seconds(30),
                                          logger);
  // Used by the error paths and by the normal end alike. A failed stop goes to logger.Fatal, so
  // the places that call this get no error back to handle.
  auto stop_all = [&] {
    // No deadline: every part stops, the blocking ones waited for on the run's clock.
    if (auto stopped = stopper->Stop(Background(ctx.clock())); !stopped) {
      logger.Fatal("Agent could not be stopped properly, err: %v", stopped.error());
    }
  };
  // The logger is the run's; the compactor's stages hold it for as long as they live.
  std::shared_ptr<runtime::Logger> shared_logger(&logger, [](runtime::Logger*) {});

  // The compactor's own folder: nothing else in FQ_COMPACTOR_DATA_DIR is touched.
  const std::string data_dir =
      (std::filesystem::path(vars.Get("FQ_COMPACTOR_DATA_DIR")) / "compactor").string();
  std::error_code ec;
  // The error_code overload reports failure through ec instead of throwing, which lets the
  // function stop its parts and return a Result. A folder that already exists is not an error.
  std::filesystem::create_directories(data_dir, ec);
  if (ec) {
    stop_all();
    return Errorf("failed to create the compactor data folder %s, err: %v", data_dir,
                  ec.message());
  }
  ::chmod(data_dir.c_str(), 0700);

  // The run's event bus, backend services and health manager; without the backend there is no
  // loader, pusher or self-log uploader, and the health entries go nowhere.
  auto events = std::make_shared<model::event::Manager>(shared_logger);
  const std::string host = runtime::Hostname();
  BackendServices services;
  if (p.backend_enabled) {
    auto started = StartBackendServices(ctx, p, vars, shared_logger, events, host, *stopper);
    if (!started) {
      stop_all();
      return started.error();
    }
    services = std::move(*started);
  }
  auto forwarder = std::make_shared<stats::health::Forwarder>(logger);
  if (services.pusher) forwarder->AddPusher("default", services.pusher);
  stats::health::FixedManagerRuntime health_rt(shared_logger, events);
  stats::health::ManagerSettings hs{
      .IsOnboarding = false,
      .OrgID = p.org_id,
      .ConfigID = p.api_key,
      .Tag = p.tag,
      .Host = host,
      .SelfConfiguration = services.loader ? services.loader->Get() : nullptr};
  auto health = stats::health::NewManager(health_rt, forwarder, std::move(hs));
  if (!health) {
    stop_all();
    return Errorf("failed to initialize health manager, err: %v", health.error());
  }
  // Started before the compactor stages are built, because uploads, storage and the server each
  // receive *health at construction.
  if (auto started = (*health)->Start(ctx); !started) {
    stop_all();
    return std::unexpected(started.error());
  }
  stopper->AddBlocking(*health);
  (*health)->RegisterTemporarily("safe_env_vars", std::make_shared<model::EnvVariableReporter>());

  if (services.toggles) {
    // An organisation without an "agent_self_log" entry is treated like one whose Ingest is off:
    // no uploader is made.
    if (auto it = services.toggles->find("agent_self_log");
        it != services.toggles->end() && it->second.Ingest) {
      backend::selflog::UploaderView srt;
      srt.admin = p.admin_client;
      srt.events = events;
      srt.health = *health;
      srt.logger = shared_logger;
      srt.loader = services.loader;
      srt.tag = p.tag;
      srt.org_id = p.org_id;
      srt.host = host;
      srt.vars = &vars;
      auto uploader =
          std::make_shared<backend::selflog::SelfLogUploaderComponent>(std::move(srt), nullptr);
      // Uploading the agent's own logs is optional. If its start fails, the run goes on without it
      // and nothing is added to the register.
      if (auto started = uploader->Start(ctx); started) {
        stopper->Add(Stopper(uploader), runtime::WithPriority(-1));
      }
    }
  }

  // The heartbeat, through the backend pusher; nowhere without the backend.
  WorkflowBeatRuntime beat;
  beat.fq_pusher = services.pusher;
  if (!beat.fq_pusher) beat.fq_pusher = std::make_shared<model::NoOpFQPusher>();
  beat.agent_mode = std::string(model::kAgentModeCompactor);
  beat.tag = p.tag;
  beat.logger = shared_logger;
  beat.clock = &SystemClock();
  if (auto r = StartWorkflowHeartbeat(std::move(beat), p.start_reason, *stopper); !r) {
    stop_all();
    return std::unexpected(r.error());
  }

  // First of the stages, because both the upload manager and the storage manager are constructed
  // with this handler.
  auto checkpoint = compaction::server::CheckpointHandler::New(data_dir, shared_logger);
  if (auto started = checkpoint->Start(ctx); !started) {
    stop_all();
    return started.error();
  }
  stopper->Add(Stopper(checkpoint));

  // Maps an API key to a backend client. The key is an argument and not p.api_key, so one
  // compactor can upload on behalf of agents that use different keys.
  compaction::server::AdminClientCreateFn admin_factory;
  if (p.backend_enabled) {
    // Endpoint, tag and the TLS switch are copied into the closure, while the logger is captured
    // by reference, so the factory must not be used after the logger is gone.
    admin_factory = [endpoint = p.api_endpoint, tag = p.tag, disable = p.disable_api_tls_verification,
                     &logger](const std::string& api_key)
        -> Result<std::shared_ptr<model::AdminClient>> {
      auto view = std::make_shared<backend::client::StaticRuntime>(tag, api_key);
      auto cl = backend::client::Client::NewClient(view, logger, endpoint, api_key, disable);
      if (!cl) return cl.error();
      return std::shared_ptr<model::AdminClient>(std::move(*cl));
    };
  } else {
    // Still a callable factory rather than an empty one, so whoever asks for a client gets an
    // error that explains itself.
    admin_factory = [](const std::string&) -> Result<std::shared_ptr<model::AdminClient>> {
      return Errorf(
          "presigned uploads need the backend, which is disabled (FQ_BACKEND_DISABLED): the file "
          "stays listed until the backend is enabled");
    };
  }
  auto uploads = compaction::server::DefaultUploadManager::New(
      checkpoint, compaction::server::CreateS3Uploader, admin_factory, shared_logger, *health, {});
  if (auto started = uploads->Start(ctx); !started) {
    stop_all();
    return started.error();
  }
  stopper->Add(Stopper(uploads));

  auto storage = compaction::server::DefaultStorageManager::New(data_dir, checkpoint, uploads,
                                                                shared_logger, *health, {});
  if (auto started = storage->Start(ctx); !started) {
    stop_all();
    return started.error();
  }
  stopper->Add(Stopper(storage));

  // Built last of the stages: once the port accepts records, the storage behind it must already be
  // running.
  auto server = compaction::server::CompactServer::New(
      *port, storage, shared_logger, *health, compaction::server::ServerSecurity::FromVars(vars));
  if (auto started = server->Start(ctx); !started) {
    stop_all();
    return started.error();
  }
  stopper->Add(Stopper(server));

  // Without the backend the statistics are computed and kept, pushed nowhere.
  compaction::StatsPushFn push;
  if (services.pusher) {
    // The agent's own memory, task and processor figures go with every push.
    auto registry = std::make_shared<metrics::R>("compactor-server", logger);
    stats::CollectorEnv env;
    env.logger = &logger;
    env.vars = &vars;
    // The GC figures are requested only when the variable is exactly "1"; a value such as "true"
    // leaves them off.
    auto agent = std::make_shared<stats::AgentStats>(
        env, p.tag, vars.Get("FQ_AGENT_STATS_COLLECT_GC_INFO") == "1",
        static_cast<int32_t>(::getpid()), std::chrono::seconds(60));
    // The closure holds the registry and the agent statistics by shared pointer, so both live as
    // long as push does.
    push = compaction::PushThrough(services.pusher, p.tag, host, SystemClock(),
                                   [registry, agent]() -> std::shared_ptr<model::Observations> {
                                     // Collect fills the registry and Snapshot then reads it. In
                                     // the opposite order a push would carry the figures of the
                                     // collection before.
                                     agent->Collect({registry});
                                     return registry->Snapshot();
                                   });
  }
  auto stats = std::make_shared<compaction::CompactorStats>(
      p.tag, std::move(push), shared_logger, p.stats_interval,
      std::vector<std::shared_ptr<compaction::server::StatsSource>>{server, storage, uploads});
  if (auto started = stats->Start(ctx); !started) {
    stop_all();
    return started.error();
  }
  stopper->Add(Stopper(stats));

  // The port is read back from the server rather than taken from the setting, which matters when
  // the setting is 0.
  logger.Info("compactor: running on port %d, data folder %s (%s)", server->port(), data_dir,
              p.start_reason);
  // The end of ctx is the only case waited for, so once started, the service is ended by nothing
  // else at this point.
  Select({DoneCase(ctx)});
  logger.Info("RunCompactorService() finished");
  // Everything is stopped before returning, because the stages still use the logger, which belongs
  // to the caller.
  stop_all();
  return Ok();
}

}  // namespace fq::agent
