/*
 * Reports node health at an interval: a background task asks the registered reporters for their
 * health, makes an item of each answer and emits the items as one event. New report settings,
 * applied directly or through a configuration event, are only parked in `pending_`; the task takes
 * them up at its next tick, so the ticker is reset by that task alone. `mu_` guards the settings
 * and `reporters_mu_` the reporters. Stop cancels the task and waits for it, including its last
 * report.
 */
#include "fq/graph/diagnostic/diagnostics.h"

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "fq/base/channel.h"
#include "fq/base/context.h"
#include "fq/base/periodic.h"
#include "fq/base/task.h"
#include "fq/codec/record.h"
#include "fq/runtime/start_task.h"

namespace fq::graph::diagnostic {
namespace {

// The time between reports and the moment these settings lapse. The initial settings leave `until`
// at its default, which is not consulted for them: MaybeResetTicker returns first when the
// intervals are equal.
struct ReportConf {
  Duration interval{0};
  WallTime until{};
};
// For the log lines that show the report settings.
const codec::Record<ReportConf>& DescribeRecord(const ReportConf*) {
  static const auto r = codec::Record<ReportConf>("internalReportConf")
                            .Field("interval", "interval", &ReportConf::interval)
                            .Field("until", "until", &ReportConf::until)
                            .Done();
  return r;
}

// Compares by value: two null configurations are equal, one null differs from any other. With
// equal sizes, finding every key of `a` in `b` proves that the key sets match.
bool SameConf(const model::DiagnosticReportConfiguration* a,
              const model::DiagnosticReportConfiguration* b) {
  if (a == nullptr || b == nullptr) return a == b;
  if (a->EnabledUntil != b->EnabledUntil || a->ReportInterval != b->ReportInterval ||
      a->Clusters.size() != b->Clusters.size()) {
    return false;
  }
  for (const auto& [key, cluster] : a->Clusters) {
    auto it = b->Clusters.find(key);
    if (it == b->Clusters.end()) return false;
    const auto* x = cluster.get();
    const auto* y = it->second.get();
    // Two null entries count as equal. Past this test both are null or neither is, so checking `x`
    // covers `y` as well.
    if ((x == nullptr) != (y == nullptr)) return false;
    if (x && (x->EnabledUntil != y->EnabledUntil || x->ReportInterval != y->ReportInterval)) {
      return false;
    }
  }
  return true;
}

// The old and the new configuration, one line each.
std::string ConfDiff(const model::DiagnosticReportConfiguration* old_conf,
                     const model::DiagnosticReportConfiguration* new_conf) {
  auto text = [](const model::DiagnosticReportConfiguration* c) {
    return c ? Sprintf("&%+v", *c) : std::string("<nil>");
  };
  return Sprintf("\n- %s\n+ %s", text(old_conf), text(new_conf));
}

// Must be owned by a shared_ptr before Start, which passes shared_from_this() to the event
// manager. Where both mutexes are needed, `mu_` is taken before `reporters_mu_`; new code has to
// keep that order or risk a deadlock.
class ManagerImpl final : public NodeDiagnosticsManager,
                          public std::enable_shared_from_this<ManagerImpl> {
 public:
  ManagerImpl(DiagnosticsView rt, std::string host, Duration interval)
      : rt_(std::move(rt)), host_(std::move(host)) {
    init_.interval = interval;
    active_ = init_;
  }
  // The task holds a bare `this`, so it has to be joined before the members are destroyed.
  ~ManagerImpl() override { StopReporting(); }

  std::string Name() const override { return std::string(kManagerName); }

  void Register(std::string_view name, std::shared_ptr<Reporter> reporter) override {
    std::lock_guard lock(reporters_mu_);
    // A name registered twice keeps the later reporter.
    reporters_[std::string(name)] = std::move(reporter);
  }
  void Deregister(std::string_view name) override {
    std::lock_guard lock(reporters_mu_);
    reporters_.erase(std::string(name));
  }

  Result<void> Start(const Context&) override {
    // The exchange lets one caller through; a Start while already running succeeds and changes
    // nothing.
    if (running_.exchange(true)) return {};
    if (rt_.event_manager) {
      auto subscribed = rt_.event_manager->Subscribe(model::kAgentSelfConfigurationChangedEvent, "",
                                                     shared_from_this());
      if (!subscribed) {
        // Cleared so that another Start is not taken for a repeat and skipped.
        running_ = false;
        return Errorf("Failed to start %s because event subscription for: %s failed; err: %v",
                      Name(), model::kAgentSelfConfigurationChangedEvent, subscribed.error());
      }
    }
    // Built on a background context, not on Start's argument: cancelling the caller's context does
    // not end reporting, StopReporting does.
    auto [ctx, cancel] = WithCancel(Background(*rt_.clock));
    cancel_ = cancel;
    Duration interval;
    {
      std::lock_guard lock(mu_);
      // Settings applied before Start are still pending and do not count here. With an initial
      // interval of 60 s and a configured one of 10 s, the first tick comes after 60 s and the 10
      // s spacing begins from there.
      interval = active_.interval;
    }
    auto ticker = rt_.clock->NewTicker(interval);
    if (!ticker) {
      running_ = false;
      return Errorf("Failed to start %s, err: %v", Name(), ticker.error());
    }
    if (rt_.logger) {
      std::lock_guard lock(mu_);
      rt_.logger->Debug("%s started with initReportConf: %v, activeReportConf: %v", Name(), init_,
                        active_);
    }
    std::shared_ptr<Ticker> t = std::move(*ticker);
    runtime::Logger& logger = rt_.logger ? *rt_.logger : runtime::DefaultInstance();
    // The lambda holds its own share of the ticker, which therefore outlives this call.
    task_ = runtime::StartTask(logger, Name(), [this, ctx, t] { Loop(ctx, *t); });
    return {};
  }

  Result<void> Stop(const Context&) override {
    // Only the call that finds the manager running does the work; a Stop before Start or a second
    // one returns at once.
    if (running_.exchange(false)) {
      if (rt_.logger) rt_.logger->Debug("%s stopping..", Name());
      if (rt_.event_manager) {
        rt_.event_manager->Unsubscribe(model::kAgentSelfConfigurationChangedEvent, "", *this);
      }
      StopReporting();
      if (rt_.logger) rt_.logger->Debug("%s stopped", Name());
    }
    return {};
  }

  fq::Health Health() override { return LifecycleHealth("diagnostic_manager", running_.load()); }

  void ProcessEvent(const model::EventData& event) override {
    if (event.Type != model::kAgentSelfConfigurationChangedEvent) return;
    const auto* payload = event.Payload.As<model::AgentLogIngestResourcePayload>();
    // A payload of another type is logged and leaves the settings as they are.
    if (payload == nullptr) {
      if (rt_.logger) {
        rt_.logger->Debug(
            "Received AgentSelfConfigurationChangedEvent with incompatible payload type: want: "
            "*core.AgentLogIngestResourcePayload, got: %T",
            event.Payload.TypeName());
      }
      return;
    }
    ApplyReportConfiguration(payload->DiagnosticReportConfiguration);
  }

  void ApplyReportConfiguration(
      const std::shared_ptr<model::DiagnosticReportConfiguration>& conf) override {
    std::lock_guard lock(mu_);
    Decide(conf);
    if (rt_.logger) {
      rt_.logger->Debug("%s processed nodeReportConf: %+v. manager's final newReportConf: %+v",
                        Name(), conf ? Sprintf("%+v", *conf) : std::string("<nil>"),
                        pending_ ? Sprintf("&%+v", *pending_) : std::string("<nil>"));
    }
  }

  Duration ActiveInterval() const override {
    std::lock_guard lock(mu_);
    return active_.interval;
  }

 private:
  // The pending settings a new configuration asks for; an identical one changes nothing.
  void Decide(const std::shared_ptr<model::DiagnosticReportConfiguration>& conf) {
    // `remembered_set_` tells "nothing received yet" from "a null configuration received". The
    // comparison is with the last configuration received, not with the active settings, so
    // repeating one that has lapsed does not start it again.
    if (remembered_set_ && SameConf(remembered_.get(), conf.get())) return;
    if (remembered_set_ && rt_.logger && rt_.logger->TraceOn()) {
      rt_.logger->Trace("Diagnostics report configuration changed (-old +new): %s",
                        ConfDiff(remembered_.get(), conf.get()));
    }
    remembered_set_ = true;
    remembered_ = conf ? std::make_shared<model::DiagnosticReportConfiguration>(*conf) : nullptr;
    // A changed configuration discards settings that were parked but not yet taken up, even if it
    // brings no valid ones itself. The active settings are untouched and run until they lapse.
    pending_.reset();
    if (!conf) return;
    const WallTime now = rt_.clock->Now();
    // An end time equal to now already counts as over, and a zero interval means no setting.
    auto valid = [&](WallTime until, Duration interval) {
      return until > now && interval != Duration::zero();
    };
    // The first valid entry wins: this config id's, then "*", then the configuration's top-level
    // values. If the id's entry has lapsed and "*" is valid with 10 s, 10 s is used whatever the
    // top level says.
    for (const std::string& key : {rt_.config_id, std::string("*")}) {
      auto it = conf->Clusters.find(key);
      if (it != conf->Clusters.end() && it->second &&
          valid(it->second->EnabledUntil, it->second->ReportInterval)) {
        pending_ = ReportConf{it->second->ReportInterval, it->second->EnabledUntil};
        return;
      }
    }
    if (valid(conf->EnabledUntil, conf->ReportInterval)) {
      pending_ = ReportConf{conf->ReportInterval, conf->EnabledUntil};
    }
  }

  // Cancelling has to come before the join, which would otherwise wait on a loop that was not told
  // to end. `cancel_` is null before Start and after an earlier stop, so this can run again from
  // the destructor.
  void StopReporting() {
    if (cancel_) cancel_();
    cancel_ = nullptr;
    task_.Join();
  }

  void Loop(const Context& ctx, Ticker& ticker) {
    RunEvery(ctx, ticker, [this, &ticker] {
      // The settings change first, but the tick that changes them still reports; the new interval
      // sets the time of the next one.
      MaybeResetTicker(ticker);
      Report();
    });
    Report();  // the last one, so nothing counted since the previous tick is lost
  }

  void MaybeResetTicker(Ticker& ticker) {
    std::lock_guard lock(mu_);
    if (pending_) {
      active_ = *pending_;
      pending_.reset();
      (void)ticker.Reset(active_.interval);
      return;
    }
    // Nothing to fall back from: this holds for the initial settings, and for configured ones with
    // the same interval, and spares a ticker reset at each tick.
    if (active_.interval == init_.interval) return;
    // Checked only on ticks, so a lapse takes effect at the first tick at or after `until`. With
    // 10 s active until 12:05:00, the tick at 12:04:55 keeps it and the one at 12:05:05 returns to
    // the initial interval.
    if (rt_.clock->Now() < active_.until) return;
    active_ = init_;
    (void)ticker.Reset(init_.interval);
  }

  void Report() {
    // Both locks stay held through the Health calls and Emit. Code that runs on this thread from
    // either must not call Register, Deregister, ApplyReportConfiguration or ActiveInterval, since
    // these mutexes are not recursive.
    std::lock_guard lock(mu_);
    std::lock_guard reporters_lock(reporters_mu_);
    if (!rt_.item_factory) return;
    auto items = std::make_shared<item::Items>();
    for (const auto& [name, reporter] : reporters_) {
      TextMap attributes{
          {"org_id", rt_.org_id}, {"tag", rt_.tag}, {"host", host_}, {"config_id", rt_.config_id}};
      fq::Health d = reporter->Health();
      std::string component;
      // The component is taken from the reporter's own metrics and stays empty if they have none
      // or it gives no text.
      if (const Value* c = d.Metrics.Find("component"))
        component = std::string(c->AsText().value_or(""));
      ValueMap health{{"name", Value(name)},
                      {"component", Value(component)},
                      {"type", Value("agentNodeHealth")},
                      {"status", Value(d.Status)},
                      {"running", Value(true)},
                      {"properties", Value(d.Metrics)}};
      items->push_back(rt_.item_factory->CreateHealthItemWithTime(
          Value(), std::move(health), attributes, "diagnostic", rt_.clock->Now()));
    }
    if (items->empty()) return;
    // Counted now because `items` is moved into the event's payload below and is null when the
    // trace line is written.
    const size_t n = items->size();
    if (rt_.event_manager) {
      model::EventData event;
      event.Type = std::string(model::kNodeHealthReportedEvent);
      event.Payload = NodeHealthItems(std::move(items));
      event.SyncMode = true;
      rt_.event_manager->Emit(event);
    }
    if (rt_.logger) rt_.logger->Trace("Reported diagnostics for %d nodes", n);
  }

  DiagnosticsView rt_;
  std::string host_;
  mutable std::mutex mu_;
  ReportConf init_;
  ReportConf active_;
  std::optional<ReportConf> pending_;
  bool remembered_set_ = false;
  std::shared_ptr<model::DiagnosticReportConfiguration> remembered_;
  std::mutex reporters_mu_;
  std::map<std::string, std::shared_ptr<Reporter>> reporters_;
  std::atomic<bool> running_{false};
  CancelFunc cancel_;
  Task task_;
};

}  // namespace

Result<std::shared_ptr<NodeDiagnosticsManager>> NewManager(
    DiagnosticsView runtime, std::string host,
    std::shared_ptr<const model::AgentLogIngestResourcePayload> self_configuration,
    ManagerOptions options) {
  // Zero stands for "not set" and selects the default interval.
  Duration interval = options.report_interval != Duration::zero() ? options.report_interval
                                                                  : kDefaultReportInterval;
  auto m = std::make_shared<ManagerImpl>(std::move(runtime), std::move(host), interval);
  if (self_configuration) {
    // Only parks the settings, as the task does not exist yet; validity is judged against the
    // clock at this moment.
    m->ApplyReportConfiguration(self_configuration->DiagnosticReportConfiguration);
  }
  return m;
}

}  // namespace fq::graph::diagnostic
