/*
 * Decides whether this agent joins leader election, then builds, starts and later stops the engine
 * for it. InitLeaderEngineIfEnabled returns null on each path that yields no engine, and
 * StopLeaderEngine accepts that null, so a caller can pass the pointer along unchecked.
 * LeaseNamespace supplies the namespace for the lease. Errors go to the log and not to the caller.
 */
#include "fq/agent/runner/leader_start.h"

#include "fq/model/k8s_event.h"

namespace fq::agent {

namespace kube = platform::kubernetes;

std::string LeaseNamespace(runtime::Logger& logger, const runtime::Vars& vars,
                           const std::function<std::optional<std::string>(const char*)>& getenv) {
  std::string ns = kube::NamespaceFromEnvironment(
      [&](const char* name) -> std::optional<std::string> {
        // Compares the characters, not the pointers. This one name is answered from vars; other
        // names go to getenv.
        if (std::string_view(name) == kube::kResourceNamespaceVar) return vars.Get(name);
        return getenv(name);
      });
  return ns.empty() ? model::GetResourceNamespace(logger, vars) : ns;
}

std::shared_ptr<kube::K8sLeaderEngine> InitLeaderEngineIfEnabled(
    runtime::Logger& logger, const runtime::Vars& vars, const model::AgentMode& mode,
    std::vector<kube::LeaderOption> extra) {
  if (!vars.IsEnabled("FQ_LEADER_ELECTION_ENABLED")) {
    logger.Debug(
        "Leader election is not enabled because FQ_LEADER_ELECTION_ENABLED is not '1'");
    return nullptr;
  }
  if (mode == "aggregator") {
    logger.Debug(
        "Leader election is not enabled because agent is running in 'aggregator' mode. It's "
        "assumed that one of the processor agents will take leader role");
    return nullptr;
  }
  // The times step down from a 15 s lease to 10 s for renewing and 2 s between tries. Keep that
  // order: renewal has to fit inside the lease, or it could lapse under a live leader.
  std::vector<kube::LeaderOption> options{
      kube::WithleaseDuration(kEntryLeaseDuration),
      kube::WithLeaseNamespace(
          LeaseNamespace(logger, vars, [](const char* n) { return runtime::env::Lookup(n); })),
      kube::WithRenewTime(kEntryRenewTime), kube::WithRetryPeriod(kEntryRetryPeriod)};
  for (auto& o : extra) options.push_back(std::move(o));
  auto engine = kube::K8sLeaderEngine::New(std::move(options));
  // With no engine object there is nothing to keep, unlike the failed start below.
  if (!engine) {
    logger.Error(
        "Failed to obtain leader engine. Agent will continue running but some functionality "
        "might be broken such as k8s event tailing, err: %v",
        engine.error());
    return nullptr;
  }
  if (auto started = (*engine)->Start(); !started) {
    // The election goes on after a timed-out start: keep the engine, it may lead later.
    logger.Error(
        "Failed to start leader election process. Agent will continue running but some "
        "functionality might be broken such as k8s event tailing, err: %v",
        started.error());
  }
  return *engine;
}

void StopLeaderEngine(runtime::Logger& logger, const std::shared_ptr<kube::K8sLeaderEngine>& engine) {
  if (!engine) return;
  if (auto r = engine->Stop(); !r) {
    logger.Warn("Failed to stop leader election engine, err: %v", r.error());
  }
}

}  // namespace fq::agent
