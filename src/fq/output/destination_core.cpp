/*
 * Carries a destination through its life with one atomic state (made, running or stopped) that
 * Start and Stop claim before they do their work. Prepare has to come before Start, since it alone
 * fills streamer_; batches then pass Admit and go through Queue to that streamer, while failures
 * given to KeepTrack surface in Health. The streamer is set at most once and stays until the core
 * is destroyed, so a pointer read under streamer_mu_ remains good after the lock is released.
 */
#include "fq/output/destination_core.h"

#include "fq/base/format.h"
#include "fq/runtime/user_error.h"

namespace fq::output {
namespace {

// The source joins the run's tag and the host: tag "t" on host "h" gives "t|stat|h|agent|h". With
// kNoRate the builder is given no rate at all.
std::shared_ptr<metrics::Counter> ErrorCounter(const StreamerView& rt, metrics::RateType rate) {
  const std::string& host = rt.HostName();
  auto attr = std::make_shared<model::ObservationAttributes>();
  attr->Source = Sprintf("%s|stat|%s|agent|%s", rt.tag, host, host);
  attr->SourceType = "agent";
  attr->SourceName = host;
  metrics::FixedTagGauges gauges(rt.tag);
  auto b = metrics::BuildCounter(gauges, {"error", "count"});
  b.WithAttr(std::move(attr)).WithClock(*rt.clock);
  if (rate != metrics::kNoRate) b.WithRate(rate);
  auto built = b.Build();
  // Only a rate outside the known windows fails, and both rates here are known.
  return built ? *built : nullptr;
}

}  // namespace

// Registered with the health manager; outlives the core safely.
class DestinationCore::Reporter final : public model::Reporter {
 public:
  explicit Reporter(const DestinationCore* c) : c_(c) {}
  model::Health Health() override {
    std::lock_guard lock(mu_);
    return c_ ? c_->Health() : LifecycleHealth(component_, false);
  }
  // Waits for a Health call in progress, which holds the same mutex while it reads the core; once
  // this returns, no report touches the core again.
  void Detach() {
    std::lock_guard lock(mu_);
    c_ = nullptr;
  }

 private:
  std::mutex mu_;
  const DestinationCore* c_;
  // Copied while c_ is still set, for reports made after Detach. The initializer reads c_, so this
  // member has to stay declared after it.
  const std::string component_ = c_->traits().health_component;
};

DestinationCore::DestinationCore(const StreamerView& view, std::string name,
                                 std::string integration_name, DestinationTraits traits)
    : view_(view),
      name_(std::move(name)),
      integration_name_(std::move(integration_name)),
      traits_(std::move(traits)) {
  if (!traits_.keeps_error_report) return;
  err_count_ = ErrorCounter(view_, metrics::kNoRate);
  err_count_ten_minutes_ = ErrorCounter(view_, metrics::kTenMinutes);
  reporter_ = std::make_shared<Reporter>(this);
}

DestinationCore::~DestinationCore() {
  // Detached before anything is released, so that a report requested meanwhile shows a component
  // that is not running. The steps given to Stop are not run here, and the streamer, clients and
  // counters are stopped whether or not Stop has already done so.
  if (reporter_) reporter_->Detach();
  if (running() && reporter_ && view_.health_manager) view_.health_manager->Deregister(name_);
  if (streamer_) (void)streamer_->Stop(Context());
  // A destination that never ran (its node refused, its graph never built) still lets go of
  // its clients: their names, and the statistics they keep running.
  if (client) client->Stop();
  for (auto& c : extra_clients) c->Stop();
  StopCounters();
}

Result<std::unique_ptr<Streamer>> DestinationCore::MakeStreamer(const StreamerView& view,
                                                                std::string_view integration_name,
                                                                const DestinationTraits& traits,
                                                                std::vector<Option> options) {
  if (!traits.stats_push && traits.stats_manager) {
    options.push_back(WithOutgoingStatsManagerFn(traits.stats_manager));
  }
  const int workers = traits.workers > 0 ? traits.workers : traits.default_workers;
  return NewStreamer(view, traits.streamer_name, integration_name, traits.queue_size, workers,
                     traits.stats_push, std::move(options));
}

Result<void> DestinationCore::Prepare() {
  std::lock_guard lock(streamer_mu_);
  if (streamer_ || !traits_.has_streamer) return Ok();
  // The options are spent by this attempt even when it fails, so a caller that tries again has to
  // fill streamer_opts anew.
  auto made = MakeStreamer(view_, integration_name_, traits_, std::move(streamer_opts));
  streamer_opts.clear();
  if (!made) return made.error();
  streamer_ = std::move(*made);
  return Ok();
}

Result<void> DestinationCore::Start(const Context& ctx, const std::function<void()>& started_fn) {
  int expected = kMade;
  // A failed exchange writes the state it found into `expected`. After a stop the first pass finds
  // kStopped and, if the core may start again, the second swaps kStopped for kRunning; of several
  // concurrent calls just one gets past the loop.
  while (!state_.compare_exchange_strong(expected, kRunning)) {
    if (expected == kRunning) return Ok();
    if (!traits_.starts_again) return Errorf("%s was stopped and does not start again", name_);
  }
  if (reporter_ && view_.health_manager) view_.health_manager->Register(name_, reporter_);
  if (!traits_.has_streamer) return Ok();
  Streamer* s = nullptr;
  {
    std::lock_guard lock(streamer_mu_);
    s = streamer_.get();
  }
  Result<void> started =
      s ? s->Start(ctx) : Result<void>(Errorf("%s has no streamer to start", name_));
  if (!started) {
    // A core whose streamer did not start never ran: it refuses batches and reports nothing, and
    // its owner's Stop (or its end) releases what it holds.
    if (reporter_ && view_.health_manager) view_.health_manager->Deregister(name_);
    // Back to kMade even after a restart from kStopped: Admit then refuses whatever
    // refuses_when_stopped says, and another Start may be tried.
    state_.store(kMade);
    return started;
  }
  if (!traits_.started_format.empty()) view_.logger->Debug(traits_.started_format, name_);
  if (started_fn) started_fn();
  return Ok();
}

multierr::Error DestinationCore::Stop(const Context& deadline, const StopSteps& steps) {
  multierr::Error errs;
  int was = kRunning;
  // A core that starts again is stopped only from kRunning, so one still in kMade is left
  // untouched. The plain exchange takes a one-time core out of kMade as well, which also bars a
  // later Start. Either way a second Stop returns at once without errors, even while the first is
  // at work.
  if (traits_.starts_again) {
    if (!state_.compare_exchange_strong(was, kStopped)) return errs;
  } else {
    was = state_.exchange(kStopped);
    if (was == kStopped) return errs;
  }
  // A core that never started still releases what it holds; only a running one says so.
  const bool ran = was == kRunning;
  if (ran && !traits_.stopping_format.empty()) view_.logger->Debug(traits_.stopping_format, name_);
  Streamer* s = nullptr;
  {
    std::lock_guard lock(streamer_mu_);
    s = streamer_.get();
  }
  // Not under the lock: the streamer's last statistics may come back through Queue.
  if (s) errs.Append(s->Stop(deadline));
  // An error from one step is gathered and the next step still runs.
  if (steps.before_clients) errs.Append(steps.before_clients());
  if (client) client->Stop();
  for (auto& c : extra_clients) c->Stop();
  if (steps.after_clients) errs.Append(steps.after_clients());
  if (reporter_ && view_.health_manager) view_.health_manager->Deregister(name_);
  StopCounters();
  if (ran && !traits_.stopped_format.empty()) view_.logger->Debug(traits_.stopped_format, name_);
  return errs;
}

Result<void> DestinationCore::Admit() const {
  const int state = state_.load();
  // With refuses_when_stopped off, a stopped core passes here and the streamer decides what
  // becomes of the batch. The answer holds for the moment only, as Stop may run before the batch
  // is queued.
  if (state == kMade || (traits_.refuses_when_stopped && state != kRunning)) {
    return Errorf("%s is not running so cannot process BatchPush",
                  traits_.not_running_name.empty() ? name_ : traits_.not_running_name);
  }
  if (traits_.has_streamer && streamer() == nullptr) {
    return Errorf("%s is not running so cannot process BatchPush", name_);
  }
  return Ok();
}

// Does not look at the state, which is Admit's part. Push runs outside the lock, so a push that
// takes long holds up neither Stop nor TotalBytes.
Result<void> DestinationCore::Queue(Item item) {
  Streamer* s = nullptr;
  {
    std::lock_guard lock(streamer_mu_);
    s = streamer_.get();
  }
  if (s == nullptr) return Errorf("%s has no streamer to send with", name_);
  return s->Push(std::move(item));
}

const Streamer* DestinationCore::streamer() const {
  std::lock_guard lock(streamer_mu_);
  return streamer_.get();
}

int64_t DestinationCore::TotalBytes() const {
  std::lock_guard lock(streamer_mu_);
  return streamer_ ? streamer_->TotalBytes() : 0;
}

fq::Health DestinationCore::Health() const {
  if (!traits_.keeps_error_report) return LifecycleHealth(traits_.health_component, running());
  fq::Health h;
  h.Status = std::string(kHealthOK);
  h.Metrics["running"] = Value(running());
  h.Metrics["component"] = Value(traits_.health_component);
  auto last = last_err_.Get();
  h.Metrics["last_error"] = Value(last ? Sprintf("%v", *last) : std::string("<nil>"));
  std::string message;
  if (last) {
    if (const auto* user = last->Find<runtime::UserErrorDetail>(); user && user->user()) {
      message = user->user()->Message();
    }
  }
  h.Metrics["last_message"] = Value(message);
  h.Metrics["error.count"] = Value::Float64(err_count_ ? err_count_->Get() : 0);
  h.Metrics["error.count.ten_minutes"] =
      Value::Float64(err_count_ten_minutes_ ? err_count_ten_minutes_->Get() : 0);
  if (!integration_name_.empty()) h.Metrics["integration_name"] = Value(integration_name_);
  // Called last, so the hook may replace entries set above. Through the Reporter it runs with that
  // object's mutex held, so it must not destroy the core: Detach would wait on the same mutex.
  if (health_hook) health_hook(h);
  return h;
}

void DestinationCore::KeepTrack(const std::optional<Error>& err) {
  if (!err) return;
  if (err_count_) err_count_->Add(1);
  if (err_count_ten_minutes_) err_count_ten_minutes_->Add(1);
  last_err_.Store(*err);
}

void DestinationCore::StopCounters() {
  if (err_count_) err_count_->Stop();
  if (err_count_ten_minutes_) err_count_ten_minutes_->Stop();
}

}  // namespace fq::output
