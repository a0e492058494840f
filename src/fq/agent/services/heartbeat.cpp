#include "fq/agent/services/heartbeat.h"

#include <cstdlib>

#include "aggregator.pb.h"
#include "aggregator_v2.pb.h"
#include "fq/agent/build_info.h"
#include "fq/base/format.h"
#include "fq/holders/agent_runtime.h"
#include "fq/item/factory.h"
#include "fq/output/backend_pusher.h"
#include "fq/rpc/aggregator.h"
#include "fq/runtime/env.h"
#include "fq/runtime/host.h"
#include "fq/runtime/logger.h"

namespace fq::agent {

namespace {

template <class PingRequest, class Aggregator>
void FinishBeatWith(runtime::Logger& logger, const Result<void>& sent, std::string_view agent_mode,
                    Aggregator* aggregator, const std::string& host) {
  if (!sent) logger.Error("Failed to post heartbeat to FQ backend, err: %v", sent.error());
  if (agent_mode != "processor" || aggregator == nullptr) return;
  PingRequest request;
  request.set_host(host);
  auto response = aggregator->Ping(Background(), request);
  if (!response) {
    logger.Error("Failed to ping aggregator, err: %v", response.error());
    return;
  }
  logger.Trace("Aggregator responded to ping with: %+v", response->ShortDebugString());
}

}  // namespace

void FinishBeat(runtime::Logger& logger, const Result<void>& sent, std::string_view agent_mode,
                rpc::v1::Aggregator* aggregator, const std::string& host) {
  FinishBeatWith<rpc::v1::PingRequest>(logger, sent, agent_mode, aggregator, host);
}

void FinishBeat(runtime::Logger& logger, const Result<void>& sent, std::string_view agent_mode,
                rpc::v2::Aggregator* aggregator, const std::string& host) {
  FinishBeatWith<rpc::v2::PingRequest>(logger, sent, agent_mode, aggregator, host);
}

const BuildInfo& ThisBuild() {
  static const BuildInfo info{FQ_BUILD_VERSION, FQ_RC_VERSION, FQ_COMMIT_ID, "0"};
  return info;
}

HostFacts HostFacts::Process() {
  HostFacts facts;
  facts.host = runtime::Hostname();
  facts.getenv = runtime::env::Lookup;
  facts.virtual_nic = runtime::GetVirtualNICNameSample(runtime::GetDefaultLogger());
  facts.source_ip = [] { return runtime::GetHostIP(); };
  return facts;
}

GraphBeatRuntime GraphBeatRuntime::From(holders::AgentRuntime& runtime) {
  GraphBeatRuntime rt;
  rt.fq_pusher = runtime.FQPusher();
  rt.aggregator = runtime.AggregatorClientV2();
  rt.agent_mode = runtime.GetAgentMode();
  rt.config_id = runtime.GetConfigID();
  rt.tag = runtime.GetTag();
  rt.custom_attributes = runtime.GetCustomAttributes();
  rt.item_factory = runtime.ItemFactory();
  rt.logger = runtime.Logger();
  rt.clock = &runtime.GetClock();
  return rt;
}

GraphBeaterStrategy::GraphBeaterStrategy(GraphBeatRuntime runtime, HostFacts host, BuildInfo build)
    : rt_(std::move(runtime)),
      host_(std::move(host)),
      build_(std::move(build)),
      short_source_name_(Sprintf("%s-%s", host_.host, build_.version)) {}

Result<std::shared_ptr<GraphBeaterStrategy>> NewGraphBeaterStrategy(GraphBeatRuntime runtime,
                                                                    HostFacts host,
                                                                    BuildInfo build) {
  if (!runtime.item_factory) return Errorf("the heartbeat needs the run's item factory");
  if (!runtime.logger) runtime.logger = runtime::NewDefaultLogger();
  if (!runtime.clock) runtime.clock = &SystemClock();
  return std::make_shared<GraphBeaterStrategy>(std::move(runtime), std::move(host),
                                               std::move(build));
}

void GraphBeaterStrategy::SetPusher(std::shared_ptr<output::BackendPusher> pusher) {
  std::lock_guard lock(mu_);
  pusher_ = std::move(pusher);
}

std::map<std::string, std::string> HeartbeatTags(
    const BuildInfo& build, const HostFacts& host,
    const std::map<std::string, std::string>& custom_attributes, std::string_view start_method) {
  std::map<std::string, std::string> tags{
      {"build_version", build.version},
      {"rc_version", build.rc_version},
      {"commit_id", build.commit_id},
      {"cgo", build.cgo},
      {"kernel", "non-linux"},
      {"virtual_nic", host.virtual_nic},
      {"sourceIP", host.source_ip ? host.source_ip() : std::string()},
      {"os", "windows"},
      {"arch", "amd64"},
  };
  if (!start_method.empty()) tags["reason"] = std::string(start_method);
  if (auto it = custom_attributes.find("envid"); it != custom_attributes.end()) {
    tags["envid"] = it->second;
  }
  auto has = [&](const char* name) { return host.getenv && host.getenv(name).has_value(); };
  if (has("KUBERNETES_SERVICE_HOST")) {
    tags["deployment_method"] = "k8s";
  } else if (has("FERNQUILL_AS_DOCKER")) {
    tags["deployment_method"] = "docker";
  } else {
    tags["deployment_method"] = "native";
  }
  return tags;
}

std::map<std::string, std::string> GraphBeaterStrategy::Tags(std::string_view start_method) const {
  return HeartbeatTags(build_, host_, rt_.custom_attributes, start_method);
}

Result<void> GraphBeaterStrategy::Send(std::string_view start_method) {
  TextMap attributes;
  for (const auto& [k, v] : Tags(start_method)) attributes.Set(k, v);
  ValueMap source;
  source.Set("tag", Value(rt_.tag));
  source.Set("host", Value(host_.host));
  source.Set("config_id", Value(rt_.config_id));
  source.Set("src_type", Value("heartbeat"));
  source.Set("__short_src_name", Value(short_source_name_));
  item::Items items;
  items.push_back(rt_.item_factory->CreateHeartbeatItemWithTime(Value(std::move(source)),
                                                                attributes, rt_.clock->Now()));
  std::shared_ptr<output::BackendPusher> target;
  {
    std::lock_guard lock(mu_);
    target = pusher_ ? pusher_ : rt_.fq_pusher;
  }
  if (!target) return Errorf("no pusher");
  return target->BatchPush(items, model::PushOptions{});
}

void GraphBeaterStrategy::Beat(std::string_view start_method) {
  FinishBeat(*rt_.logger, Send(start_method), rt_.agent_mode, rt_.aggregator.get(), host_.host);
}

Beater::Beater(std::shared_ptr<BeaterStrategy> strategy, std::shared_ptr<runtime::Logger> logger,
               Clock& clock, Duration interval)
    : strategy_(std::move(strategy)),
      logger_(logger ? std::move(logger) : runtime::NewDefaultLogger()),
      clock_(clock),
      interval_(interval) {}

Beater::~Beater() {
  (void)Stop(Background());
  if (task_.joinable()) task_.Join();
}

fq::Health Beater::Health() {
  bool running = started_.load() && !stopped_.load();
  ValueMap metrics;
  metrics.Set("component", Value("heartbeat"));
  metrics.Set("running", Value(running));
  return {std::string(running ? kHealthOK : kHealthNOK), std::move(metrics)};
}

Result<void> Beater::Start(std::string start_method) {
  if (stopped_.load() || started_.exchange(true)) return Ok();
  auto ticker = clock_.NewTicker(interval_);
  if (!ticker) return Errorf("failed to start the heartbeat ticker, err: %v", ticker.error());
  task_ = StartNamedTask(
      std::string(kBeaterName), [this, method = std::move(start_method),
                                 ticker = std::shared_ptr<Ticker>(std::move(*ticker))] {
        logger_->Debug("heartbeat component started");
        strategy_->Beat(method);
        while (true) {
          std::optional<WallTime> tick;
          std::optional<bool> stop;
          int fired = Select({RecvCase(ticker->C(), tick), RecvCase(stop_, stop)});
          if (fired == 1) break;
          strategy_->Beat("");
        }
        logger_->Debug("heartbeat component stopped");
        ticker->Stop();
      });
  return Ok();
}

Result<void> Beater::Stop(const Context&) {
  if (stopped_.exchange(true) || !started_.load()) return Ok();
  (void)stop_.TrySend(true);
  if (task_.joinable()) task_.Join();
  return Ok();
}

}  // namespace fq::agent
