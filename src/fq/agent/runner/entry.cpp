#include "fq/agent/runner/entry.h"

#include <pthread.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "fq/agent/build_info.h"
#include "fq/agent/graph_run/run.h"
#include "fq/agent/runner/dns_watcher.h"
#include "fq/agent/runner/leader_start.h"
#include "fq/agent/runner/profiler.h"
#include "fq/agent/runner/runner.h"
#include "fq/agent/runner/service.h"
#include "fq/base/format.h"
#include "fq/base/problems.h"
#include "fq/base/task.h"
#include "fq/expr/pattern_library.h"
#include "fq/holders/process_runtime.h"
#include "fq/metrics/promstats.h"
#include "fq/metrics/registry.h"
#include "fq/metrics/stats_server.h"
#include "fq/platform/service_manager.h"
#include "fq/runtime/env.h"
#include "fq/runtime/fatal_notice.h"
#include "fq/runtime/logger.h"
#include "fq/runtime/start_task.h"

#ifndef FQ_BUILD_TIME
#define FQ_BUILD_TIME __DATE__ " " __TIME__
#endif

namespace fq::agent {

namespace {

// Signals arrive on one task that waits for them synchronously, so nothing runs in a signal
// handler. SIGHUP and SIGQUIT stop the agent gracefully as SIGINT and SIGTERM do (their default
// action would end it without flushing its cursors or logs); SIGUSR1 is logged and ignored.
class SignalWatch {
 public:
  // Call before any other thread starts, so every thread inherits the blocked mask.
  SignalWatch() {
    sigemptyset(&set_);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1}) sigaddset(&set_, sig);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  }
  void Start(runtime::Logger& logger) {
    task_ = StartNamedTask("signal-watch", [this, &logger] {
      while (true) {
        int sig = 0;
        if (sigwait(&set_, &sig) != 0) continue;
        if (sig == SIGUSR1) {
          logger.Info("Received signal %q, which the agent ignores", SignalName(sig));
          continue;
        }
        (void)signals.TrySend(sig);
      }
    });
    task_.Detach();  // blocked in sigwait for the life of the process
  }
  Channel<int> signals{1};

  static std::string SignalName(int sig) {
    switch (sig) {
      case SIGINT:
        return "interrupt";
      case SIGTERM:
        return "terminated";
      case SIGHUP:
        return "hangup";
      case SIGQUIT:
        return "quit";
      case SIGUSR1:
        return "user defined signal 1";
      default:
        return Sprintf("signal %d", sig);
    }
  }

 private:
  sigset_t set_;
  Task task_;
};

void WaitForShutdown(runtime::Logger& logger, const Context& root, const Context& self_shutdown,
                     const CancelFunc& cancel_root, SignalWatch& signals) {
  logger.Info("Waiting for termination signals SIGINT or SIGTERM");
  std::optional<int> sig;
  switch (Select({DoneCase(self_shutdown), DoneCase(root), RecvCase(signals.signals, sig)})) {
    case 0:
      if (!root.IsDone()) {
        logger.Info("Agent self shutdown context is done");
        break;
      }
      [[fallthrough]];
    case 1:
      logger.Info("Agent context is done");
      break;
    default:
      logger.Info("Received termination signal %q", SignalWatch::SignalName(sig.value_or(0)));
  }
  cancel_root();
}

void HandleGracefulShutdown(runtime::Logger& logger, const Context& root,
                            const Context& self_shutdown, const CancelFunc& cancel_root,
                            Channel<bool>& runner_stopped, SignalWatch& signals,
                            const std::shared_ptr<platform::kubernetes::K8sLeaderEngine>& leader) {
  WaitForShutdown(logger, root, self_shutdown, cancel_root, signals);
  StopLeaderEngine(logger, leader);
  logger.Debug("Shutdown period %v started", kShutdownPeriod);
  if (!runner_stopped.ReceiveFor(kShutdownPeriod)) {
    logger.Fatal("Agent runner did not stop within allowed shutdown period %v", kShutdownPeriod);
  }
  logger.Debug("Agent runner stopped gracefully. Exiting");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // lets the last lines out
}

constexpr std::string_view kConfigTestFailed = "Configuration test failed";

// In a configuration test the inputs that read files, containers, pods or commands read this
// file of the working folder instead.
constexpr std::string_view kConfigTestInput = "input.log";

bool ConfigTestInputMissing() {
  std::error_code ec;
  return !std::filesystem::exists(std::string(kConfigTestInput), ec);
}

// Said with the verdict and at the start: without the file those inputs read nothing, and each
// logs that it cannot open it.
constexpr std::string_view kNoConfigTestInput =
    "no input.log in the working folder: the inputs that read files, containers, pods or "
    "commands read that file in a configuration test, so they read nothing";

// A fatal end on an error: the log keeps its text, the console notice says what is wrong as a
// person reads it when the error carries its problems.
[[noreturn]] void FatalOn(runtime::Logger& logger, const Error& err) {
  runtime::SetFatalNoticeLines(ProblemNotice(err));
  logger.Fatal("%s", err.message());
}

// The verdict of a configuration test, in the log file and on the console: whether the
// configuration loaded. A configuration that does not load ends the process at fatal level
// before this, with the same label on standard error.
int ReportConfigTest(runtime::Logger& logger, const AgentRunner& runner,
                     std::optional<Duration> period) {
  const Metadata& md = runner.metadata();
  const std::string source = md.LocalConfig() ? md.ConfPath : md.APIEndpoint;
  std::string verdict =
      runner.Loaded()
          ? Sprintf(
                "Configuration test passed: the configuration from %s loaded and ran for %v%s",
                source, period.value_or(Duration::zero()),
                ConfigTestInputMissing() ? "; " + std::string(kNoConfigTestInput) : std::string())
          : Sprintf("%s: the configuration from %s did not load within %v", kConfigTestFailed,
                    source, period.value_or(Duration::zero()));
  if (runner.Loaded()) {
    logger.Info("%s", verdict);
  } else {
    logger.Error("%s", verdict);
  }
  // A configuration test always logs into its file, so the console has not seen the line.
  verdict += '\n';
  std::FILE* console = runner.Loaded() ? stdout : stderr;
  std::fputs(verdict.c_str(), console);
  std::fflush(console);
  return runner.Loaded() ? 0 : 1;
}

// How this program assembles each graph run.
GraphAssemblyOptions ProcessGraphAssembly() {
  GraphAssemblyOptions assembly;
  assembly.watch_master = SourceDiscovery();
  return assembly;
}

}  // namespace

std::expected<Flags, FlagsError> ParseFlags(int argc, const char* const* argv) {
  Flags flags;
  CLI::App app("FernQuill telemetry agent", "fernquill");
  app.allow_windows_style_options(false);
  app.add_option("-c,--c", flags.config, "Config file path")->default_str("config.yml");
  app.add_flag("-i,--i", flags.interactive, "Interactive non-service mode");
  app.add_option("-s,--s", flags.service,
                 "Service control command: start, stop, restart, install, uninstall");
  app.add_flag("-p,--p", flags.pprof, "Enable pprof webserver");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    return std::unexpected(FlagsError{app.help(), true});
  } catch (const CLI::ParseError& e) {
    return std::unexpected(FlagsError{Sprintf("%s\n%s", e.what(), app.help()), false});
  }
  return flags;
}

ConfigTestPeriod ReadConfigTestPeriod(const std::optional<std::string>& value) {
  ConfigTestPeriod out;
  if (!value || value->empty()) return out;
  auto parsed = ParseDuration(*value);
  if (!parsed) {
    out.period = kDefaultConfigTestPeriod;
    out.warning =
        Sprintf("Invalid FQ_CONFIG_TEST_PERIOD=%q so agent will use default config test period %v",
                *value, kDefaultConfigTestPeriod);
    return out;
  }
  out.period = *parsed;
  out.info = Sprintf("Agent will use custom config test period %v", *parsed);
  return out;
}

bool NonServiceMode(const Flags& flags, bool as_docker, bool service_manager, bool interactive) {
  if (as_docker || flags.interactive) return true;
  if (service_manager && !interactive) return false;
  return flags.service.empty();
}

int Main(int argc, char** argv) {
  SignalWatch signals;  // before any task starts
  runtime::Logger& logger = runtime::GetDefaultLogger();

  auto flags = ParseFlags(argc, argv);
  if (!flags) {
    std::fputs(flags.error().text.c_str(), flags.error().help ? stdout : stderr);
    return flags.error().help ? 0 : 2;
  }

  runtime::Vars& vars = runtime::env::ProcessVars();
  Metadata md;
  md.ConfPath = flags->config;
  md.SSLKeyLogFile = runtime::env::Lookup("SSLKEYLOGFILE").value_or("");
  md.SkipConfDownload = vars.IsEnabled("FQ_SKIP_CONF_DOWNLOAD");
  md.APIEndpoint = runtime::env::Lookup("FQ_API_ENDPOINT").value_or("");
  if (md.APIEndpoint.empty()) md.APIEndpoint = "https://api.fernquill.example";
  md.DisableFQBackend = vars.IsEnabled("FQ_BACKEND_DISABLED");
  md.DisableConfigReload = vars.IsEnabled("FQ_DISABLE_CONF_RELOAD");
  md.DisableAPITLSVerification = vars.IsEnabled("FQ_DISABLE_API_TLS_VERIFICATION");

  auto test_env = runtime::env::Lookup("FQ_CONFIG_TEST_PERIOD");
  ConfigTestPeriod test_period = ReadConfigTestPeriod(test_env);
  if (!test_period.warning.empty()) logger.Warn("%s", test_period.warning);
  if (!test_period.info.empty()) logger.Info("%s", test_period.info);
  md.RunningConfigTest = test_env.has_value() && !test_env->empty();
  if (md.RunningConfigTest) {
    runtime::SetFatalNoticeLabel(std::string(kConfigTestFailed));
    if (ConfigTestInputMissing()) logger.Warn("Configuration test: %s", kNoConfigTestInput);
  }

  auto mode = GetAgentMode(vars);
  if (!mode) logger.Fatal("%s", mode.error().message());
  md.AgentMode = *mode;
  md.Logger = &logger;

  auto [root, cancel_root] = test_period.period ? WithTimeout(Background(), *test_period.period)
                                                : WithCancel(Background());
  auto [self_shutdown, cancel_self] = WithCancel(root);
  Channel<bool> runner_stopped(1);

  // Resolves through the cluster's DNS service; a later change of its address ends the agent
  // so that it starts again with a fresh resolver. Lives as long as the process.
  std::unique_ptr<DNSWatcher> dns;
  if (vars.IsEnabled("FQ_ENABLE_TRAFFIC_TRACER")) {
    DNSWatcherOptions dns_options;
    dns_options.required = !vars.Get("FQ_SERVICE_DNS_REQUIRED").empty();
    dns = DNSWatcher::Start(logger, cancel_self, std::move(dns_options));
  }

  CheckAndStartProfiler(flags->pprof, vars, logger);
  if (metrics::exp::TryStartFromEnv("STORE_PORT", vars, logger)) {
    metrics::PublishExpvar([] { return holders::ProcessRuntime::Process().GetOnboardingState(); });
  }

  if (!NonServiceMode(*flags, runtime::env::Lookup("FERNQUILL_AS_DOCKER").has_value(),
                      platform::ServiceManagerAvailable(), platform::IsInteractive())) {
    ServiceHandlerOptions service_options;
    service_options.runner.assembly = ProcessGraphAssembly();
    ServiceHandler handler(md, std::move(service_options));
    if (auto r = handler.Handle(flags->service); !r) logger.Fatal("%s", r.error().message());
    return 0;
  }

  signals.Start(logger);
  logger.Info("Running agent in non-service mode");
  RunnerOptions runner_options;
  runner_options.assembly = ProcessGraphAssembly();
  AgentRunner runner(md, std::move(runner_options));
  if (auto r = runner.InitGlobals(); !r) FatalOn(logger, r.error());
  logger.Info("Build version %q time %q", FQ_BUILD_VERSION, FQ_BUILD_TIME);
  logger.Info("Running on os %s, arch %s, built with g++ %d.%d", "linux", "amd64", __GNUC__,
              __GNUC_MINOR__);

  // The runs find the engine in the process's holder; a start that timed out still hands it
  // over, since it may lead later, and shutdown stops it.
  auto leader = InitLeaderEngineIfEnabled(logger, vars, md.AgentMode);
  holders::ProcessRuntime::Process().SetLeaderEngine(leader);

  Task run = runtime::StartTask(
      logger, "agent.Runner", [&, root = root, self = self_shutdown, cancel_self = cancel_self] {
        if (auto r = runner.Run(root, self, cancel_self, runner_stopped); !r) {
          FatalOn(logger, r.error());
        }
      });
  HandleGracefulShutdown(logger, root, self_shutdown, cancel_root, runner_stopped, signals,
                         leader);
  run.Join();
  if (md.RunningConfigTest) return ReportConfigTest(logger, runner, test_period.period);
  return 0;
}

}  // namespace fq::agent
