// The heartbeat: once when a run starts (with the reason of the start) and then every minute, the
// run sends one heartbeat item with the agent's build, platform and deployment facts to the
// backend pusher; a processor agent also pings its aggregator at every beat.
//
//   auto strategy = NewGraphBeaterStrategy(GraphBeatRuntime::From(agent_runtime));
//   auto beater = std::make_shared<Beater>(*strategy, logger, clock);
//   beater->Start("on-start");
//   stoppers.Add(beater);  // Stop waits for a beat in progress
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "fq/base/channel.h"
#include "fq/base/clock.h"
#include "fq/base/component.h"
#include "fq/base/task.h"
#include "fq/runtime/stop_register.h"

namespace fq::output {
class BackendPusher;
}
namespace fq::item {
class Factory;
}
namespace fq::rpc::v1 {
class Aggregator;
}
namespace fq::rpc::v2 {
class Aggregator;
}
namespace fq::runtime {
class Logger;
}
namespace fq::holders {
class AgentRuntime;
}

namespace fq::agent {

inline constexpr Duration kBeatInterval = std::chrono::seconds(60);
inline constexpr std::string_view kBeaterName = "UsageBeater";

// One heartbeat; an empty start method is a periodic beat.
class BeaterStrategy {
 public:
  virtual ~BeaterStrategy() = default;
  virtual void Beat(std::string_view start_method) = 0;
};

// The build facts every heartbeat carries, fixed when the program is built.
struct BuildInfo {
  std::string version;
  std::string rc_version;
  std::string commit_id;
  std::string cgo = "0";
};
const BuildInfo& ThisBuild();

// Where the agent runs, as the heartbeat reports it.
struct HostFacts {
  std::string host;
  // Reads the process environment (KUBERNETES_SERVICE_HOST, FERNQUILL_AS_DOCKER).
  std::function<std::optional<std::string>(const char*)> getenv;
  std::string virtual_nic;
  // The agent's address as the backend sees it; "" while unknown.
  std::function<std::string()> source_ip;
  // The live process: runtime::Hostname, std::getenv, the first interface that is up and not the
  // loopback, runtime::GetHostIP.
  static HostFacts Process();
};

// The tags of one heartbeat, either generation's: the build, platform and deployment facts, the
// "reason" of a start and the "envid" custom attribute when there is one.
std::map<std::string, std::string> HeartbeatTags(
    const BuildInfo& build, const HostFacts& host,
    const std::map<std::string, std::string>& custom_attributes, std::string_view start_method);

// The end of every beat, either generation's: a send that failed is logged, and a processor
// agent with an aggregator pings it with the host's name ("Failed to ping aggregator, err: %v").
void FinishBeat(runtime::Logger& logger, const Result<void>& sent, std::string_view agent_mode,
                rpc::v1::Aggregator* aggregator, const std::string& host);
void FinishBeat(runtime::Logger& logger, const Result<void>& sent, std::string_view agent_mode,
                rpc::v2::Aggregator* aggregator, const std::string& host);

// What the graph strategy takes of the run.
struct GraphBeatRuntime {
  std::shared_ptr<output::BackendPusher> fq_pusher;
  std::shared_ptr<rpc::v2::Aggregator> aggregator;
  std::string agent_mode;
  std::string config_id;
  std::string tag;
  std::map<std::string, std::string> custom_attributes;
  std::shared_ptr<item::Factory> item_factory;
  std::shared_ptr<runtime::Logger> logger;
  Clock* clock = &SystemClock();

  static GraphBeatRuntime From(holders::AgentRuntime& runtime);
};

// The graph generation's strategy: the heartbeat travels as a heartbeat item.
class GraphBeaterStrategy final : public BeaterStrategy {
 public:
  GraphBeaterStrategy(GraphBeatRuntime runtime, HostFacts host, BuildInfo build);

  void Beat(std::string_view start_method) override;
  // Later beats go to `pusher` instead of the backend pusher.
  void SetPusher(std::shared_ptr<output::BackendPusher> pusher);

  // The tags of one beat.
  std::map<std::string, std::string> Tags(std::string_view start_method) const;

 private:
  Result<void> Send(std::string_view start_method);

  GraphBeatRuntime rt_;
  HostFacts host_;
  BuildInfo build_;
  std::string short_source_name_;
  mutable std::mutex mu_;
  std::shared_ptr<output::BackendPusher> pusher_;
};

Result<std::shared_ptr<GraphBeaterStrategy>> NewGraphBeaterStrategy(
    GraphBeatRuntime runtime, HostFacts host = HostFacts::Process(), BuildInfo build = ThisBuild());

// The timing loop: a beat at Start, then one per tick. A beat that outlasts the interval delays
// the next one; ticks that fall due meanwhile collapse into one.
class Beater final : public Component, public runtime::Stopper {
 public:
  Beater(std::shared_ptr<BeaterStrategy> strategy, std::shared_ptr<runtime::Logger> logger,
         Clock& clock = SystemClock(), Duration interval = kBeatInterval);
  ~Beater() override;

  // Starts the beating task once and returns at once; the first beat carries `start_method`.
  Result<void> Start(std::string start_method);
  // As Start with a periodic first beat.
  Result<void> Start(const Context&) override { return Start(""); }
  std::string Name() const override { return std::string(kBeaterName); }
  // Waits for a beat in progress; later calls return at once. A stopped beater stays stopped.
  Result<void> Stop(const Context& ctx) override;
  // "ok" while beating; "component" "heartbeat", "running".
  fq::Health Health() override;

 private:
  std::shared_ptr<BeaterStrategy> strategy_;
  std::shared_ptr<runtime::Logger> logger_;
  Clock& clock_;
  Duration interval_;
  Channel<bool> stop_{1};
  std::atomic<bool> started_{false};
  std::atomic<bool> stopped_{false};
  Task task_;
};

}  // namespace fq::agent
