#include "fq/stats/health/manager.h"

#include <atomic>
#include <boost/container_hash/hash.hpp>
#include <boost/unordered/unordered_flat_set.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <utility>

#include "fq/base/channel.h"
#include "fq/base/format.h"
#include "fq/base/task.h"
#include "fq/codec/json.h"
#include "fq/codec/record.h"
#include "fq/metrics/stats_server.h"
#include "fq/model/core.h"
#include "fq/runtime/start_task.h"
#include "fq/stats/health/entry.h"

namespace fq::stats::health {

ManagerOption WithClock(Clock& clock) {
  return [&clock](ManagerOptions& o) -> Result<void> {
    o.clock = &clock;
    return Ok();
  };
}

ManagerOption WithRandomSource(RandomSource random) {
  return [random = std::move(random)](ManagerOptions& o) -> Result<void> {
    o.random = random;
    return Ok();
  };
}

namespace {

using model::HealthReportConfiguration;
using ConfRef = std::shared_ptr<const HealthReportConfiguration>;

// Go's default text of a time: "2024-01-01 00:00:00 +0000 UTC".
std::string GoTime(WallTime t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  const auto days = std::chrono::floor<std::chrono::days>(secs);
  const std::chrono::year_month_day ymd{days};
  const std::chrono::hh_mm_ss hms{secs - days};
  std::string out = Sprintf("%04d-%02d-%02d %02d:%02d:%02d", static_cast<int>(ymd.year()),
                            static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                            hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (nanos != 0) {
    std::string frac = Sprintf("%09d", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + " +0000 UTC";
}

// A registration name's bytes, made once when the component registers: the operation carries
// them to the task and the registration keeps them.
struct NameBytes {
  std::unique_ptr<char[]> bytes;
  uint32_t size = 0;

  static NameBytes Of(std::string_view name) {
    NameBytes n{std::make_unique_for_overwrite<char[]>(name.size()),
                static_cast<uint32_t>(name.size())};
    std::copy(name.begin(), name.end(), n.bytes.get());
    return n;
  }
  std::string_view view() const { return {bytes.get(), size}; }
};

// The registered components, shared with the published health functions (which outlive
// neither it nor a reporter: they hold it weakly). Kept in registration order: a report walks
// every reporter, and components registered together tend to sit together in memory.
struct Registered {
  // Thousands of them (a few per tailed file): the name is held once, beside the flag.
  struct Entry {
    std::unique_ptr<char[]> name_bytes;
    uint32_t name_size = 0;
    // Reported once more and then dropped: temporary and deregistered components.
    bool remove = false;
    // Dropped: the place stays, out of the index, until the places close up (MaybeCompact).
    bool hole = false;
    std::shared_ptr<model::Reporter> reporter;
    WallTime since;

    std::string_view name() const { return {name_bytes.get(), name_size}; }
  };
  // In blocks: grows without a copy of every entry and without room for as many again.
  using Entries = std::deque<Entry>;
  // The index holds positions in `entries`, hashed and compared by their entries' names; a
  // name is looked up as it is.
  struct ByName {
    using is_transparent = void;
    const Entries* entries;

    std::string_view At(uint32_t at) const { return (*entries)[at].name(); }
    size_t operator()(std::string_view s) const { return boost::hash<std::string_view>()(s); }
    size_t operator()(uint32_t at) const { return (*this)(At(at)); }
    bool operator()(uint32_t a, uint32_t b) const { return a == b; }
    bool operator()(uint32_t a, std::string_view b) const { return At(a) == b; }
    bool operator()(std::string_view a, uint32_t b) const { return a == At(b); }
  };

  Entry* Find(std::string_view name) {
    auto it = index.find(name);
    return it == index.end() ? nullptr : &entries[*it];
  }
  // Replaces an earlier registration of the same name in its place.
  void Put(NameBytes name, std::shared_ptr<model::Reporter> reporter, bool remove, WallTime since) {
    if (Entry* existing = Find(name.view())) {
      existing->reporter = std::move(reporter);
      MarkRemove(*existing, remove);
      existing->since = since;
      return;
    }
    entries.push_back(
        Entry{std::move(name.bytes), name.size, false, false, std::move(reporter), since});
    MarkRemove(entries.back(), remove);
    index.insert(static_cast<uint32_t>(entries.size() - 1));
  }
  void MarkRemove(Entry& e, bool remove) {
    if (e.remove == remove) return;
    e.remove = remove;
    if (remove) {
      ++removals;
    } else {
      --removals;
    }
  }
  // Takes the entry at `at` out, leaving its place empty; returns its name.
  NameBytes Drop(size_t at) {
    Entry& e = entries[at];
    MarkRemove(e, false);
    index.erase(static_cast<uint32_t>(at));
    NameBytes name{std::move(e.name_bytes), std::exchange(e.name_size, 0)};
    e.reporter.reset();
    e.hole = true;
    ++holes;
    return name;
  }
  // Closes the empty places once they are half of them: every entry after a hole moves and
  // the index is made again, which a drop now and then (a temporary registration, one file
  // gone) does not pay for.
  void MaybeCompact() {
    if (holes == 0 || 2 * holes < entries.size()) return;
    index.clear();
    size_t kept = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].hole) continue;
      if (kept != i) entries[kept] = std::move(entries[i]);
      ++kept;
    }
    entries.resize(kept);
    for (size_t i = 0; i < kept; ++i) index.insert(static_cast<uint32_t>(i));
    holes = 0;
  }
  size_t size() const { return entries.size() - holes; }

  std::shared_mutex mu;
  Entries entries;
  size_t holes = 0;
  // Entries with `remove` set.
  size_t removals = 0;
  boost::unordered_flat_set<uint32_t, ByName, ByName> index{0, ByName{&entries}, ByName{&entries}};
};

// The backend's current narrowing or widening of the reports; cleared means all regular.
struct OverrideReportConfiguration {
  std::set<std::string, std::less<>> components;
  bool allComponents = false;
  WallTime enabledUntil{};
  bool isHostAllowed = true;
  Duration reportAllInterval{0};
  Duration reportInterval{0};
  bool isReportIntervalSet = false;
  float sampleRate = 1.0f;

  void GoFormat(std::string& out, const FormatSpec&) const {
    std::vector<std::string> names(components.begin(), components.end());
    out += Sprintf(
        "{components:%v allComponents:%v enabledUntil:%s isHostAllowed:%v reportAllInterval:%v "
        "reportInterval:%v isReportIntervalSet:%v sampleRate:%v}",
        names, allComponents, GoTime(enabledUntil), isHostAllowed, reportAllInterval,
        reportInterval, isReportIntervalSet, sampleRate);
  }
};

enum class OpType { kAddComponent, kRemoveComponent, kHandleSelfConfChange };

struct Operation {
  OpType opType = OpType::kAddComponent;
  NameBytes name;
  bool temporary = false;
  std::shared_ptr<model::Reporter> reporter;
  ConfRef healthReportConf;
};

// "-current +new" lines for each top-level setting that differs.
std::string DescribeChange(const ConfRef& current, const ConfRef& next) {
  if (!current || !next) {
    return Sprintf("-%v\n+%v", current ? Sprintf("%+v", *current) : std::string("<nil>"),
                   next ? Sprintf("%+v", *next) : std::string("<nil>"));
  }
  const auto& d = codec::DescriptorOf<HealthReportConfiguration>();
  std::string out;
  for (const auto& f : d.fields()) {
    void* a = f.access(const_cast<HealthReportConfiguration*>(current.get()));
    void* b = f.access(const_cast<HealthReportConfiguration*>(next.get()));
    if (f.equal(a, b)) continue;
    FormatSpec spec;
    spec.plus = true;
    std::string was, now;
    f.print(was, spec, a);
    f.print(now, spec, b);
    out += Sprintf("%s: -%s +%s\n", f.name, was, now);
  }
  return out;
}

class ManagerImpl final : public Manager, public std::enable_shared_from_this<ManagerImpl> {
 public:
  ManagerImpl(std::shared_ptr<runtime::Logger> logger, std::shared_ptr<model::EventManager> events,
              std::shared_ptr<model::HealthForwarder> forwarder, ManagerSettings settings,
              ManagerOptions options)
      : logger_(std::move(logger)),
        events_(std::move(events)),
        forwarder_(std::move(forwarder)),
        settings_(std::move(settings)),
        clock_(*options.clock),
        random_(options.random ? std::move(options.random) : DefaultRandomSource()),
        builder_(EntryIdentity{settings_.OrgID, settings_.ConfigID, settings_.Tag, settings_.Host,
                               settings_.IsOnboarding},
                 *logger_),
        lastFullReportTime_(clock_.Now()) {
    forwards_ = forwarder_ != nullptr &&
                dynamic_cast<const model::NoOpHealthForwarderImpl*>(forwarder_.get()) == nullptr;
    auto [ctx, cancel] = WithCancel(Background(clock_));
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
  }

  ~ManagerImpl() override {
    (void)Stop(Background());
    if (task_.joinable()) task_.Join();
  }

  std::string Name() const override { return std::string(kManagerName); }

  Result<void> Subscribe() {
    return events_->Subscribe(model::kAgentSelfConfigurationChangedEvent, "", shared_from_this());
  }

  Result<void> Start(const Context&) override {
    std::lock_guard lock(task_mu_);
    State expected = State::kCreated;
    if (!state_.compare_exchange_strong(expected, State::kRunning)) return Ok();
    task_ = runtime::StartTask(*logger_, std::string(kManagerName), [this] { Run(); });
    logger_->Debug("%s started", Name());
    return Ok();
  }

  Result<void> Stop(const Context& deadline) override {
    State expected = State::kRunning;
    if (!state_.compare_exchange_strong(expected, State::kStopped)) {
      expected = State::kCreated;
      if (state_.compare_exchange_strong(expected, State::kStopped)) {
        // Never started: release the subscription and any caller waiting for room.
        cancel_();
        events_->Unsubscribe(model::kAgentSelfConfigurationChangedEvent, "", *this);
        ReleaseReporters();
      }
      return Ok();
    }
    logger_->Debug("%s is stopping", Name());
    cancel_();
    events_->Unsubscribe(model::kAgentSelfConfigurationChangedEvent, "", *this);
    stop_.Close();
    std::optional<bool> ended;
    if (Select({RecvCase(task_ended_, ended), DoneCase(deadline)}) != 0) {
      return Errorf("%s did not stop in time, err: %v", Name(), *deadline.Err());
    }
    {
      // The task has ended: its thread is joined now rather than when the manager goes, which
      // a holder of the last run's services may put off until the process ends.
      std::lock_guard lock(task_mu_);
      if (task_.joinable()) task_.Join();
    }
    logger_->Debug("%s stopped", Name());
    return Ok();
  }

  void Stop(runtime::StopCompletion done) override {
    (void)Stop(done.deadline());
    done.Done();
  }

  void Register(std::string_view name, std::shared_ptr<model::Reporter> reporter) override {
    logger_->Trace("Component: %s is going to be registered to health", name);
    Queue(Operation{OpType::kAddComponent, NameBytes::Of(name), false, std::move(reporter), {}});
  }

  void RegisterTemporarily(std::string_view name,
                           std::shared_ptr<model::Reporter> reporter) override {
    logger_->Trace("Component: %s is going to be registered temporarily to health", name);
    Queue(Operation{OpType::kAddComponent, NameBytes::Of(name), true, std::move(reporter), {}});
  }

  void Deregister(std::string_view name) override {
    logger_->Trace("Component: %s is going to be deregistered", name);
    Queue(Operation{OpType::kRemoveComponent, NameBytes::Of(name), false, nullptr, {}});
  }

  void ProcessEvent(const model::EventData& event) override {
    if (event.Type != model::kAgentSelfConfigurationChangedEvent) return;
    using Payload = model::AgentLogIngestResourcePayload;
    const Payload* payload = nullptr;
    std::shared_ptr<const Payload> holder;
    if (const auto* ref = event.Payload.As<std::shared_ptr<Payload>>(); ref && *ref) {
      holder = *ref;
    } else if (const auto* cref = event.Payload.As<std::shared_ptr<const Payload>>();
               cref && *cref) {
      holder = *cref;
    }
    payload = holder.get();
    if (payload == nullptr) {
      logger_->Debug(
          "%s received AgentSelfConfigurationChangedEvent with incompatible payload type. want: "
          "*core.AgentLogIngestResourcePayload, got: %s",
          Name(), event.Payload.empty() ? std::string_view("<nil>") : event.Payload.TypeName());
      return;
    }
    logger_->Trace("%s received AgentSelfConfigurationChangedEvent with payload: %+v", Name(),
                   event.Payload);
    Queue(Operation{
        OpType::kHandleSelfConfChange, {}, false, nullptr, payload->HealthReportConfiguration});
  }

  model::Health Health() override {
    size_t registered = 0;
    {
      std::shared_lock lock(registered_->mu);
      registered = registered_->size();
    }
    model::Health h = LifecycleHealth("health_manager", state_.load() == State::kRunning);
    h.Metrics.Set("registered", Value::Int64(static_cast<int64_t>(registered)));
    return h;
  }

  // Before the task runs (creation) or on the task.
  void HandleAgentSelfConfChanged(const ConfRef& conf);

 private:
  enum class State { kCreated, kRunning, kStopped };

  // Drops every registered reporter, every queued operation and the forwarder. Reporters commonly
  // hold the run that holds this manager, and the forwarder's pushers hold the manager (the
  // backend pusher reports its health to it), so a stopped manager keeps none of them alive.
  // Called once the reporting task has ended or never started: the task alone reads forwarder_.
  void ReleaseReporters() {
    forwarder_.reset();
    opCh_.Close();
    std::vector<Operation> queued;
    while (auto op = opCh_.TryReceive()) queued.push_back(std::move(*op));
    Registered::Entries entries;
    {
      std::unique_lock lock(registered_->mu);
      registered_->index.clear();
      entries.swap(registered_->entries);
      registered_->holes = 0;
      registered_->removals = 0;
    }
  }

  void Queue(Operation op) {
    // After Stop nobody drains the queue: a caller would wait for room for ever.
    if (state_.load() == State::kStopped) return;
    (void)opCh_.Send(ctx_, std::move(op));
  }

  void Run();
  void HandleOp(Operation& op);
  void RegisterComponent(Operation& op);
  void DeregisterComponent(std::string_view name);
  void ClearOverride() { override_ = OverrideReportConfiguration{}; }
  void ApplyComponents(const std::vector<std::string>& components);
  void ResetTicker(Duration to);
  void RegularTick();
  void MaybeReport(bool initial);
  bool ShouldReportAllHealth(bool initial);
  // Builds the report's entries into `entries` (emptied first) and returns their number; with
  // `entries` null, only counts them (nobody receives the report).
  size_t ComponentHealths(bool full, const std::vector<std::string>& selection,
                          std::vector<model::HealthEntry>* entries);
  void Publish(const std::string& name);

  std::shared_ptr<runtime::Logger> logger_;
  std::shared_ptr<model::EventManager> events_;
  std::shared_ptr<model::HealthForwarder> forwarder_;
  // The forwarder hands reports on (the do-nothing one does not).
  bool forwards_ = false;
  const ManagerSettings settings_;
  Clock& clock_;
  RandomSource random_;
  const ReportConfiguration reportConf_;
  EntryBuilder builder_;

  std::shared_ptr<Registered> registered_ = std::make_shared<Registered>();

  // Task-owned (and creation-time) state.
  OverrideReportConfiguration override_;
  ConfRef currentHealthReportConf_;
  WallTime lastFullReportTime_;
  std::unique_ptr<Ticker> ticker_;
  Duration tickerInterval_{0};
  std::shared_ptr<std::vector<model::HealthEntry>> spare_entries_;

  std::atomic<State> state_{State::kCreated};
  Context ctx_;
  CancelFunc cancel_;
  Channel<bool> stop_{1};
  Channel<bool> task_ended_{1};
  Channel<Operation> opCh_{kOperationQueueSize};
  std::mutex task_mu_;  // Start's assignment of the task against Stop's join
  Task task_;
};

void ManagerImpl::Run() {
  struct EndSignal {
    Channel<bool>& ch;
    ~EndSignal() { ch.Close(); }
  } end_signal{task_ended_};

  auto ticker = clock_.NewTicker(reportConf_.InitialReportInterval);
  if (!ticker) {
    logger_->Error("%s could not start its ticker, err: %v", Name(), ticker.error());
    ReleaseReporters();
    return;
  }
  ticker_ = std::move(*ticker);
  tickerInterval_ = reportConf_.InitialReportInterval;
  logger_->Debug("%s is in initial reporting mode for %d ticks with interval %v", Name(),
                 reportConf_.InitialTicks, reportConf_.InitialReportInterval);

  int ticks = 0;
  while (true) {
    std::optional<bool> stop;
    std::optional<WallTime> tick;
    std::optional<Operation> op;
    const int fired =
        Select({RecvCase(stop_, stop), RecvCase(ticker_->C(), tick), RecvCase(opCh_, op)});
    if (fired == 0) break;
    if (fired == 2) {
      if (op) HandleOp(*op);
      continue;
    }
    // Operations queued before the tick take effect in this report.
    while (auto pending = opCh_.TryReceive()) HandleOp(*pending);
    if (ticks < reportConf_.InitialTicks) {
      ++ticks;
      logger_->Trace("%s is reporting for the %dth time as part of initial ticks", Name(), ticks);
      if (ticks == reportConf_.InitialTicks) {
        // Switched before the last initial report, so that the next tick is one regular
        // interval after it.
        ResetTicker(reportConf_.ReportInterval);
        logger_->Debug("%s has switched to normal reporting mode with interval %v", Name(),
                       reportConf_.ReportInterval);
      }
      MaybeReport(true);
      continue;
    }
    RegularTick();
  }
  ticker_->Stop();
  ReleaseReporters();
}

void ManagerImpl::ResetTicker(Duration to) {
  if (auto r = ticker_->Reset(to); !r) {
    logger_->Error("%s could not change its reporting interval, err: %v", Name(), r.error());
    return;
  }
  tickerInterval_ = to;
}

void ManagerImpl::RegularTick() {
  const WallTime now = clock_.Now();
  if (override_.enabledUntil < now) {
    if (tickerInterval_ != reportConf_.ReportInterval) {
      logger_->Debug("Reporting interval changed from %s to %s", tickerInterval_,
                     reportConf_.ReportInterval);
      ResetTicker(reportConf_.ReportInterval);
    }
    ClearOverride();
  } else if (!override_.isReportIntervalSet && override_.reportInterval > Duration::zero()) {
    override_.isReportIntervalSet = true;
    logger_->Debug("Reporting interval changed from %s to %s", tickerInterval_,
                   override_.reportInterval);
    ResetTicker(override_.reportInterval);
  } else if (!override_.isReportIntervalSet && tickerInterval_ != reportConf_.ReportInterval) {
    // A newer configuration without an interval of its own replaced the one whose interval
    // the ticker still runs at.
    logger_->Debug("Reporting interval changed from %s to %s", tickerInterval_,
                   reportConf_.ReportInterval);
    ResetTicker(reportConf_.ReportInterval);
  }
  MaybeReport(false);
}

void ManagerImpl::HandleOp(Operation& op) {
  switch (op.opType) {
    case OpType::kAddComponent:
      RegisterComponent(op);
      break;
    case OpType::kRemoveComponent:
      DeregisterComponent(op.name.view());
      break;
    case OpType::kHandleSelfConfChange:
      HandleAgentSelfConfChanged(op.healthReportConf);
      break;
  }
}

void ManagerImpl::RegisterComponent(Operation& op) {
  const std::string name(op.name.view());
  {
    std::unique_lock lock(registered_->mu);
    registered_->Put(std::move(op.name), std::move(op.reporter), op.temporary, clock_.Now());
  }
  logger_->Debug("Component: %s has successfully registered to health. temporary: %v", name,
                 op.temporary);
  // Outside the lock: the statistics server calls published functions under its own lock,
  // and they take ours.
  Publish(name);
}

void ManagerImpl::DeregisterComponent(std::string_view name) {
  std::unique_lock lock(registered_->mu);
  Registered::Entry* entry = registered_->Find(name);
  if (entry == nullptr) return;
  registered_->MarkRemove(*entry, true);
  lock.unlock();
  logger_->Debug("Component: %s marked to be unregistered from health", name);
}

void ManagerImpl::Publish(const std::string& name) {
  std::weak_ptr<Registered> weak = registered_;
  metrics::exp::PublishHealth(name, [weak, name]() -> Value {
    ValueMap out;
    auto registered = weak.lock();
    if (!registered) return Value(std::move(out));
    std::shared_lock lock(registered->mu);
    const Registered::Entry* entry = registered->Find(name);
    if (entry == nullptr || !entry->reporter) return Value(std::move(out));
    model::Health h = entry->reporter->Health();
    out.Set("since", Value(codec::FormatTime(entry->since)));
    if (!h.Status.empty()) out.Set("status", Value(h.Status));
    for (const auto& [key, value] : h.Metrics) out.Set(key, value);
    return Value(std::move(out));
  });
}

void ManagerImpl::HandleAgentSelfConfChanged(const ConfRef& conf) {
  auto done = [&] {
    logger_->Debug("%s processed healthReportConf: %s. Manager's final overrideReportConf: %+v",
                   Name(), conf ? "&" + Sprintf("%+v", *conf) : std::string("<nil>"), override_);
  };
  if (currentHealthReportConf_ || conf) {
    const bool equal =
        currentHealthReportConf_ && conf && codec::RecordEqual(*currentHealthReportConf_, *conf);
    if (equal) {
      logger_->Trace("%s received a health report configuration that has not changed", Name());
      done();
      return;
    }
    if (currentHealthReportConf_ && logger_->TraceOn()) {
      logger_->Trace("%s detected configuration change (-current +new): %s", Name(),
                     DescribeChange(currentHealthReportConf_, conf));
    }
  }
  currentHealthReportConf_ = conf;
  if (!conf) {
    ClearOverride();
    done();
    return;
  }
  auto cluster = conf->Clusters.find(settings_.Tag);
  if (cluster == conf->Clusters.end()) cluster = conf->Clusters.find("*");
  if (cluster == conf->Clusters.end()) {
    logger_->Trace(
        "%s received a health report configuration that does not have override configuration "
        "for this cluster: %s and host: %s. Resetting to regular configuration",
        Name(), settings_.Tag, settings_.Host);
    ClearOverride();
    done();
    return;
  }
  const auto& entry = cluster->second;
  if (entry.EnabledUntil < clock_.Now()) {
    logger_->Trace(
        "%s received an outdated configuration: enabled until: %v is in the past so resetting "
        "to regular configuration",
        Name(), GoTime(entry.EnabledUntil));
    ClearOverride();
    done();
    return;
  }
  override_.enabledUntil = entry.EnabledUntil;
  override_.sampleRate =
      entry.SampleRate > 0 && entry.SampleRate <= 1 ? static_cast<float>(entry.SampleRate) : 1.0f;
  if (auto host = entry.OverrideHosts.find(settings_.Host); host != entry.OverrideHosts.end()) {
    if (logger_->TraceOn()) {
      logger_->Trace(
          "%s received a health report configuration that has override configuration for this "
          "host: %s. hostConf: %+v",
          Name(), settings_.Host, host->second);
    }
    override_.isHostAllowed = true;
    override_.reportAllInterval = host->second.ReportAllInterval;
    override_.reportInterval = host->second.ReportInterval;
    override_.isReportIntervalSet = false;
    ApplyComponents(host->second.Components);
    done();
    return;
  }
  bool allowed = entry.AllowedHosts.empty();
  for (const auto& h : entry.AllowedHosts) {
    if (h == settings_.Host || h == "*") allowed = true;
  }
  override_.isHostAllowed = allowed;
  if (logger_->TraceOn()) {
    logger_->Trace(
        "%s has set isHostAllowed: %v because clusterConf.AllowedHosts: %v, agent host name: %s",
        settings_.Host, allowed, entry.AllowedHosts, settings_.Host);
  }
  if (!allowed) {
    done();
    return;
  }
  ApplyComponents(entry.Components);
  override_.reportAllInterval = entry.ReportAllInterval;
  override_.reportInterval = entry.ReportInterval;
  override_.isReportIntervalSet = false;
  done();
}

void ManagerImpl::ApplyComponents(const std::vector<std::string>& components) {
  override_.allComponents = false;
  for (const auto& c : components) {
    if (c == "*") override_.allComponents = true;
  }
  if (!override_.allComponents) {
    override_.components = std::set<std::string, std::less<>>(components.begin(), components.end());
  }
}

bool ManagerImpl::ShouldReportAllHealth(bool initial) {
  if (initial || override_.allComponents) return true;
  const Duration since = clock_.Now() - lastFullReportTime_;
  logger_->Trace("sinceLastReport: %v, reportInterval: %v, overrideReportInterval: %v", since,
                 reportConf_.ReportAllInterval, override_.reportAllInterval);
  if (since > reportConf_.ReportAllInterval) return true;
  return override_.reportAllInterval > Duration::zero() && since > override_.reportAllInterval;
}

void ManagerImpl::MaybeReport(bool initial) {
  if (!override_.isHostAllowed) {
    logger_->Debug("Host: %s not allowed to report health data", settings_.Host);
    return;
  }
  if (random_() > override_.sampleRate) {
    logger_->Debug("Health data was throttled at %.2f rate", override_.sampleRate);
    return;
  }
  std::vector<std::string> selection;
  if (!override_.allComponents) {
    selection.assign(override_.components.begin(), override_.components.end());
  }
  const bool full = ShouldReportAllHealth(initial);
  if (full) lastFullReportTime_ = clock_.Now();
  if (logger_->TraceOn()) {
    logger_->Trace("%s - last reported time: %v, send all health: %v", Name(),
                   GoTime(lastFullReportTime_), full);
    logger_->Trace(full ? "health data will be pushed for all components"
                        : "health data will be pushed only for unhealthy components and selected "
                          "subset of healthy components");
  }
  // A report nobody receives (a forwarder that hands nothing on and no subscriber of the
  // event, as in the graph generation without a component-health input) asks every reporter
  // and drops the removed components all the same, but builds no entry, forwards and emits
  // nothing: an emission would reach nobody.
  const bool received =
      (forwards_ && forwarder_) || events_->Listened(model::kComponentHealthReportedEvent, "");
  if (!received) {
    spare_entries_.reset();
    const size_t count = ComponentHealths(full, selection, nullptr);
    if (logger_->TraceOn()) {
      logger_->Trace("%s found %d health entries. will push them to streamers now.", Name(), count);
    }
    logger_->Debug("%s finished pushing %d health entries", Name(), count);
    return;
  }
  // The last report's list, when nobody kept it: its room (a few MB for thousands of
  // components) is not taken from fresh pages at every report.
  std::shared_ptr<std::vector<model::HealthEntry>> list = std::move(spare_entries_);
  if (!list) list = std::make_shared<std::vector<model::HealthEntry>>();
  ComponentHealths(full, selection, list.get());
  const std::vector<model::HealthEntry>& entries = *list;
  if (logger_->TraceOn()) {
    logger_->Trace("%s found %d health entries. will push them to streamers now.", Name(),
                   entries.size());
  }
  if (forwarder_) forwarder_->Forward(ctx_, entries);
  logger_->Debug("%s finished pushing %d health entries", Name(), entries.size());
  {
    model::EventData event;
    event.Type = std::string(model::kComponentHealthReportedEvent);
    event.SyncMode = true;
    event.Payload =
        model::Payload::Shared(std::shared_ptr<const std::vector<model::HealthEntry>>(list));
    (void)events_->Emit(event);
  }
  // Kept only when no subscriber holds it, and not as the large room of a report long past.
  if (list.use_count() == 1 && list->capacity() <= 4 * list->size() + 64) {
    list->clear();
    spare_entries_ = std::move(list);
  }
}

size_t ManagerImpl::ComponentHealths(bool full, const std::vector<std::string>& selection,
                                     std::vector<model::HealthEntry>* entries) {
  const bool trace = logger_->TraceOn();
  const auto& defaults = model::HealthComponents();
  const int64_t timestamp =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count() *
      1000;
  if (entries != nullptr) entries->clear();
  size_t count = 0;
  std::vector<NameBytes> dropped;
  {
    std::unique_lock lock(registered_->mu);
    // A full report nobody receives, with nothing to drop, counts the components: each one
    // is reported, and no entry is built.
    if (entries == nullptr && full && !trace && registered_->removals == 0) {
      return registered_->size();
    }
    auto& all = registered_->entries;
    if (entries != nullptr) entries->reserve(all.size());
    for (size_t i = 0; i < all.size(); ++i) {
      auto& component = all[i];
      if (component.hole) continue;
      const std::string_view name = component.name();
      // Reported whatever its health says: a full report, a component that goes, a name the
      // backend selected.
      bool forced = full || component.remove;
      for (size_t j = 0; !forced && j < selection.size(); ++j) {
        forced = name.find(selection[j]) != std::string::npos;
      }
      auto decide = [&](bool unhealthy, std::string_view kind) {
        if (forced || unhealthy) return true;
        if (!selection.empty()) return false;
        auto d = defaults.find(kind);
        return d != defaults.end() && d->second;
      };
      model::Health h;
      std::string_view type;
      auto ask = [&] {
        if (trace) logger_->Trace("invoking health fn of component %s", name);
        h = component.reporter ? component.reporter->Health() : model::Health{};
        if (trace) logger_->Trace("returned health fn of component %s", name);
        type = {};
        if (const Value* c = h.Metrics.Find("component")) type = c->AsText().value_or("");
        return decide(h.Status == model::kHealthNOK, type);
      };
      // Only the health of a component whose entry is built is made in full: the others, and
      // every component of a report nobody receives, are decided on the reporter's summary
      // where it gives one. With trace on every reporter is asked, as the trace tells.
      bool report = false;
      if (trace) {
        report = ask();
      } else if (forced) {
        report = true;
        if (entries != nullptr) ask();
      } else {
        std::optional<model::HealthSummary> summary =
            component.reporter ? component.reporter->Summary() : model::HealthSummary{};
        if (!summary) {
          report = ask();
        } else {
          report = decide(summary->unhealthy, summary->kind);
          if (report && entries != nullptr) report = ask();
        }
      }
      if (trace) {
        logger_->Trace("shouldSkipComponent returned %v for component %s", !report, name);
      }
      const bool drop = report && component.remove;
      if (report) {
        ++count;
        if (entries != nullptr) {
          builder_.BuildInto(entries->emplace_back(), h, name, type, !drop, timestamp);
        }
      }
      if (drop) dropped.push_back(registered_->Drop(i));
    }
    registered_->MaybeCompact();
  }
  for (const auto& name : dropped) metrics::exp::UnPublishHealth(name.view());
  if (trace) logger_->Trace("Entries queried for health, entries size %d", count);
  return count;
}

}  // namespace

Result<std::shared_ptr<Manager>> NewManager(const ManagerRuntime& runtime,
                                            std::shared_ptr<model::HealthForwarder> forwarder,
                                            ManagerSettings settings,
                                            const std::vector<ManagerOption>& options) {
  ManagerOptions applied;
  for (const auto& option : options) {
    if (auto r = option(applied); !r) return r.error();
  }
  auto logger = runtime.Logger();
  auto events = runtime.GetEventManager();
  if (!logger) return Errorf("%s needs a logger", kManagerName);
  if (!events) return Errorf("%s needs an event manager", kManagerName);
  auto self_config = settings.SelfConfiguration;
  auto manager =
      std::make_shared<ManagerImpl>(std::move(logger), std::move(events), std::move(forwarder),
                                    std::move(settings), std::move(applied));
  if (self_config) manager->HandleAgentSelfConfChanged(self_config->HealthReportConfiguration);
  if (auto subscribed = manager->Subscribe(); !subscribed) return subscribed.error();
  return std::shared_ptr<Manager>(std::move(manager));
}

}  // namespace fq::stats::health
