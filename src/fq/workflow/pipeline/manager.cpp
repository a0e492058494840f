/*
 * Turns operations on pipeline definitions into running pipes and tailers. An "Add" finds or
 * creates the source's group, builds pipes for a workflow and group pair not seen before,
 * registers them with the router on the group's channel, and then starts the source's tailer or
 * queues it for the onboarding timer. A "Remove" stops the tailer and, with the group's last
 * source, takes down the group's pipes and keys. Up to two tasks work beside the callers, the
 * operation loop and the onboarding timer, and they meet in the maps under mu_. Workflows must be
 * registered before an "Add" names them, and a manager that has been stopped does not start again.
 */
#include "fq/workflow/pipeline/manager.h"

#include <algorithm>

#include "fq/base/format.h"
#include "fq/ingest/file/tailer.h"
#include "fq/model/core.h"
#include "fq/runtime/host.h"
#include "fq/runtime/start_task.h"

namespace fq::workflow::pipeline {

namespace {

// Holds a plain reference, so the manager must outlive the stopper. The result of Stop is dropped
// and completion is reported either way; only the deadline travels from the register to the
// manager.
class ManagerStopper final : public runtime::BlockingStopper {
 public:
  explicit ManagerStopper(Manager& m) : m_(m) {}
  std::string Name() const override { return m_.Name(); }
  void Stop(runtime::StopCompletion done) override {
    (void)m_.Stop(done.deadline());
    done.Done();
  }

 private:
  Manager& m_;
};

// With `windowed` the counter also gets a ten-minute rate, which is what the health check compares
// with its limit; without it the counter only totals. If the build fails, the fallback leaves out
// the clock and the rate, so the caller gets a counter and never a null pointer.
std::shared_ptr<metrics::Counter> ErrorCounter(const ManagerRuntime& rt, bool windowed) {
  const metrics::FixedTagGauges view(rt.GetTag());
  auto attrs = std::make_shared<model::ObservationAttributes>();
  const std::string& host = runtime::Hostname();
  attrs->Source = Sprintf("%s|stat|%s|agent|%s", rt.GetTag(), host, host);
  attrs->SourceType = "agent";
  attrs->SourceName = host;
  auto builder = metrics::BuildCounter(view, {"error", "count"});
  builder.WithAttr(attrs).WithClock(rt.GetClock());
  if (windowed) builder.WithRate(metrics::kTenMinutes);
  auto built = builder.Build();
  if (built) return *built;
  // A plain counter cannot fail to build.
  return *metrics::BuildCounter(view, {"error", "count"}).WithAttr(attrs).Build();
}

}  // namespace

// Built once, on first use, and shared afterwards. The sort keeps the ascending order that
// OnboardingLimitFor relies on, even if a row is added out of place.
const std::vector<OnboardingLimit>& OnboardingLimits() {
  static const std::vector<OnboardingLimit> rows = [] {
    std::vector<OnboardingLimit> r{
        {1, 5242880, 5000}, {3, 2097152, 1666}, {6, 1048576, 833}, {12, 524288, 416},
        {24, 262144, 125},  {50, 5120, 60},     {100, 1024, 30},
    };
    std::stable_sort(r.begin(), r.end(),
                     [](const auto& a, const auto& b) { return a.source_count < b.source_count; });
    return r;
  }();
  return rows;
}

// Rounds the number of sources up to the next row: 7 sources skip the rows for 1, 3 and 6 and get
// the row for 12, with a look-back of 524288 and 416 lines per second. Zero sources get the first
// row, and 101 or more get the row for 100.
const OnboardingLimit& OnboardingLimitFor(size_t sources) {
  const auto& rows = OnboardingLimits();
  for (const auto& row : rows)
    if (row.source_count >= static_cast<int64_t>(sources)) return row;
  return rows.back();
}

// A missing input runtime comes back as an error in the result, which AddTailerLocked turns into a
// failed start of this one source.
ingest::NewTailerResult DefaultTailerConstructor(
    const ManagerRuntime& rt, std::shared_ptr<model::Ingester> ingester,
    std::shared_ptr<ingest::cursor::Provider> cursors,
    std::shared_ptr<model::SourceGenerator> generator, const model::SourceDef& source,
    const std::vector<ingest::file::TailerOption>& options) {
  auto input = rt.IngestRuntime();
  if (!input)
    return ingest::NewTailerResult{
        nullptr, Errorf("no input runtime to make the tailer of source %s", source.Name())};
  // Without the metric manager's runtime the tailer sends no input metrics.
  std::shared_ptr<model::InputMetricManager> metrics;
  if (auto mm = rt.MetricManagerRuntime()) metrics = ingest::NewMetricManager(mm, source);
  return ingest::NewTailer(std::move(input),
                           ingest::TailerDeps{std::move(ingester), std::move(cursors),
                                              std::move(generator), std::move(metrics)},
                           source, options, rt.TailerTypes());
}

// The initialisers depend on the declaration order in the class: rt_ refers into views_, logger_
// comes from rt_, and the builder and the counters use both. `generator` is copied into generator_
// rather than moved because the builder still needs it further down. A negative buffer size is
// raised to 0, since it is later cast to size_t, where -1 would become a huge capacity.
Manager::Manager(ManagerViews views, std::shared_ptr<model::IngesterFactory> factory,
                 std::shared_ptr<ingest::cursor::Provider> cursors,
                 std::shared_ptr<model::SourceGenerator> generator, TailerConstructor tailers)
    : views_(std::move(views)),
      rt_(*views_.manager),
      logger_(rt_.Logger()),
      factory_(std::move(factory)),
      cursors_(std::move(cursors)),
      generator_(generator),
      make_tailer_(tailers ? std::move(tailers) : DefaultTailerConstructor),
      builder_(views_.builder,
               model::RecordingInterval(kDefaultRecordingInterval, "FQ_RECORDING_INTERVAL",
                                        rt_.Vars(), logger_),
               kDefaultMetricRetention, generator),
      events_(rt_.GetEventManager()),
      health_(rt_.GetHealthManager()),
      attributes_(rt_.GetAttributeProvider()),
      errors_(ErrorCounter(rt_, false)),
      recent_errors_(ErrorCounter(rt_, true)),
      per_source_routing_(rt_.Vars().Get("FQ_PER_SOURCE_PARALLEL_ROUTING") != "0"),
      message_buffer_size_(std::max<int64_t>(rt_.GetRouterPerSrcBufferSize(), 0)),
      onboarding_(rt_.GetOnboardingState()) {
  // With per-source routing each group gets its own channel in Add, and shared_channel_ stays
  // null. Otherwise this single channel is made before the router, which has to be given it as an
  // option.
  std::vector<RouterOption> options;
  if (!per_source_routing_) {
    shared_channel_ =
        std::make_shared<model::MessageChannel>(static_cast<size_t>(message_buffer_size_));
    options.push_back(WithSingleChannel(shared_channel_));
  }
  if (rt_.GetRunningConfigTest())
    options.push_back(
        WithConfigTestEnabled(events_, rt_.Vars().Get("FQ_ROUTER_CONF_TEST_MAX_DUR_BETWEEN_LOGS")));
  router_ = std::make_shared<Router>(views_.router, std::move(options));
  if (onboarding_) onboarding_wait_ = rt_.GetOnboardingSourceInterval();
}

// Returns at once if the manager never started or has already stopped. Otherwise it waits without
// a deadline, because both tasks capture `this` and must have ended before the members go.
Manager::~Manager() { (void)Stop(Background()); }

std::shared_ptr<runtime::BlockingStopper> Manager::AsBlockingStopper() {
  return std::make_shared<ManagerStopper>(*this);
}

// A null workflow is ignored, and a second one with the same name replaces the first. The key is
// read through the pointer that is being moved, which works because the move hands over ownership
// and leaves the context itself in place.
void Manager::RegisterWorkflow(std::shared_ptr<ptypes::WorkflowContext> workflow) {
  if (!workflow) return;
  std::lock_guard lock(mu_);
  workflows_.insert_or_assign(workflow->Name, std::move(workflow));
}

Result<void> Manager::Start(const Context& ctx) {
  std::lock_guard life(lifecycle_mu_);
  // Stop closes the notification and onboarding channels for good, so a second run would have
  // nothing to receive from.
  if (stopped_) return Errorf("%s cannot start again after it stopped", kManagerName);
  int32_t expected = 0;
  // A second Start while the manager runs changes nothing and reports success.
  if (!running_.compare_exchange_strong(expected, 1)) return Ok();
  logger_.Debug("%s started with messageBufferSize: %d", kManagerName, message_buffer_size_);
  {
    // Stored before the loop task exists, so any tailer the loop starts gets this context.
    std::lock_guard lock(mu_);
    run_ctx_ = ctx;
  }
  if (auto r = router_->Start(ctx); !r) {
    // Puts the state back so that Start can be tried again; stopped_ is still false and no task
    // has been started.
    running_ = 0;
    return r;
  }
  if (health_) health_->Register(router_->Name(), ReporterOf(std::weak_ptr<Component>(router_)));
  // Started only after the router, so the first operation taken finds a router that is already
  // running.
  run_task_ = runtime::StartTask(logger_, std::string(kManagerName), [this] { Run(); });
  if (health_)
    health_->Register(kManagerName, ReporterOf(std::weak_ptr<Component>(weak_from_this())));
  return Ok();
}

// Runs its teardown once: a second call, or one before Start, fails the exchange and returns Ok.
// The order follows the data. First the tasks that could start tailers end, then the tailers, then
// the router, and last the lines nobody will route any more. Only the router's result is returned;
// a tailer that fails to stop is just logged.
Result<void> Manager::Stop(const Context& deadline) {
  std::lock_guard life(lifecycle_mu_);
  int32_t expected = 1;
  if (!running_.compare_exchange_strong(expected, 0)) return Ok();
  stopped_ = true;
  // The loop takes the "Stop" operation and ends; a loop that cannot take it in time (stuck in
  // an operation) is ended by closing the channel, which also fails later senders at once.
  model::PipelineOp stop;
  stop.Operation = std::string(model::kPipelineOpStop);
  (void)notification_.Send(deadline, std::move(stop));
  notification_.Close();
  // Joins without the deadline. An "Add" in progress therefore completes, and its tailer is in
  // tailers_ before the map is emptied below.
  if (run_task_.joinable()) run_task_.Join();
  recent_errors_->Stop();
  errors_->Stop();
  // A waiting onboarding timer ends without starting its tailers; one that already fired
  // finishes its batch first, so none of its tailers is left running.
  stop_onboarding_.Close();
  if (timer_task_.joinable()) timer_task_.Join();

  logger_.Trace("%s stopping tailers so they stop sending data to router's queue", kManagerName);
  // Swapped out under the lock and stopped outside it, so a slow tailer does not block the
  // introspection methods or other users of mu_.
  std::map<std::string, RunningTailer, std::less<>> tailers;
  {
    std::lock_guard lock(mu_);
    tailers.swap(tailers_);
  }
  for (auto& [name, t] : tailers) StopTailer(name, std::move(t), deadline);

  if (health_) health_->Deregister(router_->Name());
  auto stopped = router_->Stop(deadline);
  logger_.Trace("%s stopping router", kManagerName);
  // Nothing routes any more: lines still queued (sent by a tailer that did not stop in time) are
  // given up, so their inputs read them again rather than count them finished.
  size_t unrouted = shared_channel_ ? AbandonQueued(*shared_channel_) : 0;
  {
    std::lock_guard lock(mu_);
    for (auto& [name, g] : groups_) {
      // A group's channel is null when all groups share one channel, which has been drained above.
      if (g.channel) unrouted += AbandonQueued(*g.channel);
    }
  }
  if (unrouted > 0) {
    logger_.Debug("%s gave up %d lines queued after the router stopped", kManagerName, unrouted);
  }
  logger_.Trace("%s unregistering from health package", kManagerName);
  if (health_) health_->Deregister(kManagerName);
  logger_.Trace("%s notifying the stopped channel", kManagerName);
  return stopped;
}

fq::Health Manager::Health() {
  auto h = LifecycleHealth("pipeline_manager", running_.load() == 1);
  // Read once, so that the reported number and the status decision agree. Exactly 5 recent errors
  // still leave the status alone; the sixth makes it "nok".
  double recent = recent_errors_->Get();
  h.Metrics["error.count"] = Value(errors_->Get());
  h.Metrics["error.count.ten_minutes"] = Value(recent);
  if (recent > kUnhealthyErrorCount) h.Status = std::string(kHealthNOK);
  return h;
}

// Touches only the two counters and not mu_, so it can be called with the lock held, as Add and
// the timer do.
void Manager::CountError() {
  errors_->Add(1);
  recent_errors_->Add(1);
}

// Handles one operation to its end before taking the next, so a "Remove" sent after an "Add" finds
// that "Add" finished. A failed "Add" is logged and the loop goes on; the error was counted where
// it arose. An unknown operation is logged and otherwise ignored.
void Manager::Run() {
  while (true) {
    // Waits without a deadline, so the end of the context given to Start does not end the loop.
    // That takes the "Stop" operation or the closed channel.
    auto op = notification_.Receive(Background());
    if (!op) return;
    const auto& def = static_cast<const model::PipelineDef&>(*op);
    logger_.Info("Notification received operation: %+v, source: %s, pipeline def: %+v",
                 op->Operation, def.Source.Name(), PipelineDefText(def));
    if (op->Operation == model::kPipelineOpAdd) {
      if (auto r = AddAndTail(def); !r)
        logger_.Error("failed to add pipeline: %s to workflow: %s, err: %v", def.Name(),
                      def.Workflow, r.error());
    } else if (op->Operation == model::kPipelineOpRemove) {
      RemoveAndStopTailer(def);
    } else if (op->Operation == model::kPipelineOpStop) {
      return;
    }
  }
}

// Returns the channel that the source's ingester must write to, whether or not pipes were built in
// this call. mu_ is held throughout, so the loop and the source detector cannot build the same
// workflow and group pair twice.
Result<std::shared_ptr<model::MessageChannel>> Manager::Add(const model::PipelineDef& def) {
  std::lock_guard lock(mu_);
  auto wf = workflows_.find(def.Workflow);
  if (wf == workflows_.end()) {
    CountError();
    return Errorf("workflow: %s not registered to pipeline", def.Workflow);
  }
  const auto& workflow = wf->second;
  const std::string source = def.Source.Name();
  const std::string group = def.Source.GroupName();
  auto g = groups_.find(group);
  if (g == groups_.end()) {
    SourceGroup fresh;
    if (per_source_routing_)
      fresh.channel =
          std::make_shared<model::MessageChannel>(static_cast<size_t>(message_buffer_size_));
    g = groups_.emplace(group, std::move(fresh)).first;
    logger_.Trace("Created src group for the first time group: %s", group);
  }
  // True only if the source was not in the group yet. The failure paths below use it to undo just
  // their own insertion and leave a source that an earlier call, perhaps for another workflow, had
  // put there.
  const bool joined = g->second.sources.insert(source).second;
  logger_.Trace("Added source: %s to the group: %s", source, group);
  auto channel = per_source_routing_ ? g->second.channel : shared_channel_;

  std::shared_ptr<LogObjectPool> pool;
  if (rt_.Vars().Get("FQ_LOG_OBJECT_POOL_ENABLED") == "1") {
    auto made = LogObjectPool::New("main-ilog-pool");
    if (!made) {
      if (joined) g->second.sources.erase(source);
      return Errorf("unable to create ilog.Log object pool: %w", made.error());
    }
    pool = *made;
    if (health_) health_->Register(pool->Name(), pool);
  }

  // One key for each workflow and group pair, such as "web|g1". The first source of g1 builds the
  // pipes for "web"; a second source of g1 finds the key and only gets the channel, while workflow
  // "api" on g1 has its own key and builds its own pipes on that same channel.
  const std::string key = Sprintf("%s|%s", workflow->Name, group);
  if (keys_.contains(key)) {
    logger_.Debug(
        "Skipping pipe preparation for workflow: %s, source: %s, group: %s because same "
        "wf-group tuple is already seen",
        workflow->Name, source, group);
    return channel;
  }
  logger_.Debug("Building and adding pipes for workflow: %s, source: %s, group: %s",
                workflow->Name, source, group);
  auto pipes = builder_.BuildPipes(workflow, pool, def);
  if (!pipes) {
    // Nothing was built: the source leaves the group again, and a later "Add" tries anew.
    if (joined) g->second.sources.erase(source);
    CountError();
    return std::unexpected(pipes.error());
  }
  for (const auto& p : *pipes) {
    if (auto r = router_->RegisterPipe(p, channel, def.Source); !r) {
      CountError();
      return std::unexpected(r.error());
    }
  }
  // Recorded only after every pipe is registered, because from here on the check above skips
  // building for this pair.
  keys_.insert(key);
  if (events_)
    events_->Emit(model::EventData{std::string(model::kPipelineDefAddedEvent), "", def, false,
                                   false});
  return channel;
}

Result<std::shared_ptr<model::Ingester>> Manager::CreateIngester(
    const model::PipelineDef& def, std::shared_ptr<model::MessageChannel> messages) {
  if (!factory_) return Errorf("no ingester factory for source %s", def.Source.Name());
  return factory_->Create(def.Workflow, std::move(messages), def.Source);
}

// Only sources that are read from a starting position in a log wait for onboarding. Stat sources
// and the agent's own health and heartbeat sources are ruled out first, whatever their type says.
bool Manager::Onboards(const model::SourceDef& s) {
  if (s.IsStatSource() || s.AgentComponentsHealth || s.AgentHeartbeat) return false;
  return s.Type == "File" || s.Type == "ECS" || s.Type == "K8s";
}

// The pipes are registered before the tailer starts, so its first lines already have somewhere to
// go. Add takes and releases mu_ itself; calling it inside the lock below would deadlock.
Result<void> Manager::AddAndTail(const model::PipelineDef& def) {
  auto channel = Add(def);
  if (!channel) return std::unexpected(channel.error());
  {
    std::lock_guard lock(mu_);
    // onboarding_finished_ is read under the lock that the timer holds for its whole batch. A
    // source is thus either queued before the batch, and started by it, or sees the flag and
    // starts directly; none is left behind in the queue.
    if (onboarding_ && Onboards(def.Source) && !onboarding_finished_) {
      onboarding_queue_.push_back(QueuedTailer{def, *channel});
      // The interval counts from the first queued source, not from Start. Once Stop has closed the
      // channel no timer task is created any more.
      if (!timer_started_ && !stop_onboarding_.closed()) {
        timer_started_ = true;
        logger_.Trace("%s starting onboarding timer", kManagerName);
        timer_task_ = runtime::StartTask(logger_, std::string(kManagerName),
                                         [this] { RunOnboardingTimer(); });
      }
    } else if (auto r = AddTailerLocked(*channel, {}, def); !r) {
      CountError();
      return r;
    }
  }
  logger_.Info("Initialized pipes and routers for group: %s, source: %s", def.Source.GroupName(),
               def.Source.Name());
  return Ok();
}

// Sources without a tailer, and those whose tailer already runs, count as success. The tailer
// enters tailers_ only after it has started, so a failure leaves no entry and a later "Add" can
// try again.
Result<void> Manager::AddTailerLocked(const std::shared_ptr<model::MessageChannel>& channel,
                                      const std::vector<ingest::file::TailerOption>& options,
                                      const model::PipelineDef& def) {
  const auto& source = def.Source;
  if (source.IsStatSource() || source.AgentComponentsHealth || source.AgentHeartbeat)
    return Ok();
  // Tailers are kept by source name alone: a source used by two workflows is read once, and the
  // group's channel brings its lines to the pipes of both.
  if (tailers_.contains(source.Name())) return Ok();
  auto ingester = CreateIngester(def, channel);
  if (!ingester) return std::unexpected(ingester.error());
  auto made = make_tailer_(rt_, *ingester, cursors_, generator_, source, options);
  if (made.error || !made.tailer)
    return Errorf("failed to initialize tailer for source: %s, err: %v", source.Name(),
                  made.error ? *made.error : Errorf("no tailer was made"));
  if (auto r = made.tailer->Start(run_ctx_); !r)
    return Errorf("failed to start tailer for source: %s, err: %v", source.Name(), r.error());
  const metrics::FixedTagGauges view(rt_.GetTag());
  auto gauge = metrics::BuildGauge(view, {Sprintf("agent.tailers.%s", source.Name())}).Build();
  tailers_.insert_or_assign(source.Name(), RunningTailer{made.tailer, gauge});
  if (auto reg = rt_.ProcessRegistry()) reg->Register({std::static_pointer_cast<metrics::Registerable>(gauge)});
  logger_.Debug("New tailer is started for source: %s", source.Name());
  return Ok();
}

// The caller has already taken the tailer out of tailers_ and does not hold mu_, since stopping
// may take long. A failed stop is logged, and the gauge is withdrawn all the same.
void Manager::StopTailer(std::string_view source, RunningTailer t, const Context& deadline) {
  logger_.Debug("Manager is removing tailer for %s", source);
  if (t.tailer)
    if (auto r = t.tailer->Stop(deadline); !r)
      logger_.Error("Failed to stop tailer %s of source ID %s, err: %v", t.tailer->Name(), source,
                    r.error());
  if (auto reg = rt_.ProcessRegistry(); reg && t.gauge) reg->Deregister({std::static_pointer_cast<metrics::Registerable>(t.gauge)});
  logger_.Debug("Manager removed tailer for %s", source);
}

// The tailer stops before the group is touched, so it no longer sends lines when the pipes go. It
// is moved out of the map under the lock and stopped without it; RemoveFromGroup then locks mu_
// again itself.
void Manager::RemoveAndStopTailer(const model::PipelineDef& def) {
  std::optional<RunningTailer> t;
  {
    std::lock_guard lock(mu_);
    if (auto it = tailers_.find(def.Source.Name()); it != tailers_.end()) {
      t = std::move(it->second);
      tailers_.erase(it);
    }
  }
  // A removal the queue asks for has no deadline: the tailer and the group's pipes finish what
  // they hold, whatever the run's state.
  const Context& no_deadline = Background();
  if (t) StopTailer(def.Source.Name(), std::move(*t), no_deadline);
  RemoveFromGroup(def, no_deadline);
}

// The detector's removal has no deadline either.
void Manager::Remove(const model::PipelineDef& def) { RemoveFromGroup(def, Background()); }

// Keeps mu_ while the router removes the pipes, so an Add of the same group waits and then finds
// neither the old pipes nor their keys.
void Manager::RemoveFromGroup(const model::PipelineDef& def, const Context& deadline) {
  std::lock_guard lock(mu_);
  const std::string group = def.Source.GroupName();
  auto g = groups_.find(group);
  if (g == groups_.end()) {
    logger_.Error(
        "Failed to find group %s in srcGroups for source: %s so cannot remove its pipes", group,
        def.Source.Name());
    return;
  }
  g->second.sources.erase(def.Source.Name());
  // With sources a and b in the group, removing a ends here and the pipes keep serving b; removing
  // b goes on to take them down.
  if (!g->second.sources.empty()) {
    logger_.Trace(
        "Source group %s still has sources so not removing pipes. Source %s is removed from the "
        "group",
        group, def.Source.Name());
    return;
  }
  logger_.Trace("Source group %s has no sources left so removing pipes", group);
  router_->RemovePipes(def.Source, deadline);
  if (events_)
    events_->Emit(model::EventData{std::string(model::kPipelineDefRemovedEvent), "", def, false,
                                   false});
  // The group's pipes are gone for every workflow, so every workflow's key and shared state go
  // too: a later "Add" of any of them builds afresh.
  builder_.RemoveSource(group, def.Workflow);
  // Erased before the loop, which therefore passes over this workflow instead of removing its
  // builder state twice.
  keys_.erase(Sprintf("%s|%s", def.Workflow, group));
  for (const auto& [name, wf] : workflows_) {
    auto key = Sprintf("%s|%s", name, group);
    if (!keys_.contains(key)) continue;
    builder_.RemoveSource(group, name);
    keys_.erase(key);
  }
  if (attributes_) attributes_->UnregisterSource(group);
  logger_.Info("Removed pipes for group: %s, last source was: %s", group, def.Source.Name());
}

// Waits for one tick or for Stop, whichever comes first, and on the tick starts every queued
// tailer with limits chosen from the length of the queue.
void Manager::RunOnboardingTimer() {
  // An interval of zero or less becomes one millisecond, so the wait is still a real tick.
  auto ticker = rt_.GetClock().NewTicker(onboarding_wait_ > Duration::zero()
                                             ? onboarding_wait_
                                             : std::chrono::milliseconds(1));
  onboarding_timer_armed_ = true;
  std::optional<WallTime> tick;
  std::optional<bool> stop;
  // Index 0 is the tick and 1 the closed stop channel. If no ticker could be made the result is 0
  // as well, so the queued sources start at once instead of waiting for ever.
  int fired = ticker ? Select({RecvCase((*ticker)->C(), tick), RecvCase(stop_onboarding_, stop)})
                     : 0;
  if (fired != 0) {
    logger_.Trace("%s stopping onboarding timer", kManagerName);
  } else {
    std::lock_guard lock(mu_);
    onboarding_finished_ = true;
    const size_t n = onboarding_queue_.size();
    logger_.Info("%s have %d onboarding sources", kManagerName, n);
    // The whole batch shares one row: 30 queued sources get the row for 50, so each tailer looks
    // back 5120 and each clustering rule is held to 60 lines per second.
    const auto& row = OnboardingLimitFor(n);
    std::vector<ingest::file::TailerOption> options{
        ingest::file::WithInitialLookBack(row.seek_size)};
    auto limits = rt_.GetRateLimitProvider();
    for (const auto& q : onboarding_queue_) {
      // The clustering limit is set before the tailer starts, so it is in place when the look-back
      // lines arrive.
      if (q.def.Rule.Cluster && limits) {
        limits->SetStaticRateLimit(
            Sprintf("%s-%s-clustering-static-rate-limiter", q.def.Name(), q.def.Rule.Cluster->Name),
            row.lines_per_second);
      }
      // A source that fails is counted and logged, and the rest of the batch still starts.
      if (auto r = AddTailerLocked(q.channel, options, q.def); !r) {
        CountError();
        logger_.Error("Failed to start tailer for source: %s, err: %v", q.def.Source.Name(),
                      r.error());
      }
      logger_.Info("Initialized pipes and routers for group: %s, source: %s",
                   q.def.Source.GroupName(), q.def.Source.Name());
    }
    // Kept separately because the queue is emptied next: QueuedOnboardingSources drops to 0 while
    // OnboardingQueueLength goes on reporting the batch.
    onboarding_queue_len_ = n;
    onboarding_queue_.clear();
  }
  logger_.Trace("%s onboarding timer stopped", kManagerName);
  if (ticker) (*ticker)->Stop();
}

size_t Manager::TailerCount() const {
  std::lock_guard lock(mu_);
  return tailers_.size();
}

bool Manager::HasTailer(std::string_view source) const {
  std::lock_guard lock(mu_);
  return tailers_.contains(source);
}

// The key must be put together exactly as in Add, workflow first, or the lookup misses.
bool Manager::HasKey(std::string_view workflow, std::string_view group) const {
  std::lock_guard lock(mu_);
  return keys_.contains(Sprintf("%s|%s", workflow, group));
}

size_t Manager::QueuedOnboardingSources() const {
  std::lock_guard lock(mu_);
  return onboarding_queue_.size();
}

size_t Manager::OnboardingQueueLength() const {
  std::lock_guard lock(mu_);
  return onboarding_queue_len_;
}

}  // namespace fq::workflow::pipeline
