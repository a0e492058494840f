#include "fq/agent/runner/runner.h"

#include <cstdlib>
#include <filesystem>
#include <tuple>

#include "fq/agent/build_info.h"
#include "fq/agent/compactor_run/run.h"
#include "fq/agent/graph_run/run.h"
#include "fq/agent/runner/poller.h"
#include "fq/agent/workflow_run/run.h"
#include "fq/backend/client/client.h"
#include "fq/backend/secret/manager.h"
#include "fq/base/ascii.h"
#include "fq/base/format.h"
#include "fq/base/problems.h"
#include "fq/config/v2/apikey.h"
#include "fq/config/v2/config.h"
#include "fq/config/v3/config.h"
#include "fq/config/v3/validation.h"
#include "fq/graph/nodespec/lookup.h"
#include "fq/holders/process_runtime.h"
#include "fq/metrics/promstats.h"
#include "fq/net/tls.h"
#include "fq/runtime/env.h"
#include "fq/runtime/fatal_notice.h"
#include "fq/runtime/host.h"
#include "fq/runtime/logger.h"
#include "fq/runtime/start_task.h"
#include "fq/stores/aws/builder.h"

namespace fq::agent {

namespace {

class OneStepRun final : public PreparedRun {
 public:
  OneStepRun(AgentRunFunc run, Context ctx, AgentRunRequest req)
      : run_(std::move(run)), ctx_(std::move(ctx)), req_(std::move(req)) {}
  Result<void> Start() override { return Ok(); }
  Result<void> Wait() override { return run_(ctx_, req_); }

 private:
  AgentRunFunc run_;
  Context ctx_;
  AgentRunRequest req_;
};

class PreparedGraphRun final : public PreparedRun {
 public:
  explicit PreparedGraphRun(std::unique_ptr<GraphRun> run) : run_(std::move(run)) {}
  Result<void> Start() override { return run_->Start(); }
  Result<void> Wait() override {
    Channel<bool> never_stopped(1);
    Channel<bool> started(1);
    return run_->Wait(never_stopped, started);
  }

 private:
  std::unique_ptr<GraphRun> run_;
};

// Checked when prepared; made again at the start, which takes the onboarding switch the stop
// of the previous run may have turned off.
class PreparedWorkflowRun final : public PreparedRun {
 public:
  PreparedWorkflowRun(Context ctx, WorkflowRunParams params, const Metadata* md)
      : ctx_(std::move(ctx)), params_(std::move(params)), md_(md) {}
  Result<void> Start() override {
    params_.DisableOnboarding = md_->DisableOnboarding;
    auto run = PrepareWorkflowRun(ctx_, params_);
    if (!run) return std::unexpected(run.error());
    run_ = std::move(*run);
    return run_->Start();
  }
  Result<void> Wait() override {
    if (!run_) return Errorf("the workflow run was not started");
    return run_->Wait();
  }

 private:
  Context ctx_;
  WorkflowRunParams params_;
  const Metadata* md_;
  std::unique_ptr<WorkflowRun> run_;
};

// The backend client as the configuration manager sees it.
class BackendConfigClient final : public ConfigClient {
 public:
  explicit BackendConfigClient(std::shared_ptr<backend::client::Client> client)
      : client_(std::move(client)) {}
  Result<model::Conf> FetchConfig(const Context& ctx) override { return client_->FetchConfig(ctx); }

 private:
  std::shared_ptr<backend::client::Client> client_;
};

// Content and last update: what makes two fetched configurations the same one.
bool SameFetched(const model::IConfig& a, const model::IConfig& b) {
  if (a.GetVersion() != b.GetVersion() || a.GetLastUpdated() != b.GetLastUpdated()) return false;
  auto ya = a.GetConfigYmlContent();
  auto yb = b.GetConfigYmlContent();
  return ya && yb && *ya == *yb;
}

}  // namespace

AgentPrepareFunc RunOnly(AgentRunFunc run) {
  return
      [run = std::move(run)](const Context& ctx,
                             const AgentRunRequest& req) -> Result<std::unique_ptr<PreparedRun>> {
        return std::unique_ptr<PreparedRun>(std::make_unique<OneStepRun>(run, ctx, req));
      };
}

AgentRuns DefaultAgentRuns(GraphAssemblyOptions assembly) {
  AgentRuns runs;
  runs.graph = [build = NewGraphBuild(std::move(assembly))](
                   const Context& ctx,
                   const AgentRunRequest& req) -> Result<std::unique_ptr<PreparedRun>> {
    auto cfg = config::v3::CastConfigToV3(*req.config);
    if (!cfg) return std::unexpected(cfg.error());
    RunV3Params params;
    params.Logger = req.md->Logger;
    params.Config = std::shared_ptr<const config::v3::Config>(req.config, *cfg);
    params.APIEndpoint = req.md->APIEndpoint;
    params.APIKey = req.md->APIKey;
    params.BackendEnabled = !req.md->DisableFQBackend;
    params.DisableOnboarding = req.md->DisableOnboarding;
    params.OnboardingPeriod = req.md->OnboardingPeriod;
    params.StartReason = req.start_method;
    params.AgentMode = req.md->AgentMode;
    params.RunningConfigTest = req.md->RunningConfigTest;
    params.ConfigFromBackend = !req.md->LocalConfig();
    params.APITLSVerificationDisabled = req.md->DisableAPITLSVerification;
    params.AdminClient = req.admin_client;
    auto run = PrepareGraphRun(ctx, params, build);
    if (!run) return std::unexpected(run.error());
    return std::unique_ptr<PreparedRun>(std::make_unique<PreparedGraphRun>(std::move(*run)));
  };
  // One for all the workflow runs of this agent: a reload resumes every continuing file where
  // the stopped run left it.
  runs.workflow = [hand_over = std::make_shared<ingest::file::HandOver>()](
                      const Context& ctx,
                      const AgentRunRequest& req) -> Result<std::unique_ptr<PreparedRun>> {
    auto cfg = config::v2::CastConfigToV2(*req.config);
    if (!cfg) return std::unexpected(cfg.error());
    WorkflowRunParams params;
    params.Logger = req.md->Logger;
    params.Config = std::shared_ptr<const config::v2::Config>(req.config, *cfg);
    params.APIEndpoint = req.md->APIEndpoint;
    params.APIKey = req.md->APIKey;
    params.BackendEnabled = !req.md->DisableFQBackend;
    params.DisableOnboarding = req.md->DisableOnboarding;
    params.OnboardingPeriod = req.md->OnboardingPeriod;
    params.RunningConfigTest = req.md->RunningConfigTest;
    params.Filter = WorkflowFilterFromVars(runtime::env::ProcessVars());
    params.StartMethod = req.start_method;
    params.AgentMode = req.md->AgentMode;
    params.AdminClient = req.admin_client;
    params.FileHandOver = hand_over;
    if (req.cancel_self_shutdown)
      params.CancelSelfShutdown = [c = req.cancel_self_shutdown] { c(); };
    if (auto checked = PrepareWorkflowRun(ctx, params); !checked) {
      return std::unexpected(checked.error());
    }
    return std::unique_ptr<PreparedRun>(
        std::make_unique<PreparedWorkflowRun>(ctx, std::move(params), req.md));
  };
  runs.compactor = RunOnly([](const Context& ctx, const AgentRunRequest& req) -> Result<void> {
    CompactorServiceParams params;
    params.logger = req.md->Logger;
    params.api_endpoint = req.md->APIEndpoint;
    params.api_key = req.md->APIKey;
    params.disable_api_tls_verification = req.md->DisableAPITLSVerification;
    params.org_id = req.config ? req.config->GetOrgID() : std::string();
    params.tag = req.config ? req.config->GetTag() : std::string();
    params.admin_client = req.admin_client;
    params.backend_enabled = !req.md->DisableFQBackend;
    params.start_reason = req.start_method;
    return RunCompactorService(ctx, params);
  });
  return runs;
}

AgentRunner::AgentRunner(Metadata md, RunnerOptions options)
    : md_(std::move(md)),
      options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : SystemClock()),
      vars_(options_.vars != nullptr ? *options_.vars : runtime::env::ProcessVars()),
      logger_(md_.Logger != nullptr ? *md_.Logger : runtime::GetDefaultLogger()) {
  md_.Logger = &logger_;
  AgentRuns defaults = DefaultAgentRuns(options_.assembly);
  if (!options_.runs.graph) options_.runs.graph = defaults.graph;
  if (!options_.runs.workflow) options_.runs.workflow = defaults.workflow;
  if (!options_.runs.compactor) options_.runs.compactor = defaults.compactor;
  if (!options_.runs_node_type) options_.runs_node_type = NodeTypesRun(options_.assembly);
  if (!options_.node_specs) options_.node_specs = graph::NodeSpecLookupOf();
  if (!options_.new_config_handler) {
    options_.new_config_handler =
        [](const std::vector<ManagerOption>& opts) -> Result<std::unique_ptr<ConfigHandler>> {
      auto m = NewManager(opts);
      if (!m) return m.error();
      return std::unique_ptr<ConfigHandler>(std::move(*m));
    };
  }
}

AgentRunner::~AgentRunner() {
  if (agent_cancel_) agent_cancel_();
  if (agent_task_.joinable()) agent_task_.Join();
}

std::optional<std::string> AgentRunner::Getenv(const char* name) const {
  if (options_.getenv) return options_.getenv(name);
  return runtime::env::Lookup(name);
}

// The service's log folder: "fernquill" in the user's configuration folder, made on first use.
// Only the owner may enter it (a folder without the execute bit could not hold the log).
Result<std::string> AgentRunner::ServiceLogDir() const {
  std::string base;
  if (auto xdg = Getenv("XDG_CONFIG_HOME"); xdg && !xdg->empty()) {
    base = *xdg;
  } else if (auto home = Getenv("HOME"); home && !home->empty()) {
    base = (std::filesystem::path(*home) / ".config").string();
  } else {
    return Errorf("failed to get AppData directory, err: %v",
                  "neither XDG_CONFIG_HOME nor HOME is set");
  }
  auto dir = std::filesystem::path(base) / "fernquill";
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (!ec) {
      std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::replace, ec);
    }
    if (ec) return Errorf("failed to create logging directory, err: %v", ec.message());
  }
  return dir.string();
}

namespace {

// A key that cannot be had. Without FQ_API_KEY it is most often a first local try of the
// agent, which needs no backend: the message says how to run without one.
Error KeyRefused(const Error& why, bool unset) {
  Error refused = Errorf("invalid FQ_API_KEY agent will not start, err: %v", why);
  if (unset) {
    refused = Errorf(
        "%v; set FQ_API_KEY to the agent's key, or FQ_BACKEND_DISABLED=1 to run on the local "
        "configuration file without the backend",
        refused);
  }
  return Errorf("failed to init api key, err: %v", refused);
}

}  // namespace

Result<void> AgentRunner::InitGlobals() {
  // Log file: a container's console is its log, unless a configuration test wants the file.
  if (!Getenv("FERNQUILL_AS_DOCKER").has_value() || md_.RunningConfigTest) {
    std::string dir = options_.log_dir;
    if (dir.empty() && md_.Mode == RunMode::kService) {
      auto service_dir = ServiceLogDir();
      if (!service_dir) {
        return Errorf("failed to set log output, err: %v",
                      Errorf("failed to get logging path, err: %v", service_dir.error()));
      }
      dir = *service_dir;
    }
    if (dir.empty()) {
      std::error_code ec;
      auto cwd = std::filesystem::current_path(ec);
      if (ec) return Errorf("failed to set log output, err: %v", ec.message());
      dir = cwd.string();
    }
    std::string path = (std::filesystem::path(dir) / "fernquill.log").string();
    logger_.Info("Logging into %s", path);
    logger_.SetLogFilePath(path);
  }

  // The key material of every TLS connection, for a debugger of the agent's traffic.
  if (auto r = net::EnableKeyLog(md_.SSLKeyLogFile, logger_); !r) {
    return Errorf("failed to set SSLKeyLogFile, err: %v", r.error());
  }

  // The secret providers the cloud clients read the hosted agent's own keys through.
  stores::aws::SetProcessSecretManagerCreator(backend::secret::Creator());

  // API key: FQ_API_KEY, else the registry's key.
  config::v2::Environment env;
  env.process = [this](std::string_view name) {
    return Getenv(std::string(name).c_str()).value_or("");
  };
  std::unique_ptr<config::v2::RegistryReader> own_registry;
  config::v2::RegistryReader* registry = options_.registry;
  if (registry == nullptr) {
    own_registry = config::v2::NewRegistryReader();
    registry = own_registry.get();
  }
  auto key = config::v2::APIKey(md_.AppPath, env, *registry);
  if (md_.LocalConfig()) {
    logger_.Info("Skipping config download. Agent will use config from local path %q",
                 md_.ConfPath);
    md_.APIKey = key ? *key : PlaceholderAPIKey();
  } else {
    if (!key) return KeyRefused(key.error(), Getenv("FQ_API_KEY").value_or("").empty());
    md_.APIKey = *key;
  }
  // The placeholder serves local runs only; a key that reaches the backend has the key's form,
  // so it can never change where the configuration request goes.
  if (!md_.DisableFQBackend) {
    if (!key) return KeyRefused(key.error(), Getenv("FQ_API_KEY").value_or("").empty());
    if (!config::v2::ValidateAPIKey(ascii::ToLower(md_.APIKey))) {
      return Errorf("failed to init api key, err: %v",
                    Errorf("invalid FQ_API_KEY agent will not start, err: %v",
                           Error("invalid api token format")));
    }
  }

  // Local configuration path.
  if (md_.LocalConfig()) {
    if (std::string p = vars_.Get("FQ_CONF_PATH"); !p.empty()) md_.ConfPath = p;
  }

  // Check period.
  CheckPeriods periods = ReadCheckPeriods(vars_.Get("FQ_CONF_CHECK_INTERVAL"));
  if (!periods.warning.empty()) logger_.Warn("%s", periods.warning);
  md_.ConfCheckPeriod = periods.check;
  md_.OnboardingPeriod = periods.onboarding;

  // Backend client.
  std::vector<ManagerOption> opts = {WithLogger(logger_), WithClock(clock_)};
  if (!md_.DisableFQBackend) {
    std::shared_ptr<ConfigClient> config_client = options_.config_client;
    if (!config_client) {
      if (md_.DisableAPITLSVerification) {
        logger_.Warn(
            "FQ_DISABLE_API_TLS_VERIFICATION is set: the backend's certificate is not verified");
      }
      backend::client::Options client_opts;
      client_opts.version = FQ_BUILD_VERSION;
      auto made = backend::client::Client::NewClient(
          std::make_shared<backend::client::StaticRuntime>("", md_.APIKey), logger_,
          md_.APIEndpoint, md_.APIKey, md_.DisableAPITLSVerification, std::move(client_opts));
      if (!made) return std::unexpected(made.error());
      admin_ = *made;
      config_client = std::make_shared<BackendConfigClient>(admin_);
    }
    opts.push_back(WithAdminClient(config_client));
  }
  if (md_.LocalConfig()) opts.push_back(WithLocalPath(md_.ConfPath));
  if (md_.DisableConfigReload) {
    opts.push_back(WithShouldReloadFn([](const model::IConfig&) { return false; }));
  }
  auto handler = options_.new_config_handler(opts);
  if (!handler) return Errorf("failed to create new config manager, err: %v", handler.error());
  handler_ = std::move(*handler);
  return Ok();
}

Result<ConfigPtr> AgentRunner::PollCheck(const Context& ctx) {
  logger_.Debug("checking with backend for config updates");
  auto cfg = handler_->FetchLatest(ctx);
  if (!cfg) return Errorf("failed to fetch config so cannot reload, err: %v", cfg.error());
  // An onboarding agent restarts at every check, and the restart runs without onboarding.
  if (Onboarding()) {
    logger_.Debug("Config should be reloaded to exit onboarding state");
    return cfg;
  }
  if (handler_->ShouldReload(**cfg)) {
    logger_.Debug("Config should be reloaded");
    return cfg;
  }
  logger_.Debug("Config did not change or config reload is disabled, LastUpdated: %v",
                FormatConfigTime((*cfg)->GetLastUpdated()));
  return ConfigPtr();
}

bool AgentRunner::Onboarding() const {
  // The process holder's state is the last workflow run's: a graph run decides its own.
  return md_.AgentMode == model::kAgentModeStandalone && workflow_running_->load() &&
         holders::ProcessRuntime::Process().GetOnboardingState();
}

std::string AgentRunner::ConfigSource() const {
  if (md_.LocalConfig()) return "config file " + md_.ConfPath;
  return "config from " + md_.APIEndpoint;
}

Result<void> AgentRunner::Validate(const ConfigPtr& config) {
  Result<void> valid = Ok();
  if (config->GetVersion() == "v3") {
    // The graph is checked against the node types this program runs as well.
    auto v3 = config::v3::CastConfigToV3(*config);
    if (!v3) return Errorf("Agent cannot start with given config, err: %v", v3.error());
    config::v3::ValidationError report;
    valid = config::v3::ValidateConfigV3(
        **v3, report,
        {.catalogue = options_.node_specs, .runs_node_type = options_.runs_node_type});
    // A document that runs but loses what it reads says so at every load.
    if (valid) {
      const auto warnings = report.Warnings();
      for (const auto& w : warnings) logger_.Warn("Config: %s", w);
      if (!warnings.empty()) {
        std::vector<std::string> notice{Sprintf("%s has %d warning%s", ConfigSource(),
                                                warnings.size(), warnings.size() == 1 ? "" : "s")};
        for (const auto& w : warnings) notice.push_back("  " + w);
        runtime::ConsoleNotice("WARN", notice);
      }
    }
  } else {
    valid = config->Validate();
  }
  if (!valid) {
    return WithProblemsOf(
        Errorf("Invalid config of version %s, err: %v", config->GetVersion(), valid.error()),
        valid.error(), ConfigSource());
  }
  return Ok();
}

Result<AgentRunner::Prepared> AgentRunner::PrepareAgent(const ConfigPtr& config,
                                                        std::string_view start_method,
                                                        const CancelFunc& cancel_self) {
  if (auto v = Validate(config); !v) return std::unexpected(v.error());
  AgentPrepareFunc prepare;
  if (md_.AgentMode == model::kAgentModeCompactor) {
    prepare = options_.runs.compactor;
  } else if (config->GetVersion() == "v3") {
    prepare = options_.runs.graph;
  } else if (config->GetVersion() == "v2") {
    auto v2 = config::v2::CastConfigToV2(*config);
    if (!v2) return Errorf("Agent cannot start with given config, err: %v", v2.error());
    prepare = options_.runs.workflow;
  } else {
    return Errorf("Agent cannot start with unsupported version %s of config", config->GetVersion());
  }
  auto [agent_ctx, cancel] = WithCancel(runs_ctx_);
  AgentRunRequest req{&md_, config, std::string(start_method), cancel_self, admin_};
  auto run = prepare(agent_ctx, req);
  if (!run) {
    cancel();
    return Errorf("Failed to start the agent, err: %v", run.error());
  }
  return Prepared{config, std::shared_ptr<PreparedRun>(std::move(*run)), cancel};
}

Result<void> AgentRunner::LaunchAgent(Prepared prepared) {
  const ConfigPtr& config = prepared.config;
  handler_->SetCurrent(config);
  starts_.fetch_add(1);
  logger_.SetLevelWithName(config->GetLogLevel());
  if (auto v3 = config::v3::CastConfigToV3(*config); v3 && (*v3)->FQSettings.Logs.SecureLogging) {
    logger_.EnableSecureLogging();
  }
  if (auto v2 = config::v2::CastConfigToV2(*config); v2 && (*v2)->FQSettings.Logs.SecureLogging) {
    logger_.EnableSecureLogging();
  }
  // Set before the start, which returns only once the run is up: a check that comes in
  // between sees the workflow run it is about to ask about.
  workflow_running_->store(md_.AgentMode != model::kAgentModeCompactor &&
                           config->GetVersion() == "v2");
  if (auto r = prepared.run->Start(); !r) {
    workflow_running_->store(false);
    prepared.cancel();
    return Errorf("Failed to start the agent, err: %v", r.error());
  }
  running_ = config;
  agent_cancel_ = prepared.cancel;
  if (agent_task_.joinable()) agent_task_.Join();
  agent_task_ = runtime::StartTask(logger_, "agent.RunConfig",
                                   [stopped = agent_stopped_, run = std::move(prepared.run)] {
                                     auto r = run->Wait();
                                     AgentEnd end;
                                     if (!r) end.err = r.error();
                                     (void)stopped->TrySend(std::move(end));
                                   });
  return Ok();
}

Result<void> AgentRunner::StartAgent(const ConfigPtr& config, std::string_view start_method,
                                     const CancelFunc& cancel_self) {
  auto prepared = PrepareAgent(config, start_method, cancel_self);
  if (!prepared) return std::unexpected(prepared.error());
  return LaunchAgent(std::move(*prepared));
}

Result<void> AgentRunner::Reload(const ConfigPtr& config, bool stale,
                                 const CancelFunc& cancel_self) {
  // The poller checks on its own task: a check made while the previous reload was still
  // stopping the old run compared the file with the configuration before that reload, and may
  // have found the one now running. A check against the running configuration stands (an
  // onboarding agent and a workflow that came into force or expired reload the same document).
  if (stale && !handler_->ShouldReload(*config)) {
    logger_.Debug("Config is already running, LastUpdated: %v",
                  FormatConfigTime(config->GetLastUpdated()));
    return Ok();
  }
  // A refused configuration is logged once and tried again only once it changes.
  if (refused_ && SameFetched(*refused_, *config)) {
    logger_.Debug("Config did not change since it was refused, LastUpdated: %v",
                  FormatConfigTime(config->GetLastUpdated()));
    return Ok();
  }
  // A configuration that cannot run must not stop the one that does.
  auto next = PrepareAgent(config, kStartMethodOnConfReload, cancel_self);
  if (!next) {
    logger_.Error("%v, so the running config goes on", next.error());
    if (const auto* p = next.error().Find<Problems>()) {
      for (const auto& line : p->Lines()) logger_.Error("Refused config: %s", line);
    }
    refused_ = config;
    return Ok();
  }
  bool workflows = config->GetVersion() == "v2";
  logger_.Info(workflows ? "Config has changed and workflows will be reloaded. Stopping "
                           "existing workflows"
                         : "Config has changed and pipelines will be reloaded. Stopping "
                           "existing pipelines");
  if (auto r = StopAgent(kReloadStopTimeout); !r) return r;
  logger_.Info(workflows ? "Successfully stopped existing workflows"
                         : "Successfully stopped existing pipelines");
  auto started = LaunchAgent(std::move(*next));
  if (started) {
    refused_.reset();
    return Ok();
  }
  // What failed only shows when the run starts (an input that cannot be fed, a cursor store
  // that cannot start): the previous configuration runs again.
  logger_.Error("%v, so the previous config starts again", started.error());
  refused_ = config;
  ConfigPtr previous = running_;
  if (!previous) return started;
  return StartAgent(previous, kStartMethodOnConfReload, cancel_self);
}

Result<void> AgentRunner::StopAgent(Duration timeout) {
  if (agent_cancel_) agent_cancel_();
  auto [wait_ctx, cancel] = WithTimeout(Background(clock_), timeout);
  auto end = agent_stopped_->Receive(wait_ctx);
  cancel();
  if (!end) {
    // The run ignores its cancellation: leave its task behind, the process ends.
    agent_task_.Detach();
    return Errorf("Agent did not stop within allowed timeout period %v", timeout);
  }
  return AfterStop(*end);
}

Result<void> AgentRunner::AfterStop(const AgentEnd& end) {
  if (agent_task_.joinable()) agent_task_.Join();
  // Once an onboarding agent has stopped, every later start runs without onboarding.
  if (Onboarding()) md_.DisableOnboarding = true;
  workflow_running_->store(false);
  // The next run starts the exposition again with its own switches.
  metrics::promstats::Stop();
  if (end.err) return Errorf("Failed to start the agent, err: %v", *end.err);
  return Ok();
}

Result<void> AgentRunner::Loop(const Context& root, const Context& self_shutdown,
                               const CancelFunc& cancel_self) {
  // The runs hang below a context of the runner's own. When either context of the runner ends,
  // the running workflow run is first told that the agent itself stops (its inputs then make no
  // last read but flush what their framers hold; the next run's start clears it), and only then
  // cancelled.
  CancelFunc cancel_runs;
  std::tie(runs_ctx_, cancel_runs) = WithCancel(Background(clock_));
  // The loop may wake on a context's end before these run: it tells the run first as well.
  auto tell_run = [workflow = workflow_running_] {
    if (workflow->load()) holders::ProcessRuntime::Process().SetAgentStopping();
  };
  auto agent_stops = [tell_run, cancel_runs] {
    tell_run();
    cancel_runs();
  };
  struct Unhook {
    const Context& ctx;
    Context::CallbackId id;
    ~Unhook() { ctx.RemoveOnDone(id); }
  } unhook_root{root, root.OnDone(agent_stops)},
      unhook_self{self_shutdown, self_shutdown.OnDone(agent_stops)};
  Channel<PollResult> results;
  Poller poller(
      logger_, results, md_.ConfCheckPeriod, md_.OnboardingPeriod + std::chrono::seconds(5),
      [this](const Context& ctx) { return PollCheck(ctx); },
      Poller::Options{.clock = &clock_,
                      .onboarding = [this] { return Onboarding(); },
                      .baseline = [this] { return starts_.load(); }});
  poller.Start(root);
  struct StopPoller {
    Poller& poller;
    Channel<PollResult>& results;
    ~StopPoller() { StopPollerAndDrainResults(poller, results); }
  } stop_poller{poller, results};

  auto cfg = handler_->FetchLatest(root);
  if (!cfg || !*cfg) {
    const Error cause = cfg ? Error("no configuration") : cfg.error();
    return WithProblemsOf(Errorf("Failed to fetch config, err: %v", cause), cause, "");
  }
  if (auto r = StartAgent(*cfg, kStartMethodOnStart, cancel_self); !r) return r;

  // The crash and restart test of aggregators: the process ends after the given time.
  const std::string crash_test = vars_.Get(std::string(kReloadTestDurationVar));
  std::unique_ptr<Timer> crash_timer;
  Channel<WallTime> never(0);
  if (!crash_test.empty()) {
    logger_.Info("Aggregator reload duration %v is present", crash_test);
    auto d = ParseDuration(crash_test);
    if (!d) {
      return Errorf("failed to parse %s=%q, err: %v", kReloadTestDurationVar, crash_test,
                    d.error());
    }
    if (*d <= Duration::zero()) {
      return Errorf("Stopping agent after %v due to crash/restart test", crash_test);
    }
    auto t = clock_.NewTimer(*d);
    if (!t) return std::unexpected(t.error());
    crash_timer = std::move(*t);
  }
  struct StopTimer {
    std::unique_ptr<Timer>& t;
    ~StopTimer() {
      if (t) t->Stop();
    }
  } stop_timer{crash_timer};

  std::string last_check_error;
  while (true) {
    std::optional<PollResult> poll;
    std::optional<AgentEnd> end;
    std::optional<WallTime> crash;
    int fired = Select({RecvCase(results, poll), RecvCase(*agent_stopped_, end),
                        RecvCase(crash_timer ? crash_timer->C() : never, crash),
                        DoneCase(self_shutdown), DoneCase(root)});
    switch (fired) {
      case 0: {
        if (!poll) continue;
        if (poll->err) {
          // The same failure at every check (a document that does not parse) is a warning
          // once; it is logged again when it changes.
          std::string text = poll->err->message();
          if (text == last_check_error) {
            logger_.Debug("Failed to check new config updates again, err: %v", *poll->err);
          } else {
            logger_.Warn("Failed to check new config updates, err: %v", *poll->err);
            last_check_error = std::move(text);
          }
          continue;
        }
        last_check_error.clear();
        if (!poll->result) continue;
        if (auto r = Reload(poll->result, poll->baseline != starts_.load(), cancel_self); !r) {
          return r;
        }
        continue;
      }
      case 1:
        if (end && (root.IsDone() || self_shutdown.IsDone())) {
          // The agent stops: its run ended on the cancellation before the loop saw the context.
          logger_.Debug(
              "Context is done so agent runner loop is going to exit after stopping agent "
              "internals");
          return AfterStop(*end);
        }
        if (end && end->err) return Errorf("Failed to start the agent, err: %v", *end->err);
        logger_.Error("Agent stopped unexpectedly");
        return Ok();
      case 2:
        return Errorf("Stopping agent after %v due to crash/restart test", crash_test);
      case 3:
        if (!root.IsDone()) {
          logger_.Debug(
              "Context is done (by self shutdown) so agent runner loop is going to exit after "
              "stopping agent internals");
          tell_run();
          return StopAgent(kExitStopTimeout);
        }
        [[fallthrough]];
      default:
        logger_.Debug(
            "Context is done so agent runner loop is going to exit after stopping agent "
            "internals");
        tell_run();
        return StopAgent(kExitStopTimeout);
    }
  }
}

Result<void> AgentRunner::Run(const Context& root, const Context& self_shutdown,
                              CancelFunc cancel_self_shutdown, Channel<bool>& runner_stopped) {
  if (admin_) {
    // The agent's address as the backend sees it, asked for until it is known.
    runtime::SetHostIPFetchFn([client = admin_, root, &logger = logger_]() -> std::string {
      auto ip = client->FetchAgentIP(root);
      if (ip.error) {
        logger.Warn(
            "Failed to fetch agent self ip from backend. the heartbeat metrics won't have actual "
            "IP address of the agent. Normal execution will proceed as usual, err: %v",
            *ip.error);
      }
      return ip.ip;
    });
  }
  auto r = Loop(root, self_shutdown, cancel_self_shutdown);
  if (admin_) {
    runtime::SetHostIPFetchFn(nullptr);
    admin_->Stop();
  }
  (void)runner_stopped.TrySend(true);
  return r;
}

}  // namespace fq::agent
