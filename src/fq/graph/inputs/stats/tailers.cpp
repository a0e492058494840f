#include "fq/graph/inputs/stats/tailers.h"

#include <unistd.h>

#include <utility>

#include "fq/base/format.h"
#include "fq/graph/inputs/factory.h"
#include "fq/item/factory.h"
#include "fq/item/records.h"
#include "fq/item/source_map.h"
#include "fq/model/health_records.h"
#include "fq/platform/docker/client.h"
#include "fq/runtime/env.h"
#include "fq/runtime/host.h"
#include "fq/stats/docker_engine.h"

namespace fq::graph::inputs::stats {
namespace {

namespace fs = fq::stats;

fq::Health TailerHealth(bool running) {
  fq::Health h;
  h.Status = std::string(kHealthOK);
  h.Metrics.Set("running", Value(running));
  h.Metrics.Set("component", Value("tailer"));
  return h;
}

Value SourceMap(const StatsView& view, const model::SourceDef& def) {
  return Value(item::CreateFqMapFromSourceDef(def, runtime::GetHostIP(), view.config_id, nullptr));
}

fs::CollectorEnv Env(const StatsView& view) {
  return {.logger = view.logger.get(), .clock = view.clock, .proc_root = view.proc_root};
}

}  // namespace

StatsView StatsView::From(const InputsView& rt) {
  StatsView v;
  v.logger = rt.run.logger;
  v.health = rt.run.health_manager;
  v.events = rt.run.event_manager;
  v.items = rt.item_factory;
  v.clock = rt.run.clock;
  v.tag = rt.GetTag();
  v.config_id = rt.GetConfigID();
  v.container_engine = rt.container_engine;
  if (!v.container_engine) {
    // The run's engine client (the container inputs' one), else the process's.
    v.container_engine = [maker =
                              rt.docker_client]() -> Result<std::shared_ptr<fs::ContainerEngine>> {
      auto client = maker ? maker() : platform::docker::SharedClient();
      if (!client) return client.error();
      return fs::EngineOverClient(std::move(*client));
    };
  }
  if (!rt.proc_root.empty()) v.proc_root = rt.proc_root;
  return v;
}

Duration StatsInterval(runtime::Logger& logger, const model::SourceDef& def) {
  if (!def.StatCollectionInterval) return fs::kDefaultCollectionInterval;
  return fs::CollectionIntervalOr60s(logger, def.Name(), *def.StatCollectionInterval);
}

// ---------------------------------------------------------------------------------------------
// PeriodicTailer

PeriodicTailer::PeriodicTailer(StatsView view, std::string name, const model::SourceDef& def,
                               std::shared_ptr<InputNode> node, Duration interval,
                               CollectStep collect, std::function<void()> stop_collector,
                               std::vector<std::string> item_tags)
    : view_(std::move(view)),
      name_(std::move(name)),
      fq_map_(SourceMap(view_, def)),
      node_(std::move(node)),
      interval_(interval),
      collect_(std::move(collect)),
      stop_collector_(std::move(stop_collector)),
      item_tags_(std::move(item_tags)),
      registry_(metrics::NewRegistry(name_, *view_.logger, *view_.clock)) {}

PeriodicTailer::~PeriodicTailer() { (void)Stop(Background()); }

Result<void> PeriodicTailer::Start(const Context&) {
  bool expected = false;
  if (!running_.compare_exchange_strong(expected, true)) return {};
  auto ticker = view_.clock->NewTicker(interval_);
  if (!ticker) {  // not reached: the interval is positive
    running_ = false;
    return ticker.error();
  }
  task_ = StartNamedTask(name_, [this, t = std::shared_ptr<Ticker>(std::move(*ticker))] {
    while (true) {
      std::optional<WallTime> tick;
      std::optional<int> stop;
      if (Select({RecvCase(t->C(), tick), RecvCase(stop_, stop)}) == 0) {
        Ingest();
        continue;
      }
      break;
    }
    Ingest();  // the last collection, before Stop returns
    t->Stop();
  });
  view_.logger->Debug("%s started", name_);
  if (view_.health) view_.health->Register(name_, shared_from_this());
  return {};
}

void PeriodicTailer::Ingest() {
  std::lock_guard lock(mu_);
  collect_({registry_, view_.default_registry});
  auto snapshot = registry_->Snapshot();
  if (!snapshot) return;
  for (const auto& group : snapshot->Groups) {
    if (!group || !group->Attributes) continue;
    TextMap attrs;
    for (const auto& key : item_tags_) {
      auto it = group->Attributes->CustomTags.find(key);
      if (it != group->Attributes->CustomTags.end()) attrs.Set(key, it->second);
    }
    for (const auto& o : group->Observations) {
      if (!o || !o->FloatValue) continue;
      const item::Time at{std::chrono::milliseconds(o->Timestamp / 1'000'000)};
      // Each item gets its own copy of the source map: a node that changes one item's map
      // cannot reach the others.
      auto made = view_.items->CreateMetricItemWithTime(fq_map_, group->Attributes->Name, "value",
                                                        attrs, *o->FloatValue, at);
      node_->Process(Background(), *made);
    }
  }
}

Result<void> PeriodicTailer::Stop(const Context& deadline) {
  bool expected = true;
  if (!running_.compare_exchange_strong(expected, false)) return {};
  stop_.Close();
  task_.Join();
  if (auto stopped = registry_->Stop(deadline); !stopped) {
    view_.logger->Debug("Failed to stop metrics registry: %s, err: %v", registry_->Name(),
                        stopped.error());
  }
  if (stop_collector_) stop_collector_();
  if (view_.health) view_.health->Deregister(name_);
  view_.logger->Debug("%s stopped", name_);
  return {};
}

fq::Health PeriodicTailer::Health() { return TailerHealth(running_.load()); }

Result<std::shared_ptr<PeriodicTailer>> NewAgentStatsTailer(const StatsView& view,
                                                            const model::SourceDef& def,
                                                            std::shared_ptr<InputNode> node) {
  const Duration interval = StatsInterval(*view.logger, def);
  auto collector = std::make_shared<fs::AgentStats>(
      Env(view), view.tag, runtime::env::IsEnabled("FQ_AGENT_STATS_COLLECT_GC_INFO"),
      static_cast<int32_t>(getpid()), interval);
  return std::make_shared<PeriodicTailer>(
      view, std::string(kAgentStatsTailer), def, std::move(node), interval,
      [collector](const fs::Registries& r) { collector->Collect(r); },
      [collector] { collector->Stop(); });
}

Result<std::shared_ptr<PeriodicTailer>> NewSystemStatsTailer(const StatsView& view,
                                                             const model::SourceDef& def,
                                                             std::shared_ptr<InputNode> node) {
  const Duration interval = StatsInterval(*view.logger, def);
  auto collector = std::make_shared<fs::SystemStats>(Env(view), view.tag, interval);
  return std::make_shared<PeriodicTailer>(
      view, std::string(kSystemStatsTailer), def, std::move(node), interval,
      [collector](const fs::Registries& r) { collector->Collect(r); },
      [collector] { collector->Stop(); });
}

Result<std::shared_ptr<PeriodicTailer>> NewContainerStatsTailer(const StatsView& view,
                                                                const model::SourceDef& def,
                                                                std::shared_ptr<InputNode> node) {
  const Duration interval = StatsInterval(*view.logger, def);
  Result<std::shared_ptr<fs::ContainerEngine>> engine =
      view.container_engine ? view.container_engine()
                            : Result<std::shared_ptr<fs::ContainerEngine>>(
                                  Errorf("no container engine client in this run"));
  if (!engine) {
    view.logger->Error("Failed to initialize docker client");
    return engine.error();
  }
  auto collector = std::make_shared<fs::DockerStats>(Env(view), view.tag, *engine);
  auto logger = view.logger;
  return std::make_shared<PeriodicTailer>(
      view, std::string(kDockerStatsTailer), def, std::move(node), interval,
      [collector, logger](const fs::Registries& r) {
        if (auto got = collector->Collect(Background(), r); !got) {
          logger->Error("Failed to collect metrics from container, err: %+v", got.error());
        }
      },
      [collector] { collector->Stop(); },
      std::vector<std::string>{"containerName", "imageName", "logicalSource"});
}

// ---------------------------------------------------------------------------------------------
// EventTailer

EventTailer::EventTailer(StatsView view, Kind kind, std::shared_ptr<InputNode> node)
    : view_(std::move(view)), kind_(kind), node_(std::move(node)) {
  switch (kind_) {
    case Kind::kComponentHealth:
      name_ = std::string(kComponentHealthTailer);
      break;
    case Kind::kNodeHealth:
      name_ = std::string(kNodeHealthTailer);
      break;
    case Kind::kPipelineIOStats:
      name_ = std::string(kPipelineIOStatsTailer);
      break;
  }
}

std::vector<std::string> EventTailer::EventTypes() const {
  switch (kind_) {
    case Kind::kComponentHealth:
      return {std::string(model::kComponentHealthReportedEvent)};
    case Kind::kNodeHealth:
      return {std::string(model::kNodeHealthReportedEvent)};
    case Kind::kPipelineIOStats:
      break;
  }
  return {std::string(model::kIncomingStatsFlushedEvent),
          std::string(model::kOutgoingStatsFlushedEvent)};
}

std::string EventTailer::Scope() const {
  return kind_ == Kind::kPipelineIOStats ? std::string(model::kWildcardScope) : std::string();
}

Result<void> EventTailer::Start(const Context&) {
  bool expected = false;
  if (!running_.compare_exchange_strong(expected, true)) return {};
  for (const auto& type : EventTypes()) {
    auto subscribed = view_.events->Subscribe(type, Scope(), shared_from_this());
    if (subscribed) continue;
    if (kind_ == Kind::kPipelineIOStats) {
      if (subscribed.error().message() == model::ErrAlreadySubscribed().message()) continue;
      running_ = false;
      return Errorf("%s failed to subscribe to event: %s, err: %v", name_, type,
                    subscribed.error());
    }
    running_ = false;
    return Errorf("failed to subscribe event: %s, err: %v", type, subscribed.error());
  }
  if (view_.health) view_.health->Register(name_, shared_from_this());
  view_.logger->Debug("%s started", name_);
  return {};
}

Result<void> EventTailer::Stop(const Context&) {
  bool expected = true;
  if (!running_.compare_exchange_strong(expected, false)) return {};
  for (const auto& type : EventTypes()) view_.events->Unsubscribe(type, Scope(), *this);
  if (view_.health) view_.health->Deregister(name_);
  view_.logger->Debug("%s stopped", name_);
  return {};
}

fq::Health EventTailer::Health() { return TailerHealth(running_.load()); }

void EventTailer::ProcessEvent(const model::EventData& event) {
  switch (kind_) {
    case Kind::kComponentHealth: {
      if (!running_ || event.Type != model::kComponentHealthReportedEvent) return;
      std::lock_guard lock(mu_);
      const auto* entries = event.Payload.As<std::vector<model::HealthEntry>>();
      if (!entries) {
        view_.logger->Debug(
            "%s received ComponentHealthReportedEvent with incompatible payload type: want: "
            "[]*core.HealthEntry, got: %s",
            name_, event.Payload.TypeName());
        return;
      }
      item::Items members;
      for (const auto& e : *entries) {
        members.push_back(item::CreateHealthItemFromHealthEntry(*view_.items, e, {}));
      }
      auto multi = view_.items->CreateMultiItem(std::move(members));
      node_->Process(Background(), *multi);
      return;
    }
    case Kind::kNodeHealth: {
      if (!running_ || event.Type != model::kNodeHealthReportedEvent) return;
      std::lock_guard lock(mu_);
      const auto* items = event.Payload.As<item::Items>();
      if (!items) {
        view_.logger->Debug(
            "%s received NodeHealthReportedEvent with incompatible payload type: want: "
            "[]item.Item, got: %s",
            name_, event.Payload.TypeName());
        return;
      }
      item::Items members;
      // Every subscriber sees the same payload: the node gets copies it may change.
      for (const auto& it : *items) {
        if (it) members.push_back(const_cast<item::Item&>(*it).DeepCopy());
      }
      auto multi = view_.items->CreateMultiItem(std::move(members));
      node_->Process(Background(), *multi);
      return;
    }
    case Kind::kPipelineIOStats: {
      if (event.Type != model::kIncomingStatsFlushedEvent &&
          event.Type != model::kOutgoingStatsFlushedEvent) {
        return;
      }
      const auto* items = event.Payload.As<item::Items>();
      if (!items) {
        view_.logger->Error(
            "%s received event: %s with incompatible payload type. want: []item.Item, got: %s",
            name_, event.Type, event.Payload.TypeName());
        return;
      }
      for (const auto& it : *items) {
        if (!it) continue;
        auto copy = const_cast<item::Item&>(*it).DeepCopy();
        node_->Process(Background(), *copy);
      }
      return;
    }
  }
}

std::shared_ptr<EventTailer> NewComponentHealthTailer(const StatsView& view,
                                                      std::shared_ptr<InputNode> node) {
  return std::make_shared<EventTailer>(view, EventTailer::Kind::kComponentHealth, std::move(node));
}
std::shared_ptr<EventTailer> NewNodeHealthTailer(const StatsView& view,
                                                 std::shared_ptr<InputNode> node) {
  return std::make_shared<EventTailer>(view, EventTailer::Kind::kNodeHealth, std::move(node));
}
std::shared_ptr<EventTailer> NewPipelineIOStatsTailer(const StatsView& view,
                                                      std::shared_ptr<InputNode> node) {
  return std::make_shared<EventTailer>(view, EventTailer::Kind::kPipelineIOStats, std::move(node));
}

Result<void> RegisterStatsInputs(Registry<GraphInputMaker>& table) {
  using Made = Result<std::shared_ptr<ingest::Tailer>>;
  auto periodic = [](auto make) {
    return [make](const GraphInputRequest& req) -> Made {
      auto made = make(StatsView::From(req.runtime), req.source, req.node);
      if (!made) return std::unexpected(made.error());
      return std::shared_ptr<ingest::Tailer>(std::move(*made));
    };
  };
  auto events = [](auto make) {
    return [make](const GraphInputRequest& req) -> Made {
      return std::shared_ptr<ingest::Tailer>(make(StatsView::From(req.runtime), req.node));
    };
  };
  for (auto& [type, maker] : std::initializer_list<std::pair<const char*, GraphInputMaker>>{
           {"AgentStats", periodic(NewAgentStatsTailer)},
           {"SystemStats", periodic(NewSystemStatsTailer)},
           {"ContainerStats", periodic(NewContainerStatsTailer)},
           {"AgentComponentsHealth", events(NewComponentHealthTailer)},
           {"AgentNodeHealth", events(NewNodeHealthTailer)},
           {"PipelineIOStats", events(NewPipelineIOStatsTailer)}}) {
    if (auto r = table.Register(type, maker); !r) return r;
  }
  return {};
}

}  // namespace fq::graph::inputs::stats
