/*
 * Runs two tasks over one store. One drains queued observations on a timer and pushes them as a
 * batch; the other receives alerts, notifies, and pushes a capture of the source's context lines,
 * sometimes followed by a delayed second capture on a task of its own. Timed batches and captures
 * meet in PushBatch, which hands them to the pusher. An atomic state lets Start and Stop each take
 * effect at most once, and Stop ends reporting before alerting. The tasks hold a plain pointer to
 * the reporter, so they must be joined before it is destroyed.
 */
#include "fq/base/format.h"
#include "fq/base/ids.h"
#include "fq/base/periodic.h"
#include "fq/runtime/start_task.h"
#include "fq/workflow/forwarders/internal.h"
#include "fq/workflow/reporters/reporters.h"
#include "fq/workflow/store/provider.h"

namespace fq::workflow::reporters {
namespace {

// Log type written on every capture group, replacing the one the attributes carried.
constexpr std::string_view kFqac = "fqac";

// Keys come out in the map's sorted order: {a=1, b=2} gives "map[a:1 b:2]", and an empty map gives
// "map[]".
std::string MapText(const std::map<std::string, std::string>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    out += k + ":" + v;
  }
  return out + "]";
}

// The attributes with their field names, as the debug lines show records.
std::string AttrsText(const model::ObservationAttributes& a) {
  return Sprintf(
      "{Name:%s Source:%s SourceType:%s SourceName:%s StatType:%s LogType:%s LogPattern:%s "
      "CustomTags:%s Host:%s}",
      a.Name, a.Source, a.SourceType, a.SourceName, a.StatType, a.LogType, a.LogPattern,
      MapText(a.CustomTags), a.Host);
}

// A zero timestamp means none was recorded, so the current time stands in. Otherwise the
// nanoseconds count from WallTime's epoch: 1500000000 is 1.5 s after it.
std::string TimeText(int64_t ns, WallTime now) {
  if (ns == 0) return forwarders::internal::MilliTimeText(now);
  return forwarders::internal::MilliTimeText(
      WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(ns))));
}

}  // namespace

std::string DefaultFqacIDGenerator::Generate() { return FqacID(); }

// A constructor cannot return an error, so a failed counter build is kept in init_error_ for the
// factory to check. The initializers read rt_ and wf_name_, not the moved-from parameters, which
// relies on those two members being declared first.
ObservationReporter::ObservationReporter(
    RuntimePtr rt, std::string wf_name, std::shared_ptr<model::Pusher> pusher,
    std::shared_ptr<model::Notifier> notifier,
    std::shared_ptr<store::RuleContextLogProvider> rule_contexts,
    std::shared_ptr<ptypes::output::MetricProvider> provider, std::shared_ptr<FqacIDGenerator> ids)
    : rt_(std::move(rt)),
      wf_name_(std::move(wf_name)),
      name_(Sprintf("%s-ObservationReporter", wf_name_)),
      pusher_(std::move(pusher)),
      notifier_(std::move(notifier)),
      rule_contexts_(std::move(rule_contexts)),
      provider_(std::move(provider)),
      ids_(ids ? std::move(ids) : std::make_shared<DefaultFqacIDGenerator>()),
      attrs_(rt_->GetAttributeProvider()),
      health_(rt_->GetHealthManager()),
      interval_(rt_->GetRunningConfigTest() ? std::chrono::seconds(2) : std::chrono::seconds(5)) {
  const metrics::FixedTagGauges tags(rt_->GetTag());
  auto c = metrics::BuildCounter(tags, {"observation", "count"})
               .WithRate(metrics::kTenMinutes)
               .WithClock(rt_->GetClock())
               .Build();
  // On failure obs_count_ stays null, which is why its users test it first.
  if (c) {
    obs_count_ = std::move(*c);
  } else {
    init_error_ = c.error();
  }
}

// Covers a reporter destroyed without Stop. The cancel functions are empty if Start never set
// them, hence the checks. Waiting second captures are cancelled first because the alerting task
// joins them before it ends. Unlike Stop, no last reporting cycle runs here.
ObservationReporter::~ObservationReporter() {
  if (end_alerting_) end_alerting_();
  if (stop_reporting_) stop_reporting_();
  if (stop_alerting_) stop_alerting_();
  if (reporting_.joinable()) reporting_.Join();
  if (alerting_.joinable()) alerting_.Join();
}

Result<void> ObservationReporter::Start(const Context&) {
  int expected = 0;
  // Only the move from 0 to 1 starts anything; a repeated Start, or one after Stop, returns Ok
  // without effect.
  if (!state_.compare_exchange_strong(expected, 1)) return Ok();
  rt_->Logger().Debug("Starting ObservationReporter for wf: %s", wf_name_);
  // weak_from_this yields a usable reference only when a shared_ptr owns the reporter, as
  // NewObservationReporter arranges.
  if (health_) health_->Register(name_, ptypes::ReporterOf(weak_from_this()));
  auto ticker = rt_->GetClock().NewTicker(interval_);
  if (!ticker) return std::unexpected(ticker.error());
  auto [rctx, rcancel] = WithCancel(Background());
  auto [actx, acancel] = WithCancel(Background());
  // Separate from the alerting loop's context, because it ends the delayed captures, and made with
  // the run's clock, which is also the clock they sleep on.
  auto [dctx, dcancel] = WithCancel(Background(rt_->GetClock()));
  stop_reporting_ = rcancel;
  stop_alerting_ = acancel;
  alerting_done_ = dctx;
  end_alerting_ = dcancel;
  reporting_ = runtime::StartTask(
      rt_->Logger(), Sprintf("%s.runReporting", name_),
      [this, ctx = rctx, t = std::shared_ptr<Ticker>(std::move(*ticker))] {
        RunEvery(ctx, *t, [this] { ReportCycle(); });
      });
  alerting_ = runtime::StartTask(rt_->Logger(), Sprintf("%s.runAlerting", name_),
                                 [this, ctx = actx] { RunAlerting(ctx); });
  return Ok();
}

Result<void> ObservationReporter::Stop(const Context& deadline) {
  int expected = 1;
  // Only a running reporter goes through the shutdown below. One that was never started moves from
  // 0 to 2, so a later Start does nothing; one already stopped stays at 2.
  if (!state_.compare_exchange_strong(expected, 2)) {
    expected = 0;
    state_.compare_exchange_strong(expected, 2);
    return Ok();
  }
  // The loop is joined before the last cycle, so no timed cycle can follow that one. Alerts are
  // still handled until the reporting side is finished.
  stop_reporting_();
  reporting_.Join();
  // What was queued since the last cycle goes out now, unless the deadline has passed.
  if (!deadline.IsDone()) ReportCycle();
  stop_alerting_();
  alerting_.Join();
  if (obs_count_) obs_count_->Stop();
  rt_->Logger().Debug("%s stopped", name_);
  if (health_) health_->Deregister(name_);
  return Ok();
}

fq::Health ObservationReporter::Health() {
  fq::Health h;
  h.Status = std::string(kHealthOK);
  h.Metrics.Set("alerts_triggered", Value::Int64(alerts_triggered_.load()));
  h.Metrics.Set("alerts_suppressed", Value::Int64(alerts_suppressed_.load()));
  h.Metrics.Set("component", Value("reporter"));
  if (obs_count_) h.Metrics.Set(obs_count_->Label(), Value(obs_count_->Get()));
  return h;
}

// Called by the timed loop and once more by Stop. The lock spans both dequeue and push, so batches
// go out in the order they were taken. The counter grows by observations, not groups: groups of 3
// and 4 add 7.
void ObservationReporter::ReportCycle() {
  std::lock_guard lock(cycle_mu_);
  model::Observations batch = provider_->DequeueAll();
  size_t n = 0;
  for (const auto& g : batch.Groups) n += g->Observations.size();
  if (obs_count_) obs_count_->Add(static_cast<double>(n));
  if (rt_->Logger().TraceOn()) {
    rt_->Logger().Trace("Pushing %d new observations. obsCountLastTenMin: %f", n,
                        obs_count_ ? obs_count_->Get() : 0.0);
  }
  PushBatch(batch);
}

void ObservationReporter::RunAlerting(const Context& stop) {
  auto& alerts = provider_->AlertsChannel();
  for (;;) {
    std::optional<std::shared_ptr<metrics::Alert>> alert;
    // Select returns the index of the case that fired, so 0 is the stop request.
    if (Select({DoneCase(stop), RecvCase(alerts, alert)}) == 0) break;
    if (!alert) break;  // the store closed its channel
    if (*alert) HandleAlert(**alert);
  }
  // The waiting second captures end without pushing.
  end_alerting_();
  // HandleAlert runs only on this task, so no entry can be added once the loop has ended. The
  // waits were cancelled just above; without that, each Join could last up to a full capture
  // duration.
  std::vector<Delayed> delayed;
  {
    std::lock_guard lock(delayed_mu_);
    delayed.swap(delayed_);
  }
  for (auto& w : delayed) w.task.Join();
}

// Only the first triggered metric of an alert is used. Each alert that has one counts as either
// suppressed, which ends handling, or triggered, which leads on to the capture. SkipNotify and a
// missing notifier both count as triggered.
void ObservationReporter::HandleAlert(const metrics::Alert& alert) {
  if (alert.Metrics.empty()) return;
  const metrics::TriggeredMetric& tm = alert.Metrics.front();
  if (!tm.Metric) return;
  const metrics::Metric& metric = *tm.Metric;
  const std::string full = metric.String();
  // An identifier already on the alert is kept, so the notification and captures carry the same
  // one as the alert.
  const std::string id = alert.FQAC.empty() ? ids_->Generate() : alert.FQAC;
  model::ObservationAttributes attrs = attrs_ ? attrs_->Get(full) : model::ObservationAttributes{};
  auto& log = rt_->Logger();
  log.Debug("Metric %s exceeded threshold - val: %v - FQAC: %s - attrs: %+v", full,
            tm.Val ? Sprintf("%.2f", *tm.Val) : std::string("nil"), id, AttrsText(attrs));
  bool suppressed = false;
  if (alert.SkipNotify) {
    if (log.TraceOn()) {
      log.Trace("Alert with FQAC: %s is marked as SkipNotify so notify action is skipped.", id);
    }
  } else {
    // Values are text with two decimals, so a threshold of 3.14159 is sent as "3.14". A missing
    // current value is sent as an empty string.
    std::vector<model::NotifyObject> entries = {
        {"FQAC", id},
        {"Timestamp", TimeText(tm.Timestamp, rt_->GetClock().Now())},
        {"ThresholdDescription", tm.Description},
        {"ThresholdType", tm.ThresholdType},
        {"ThresholdValue", Sprintf("%.2f", tm.Threshold)},
        {"CurrentValue", tm.Val ? Sprintf("%.2f", *tm.Val) : std::string()},
    };
    if (rule_contexts_) {
      if (auto ctx = rule_contexts_->Get(wf_name_, metric.Source, metric.Name)) {
        // The newest entry is taken to be the last in LastLogs; if there is none, MatchedTerm is
        // left out but the description is still added.
        if (!ctx->LastLogs.empty() && ctx->LastLogs.back()) {
          const auto& raw = ctx->LastLogs.back()->RawData;
          entries.push_back({"MatchedTerm", std::string(raw.begin(), raw.end())});
        }
        entries.push_back({"ProcessorDescription", ctx->Description});
      }
    }
    if (notifier_) {
      model::NotifyResult r = notifier_->Notify(attrs, entries, "Anomaly Detected.");
      // An error alone does not stop the capture; only WasSuppressed does.
      if (r.Error) log.Error("error occurred while trying to notify, err: %v", *r.Error);
      suppressed = r.WasSuppressed;
    }
  }
  if (suppressed) {
    log.Debug("Notification is suppressed for metric %s", full);
    alerts_suppressed_.fetch_add(1);
    return;
  }
  alerts_triggered_.fetch_add(1);
  if (alert.SkipContextLogFlush) {
    if (log.TraceOn()) {
      log.Trace("Alert with FQAC: %s is marked as SkipContextLogFlush so context flush is skipped.",
                id);
    }
    return;
  }
  const std::map<std::string, std::string> tags = {{"capture_id", id},
                                                   {"capture_metric_name", attrs.Name}};
  PushCapture(id, metric, tags, attrs);
  if (!rt_->GetAnomalyCaptureCentered()) return;
  const auto duration = rt_->GetCaptureDuration();
  if (!duration) return;
  log.Debug("Sleeping for %s to flush logs once more for alert: %+v", *duration, tm);
  // Shared by the task and its list entry, so a later alert can tell whether joining would block.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // The lambda copies the metric, tags and attributes because the alert they come from is gone
  // once the loop moves on. With a duration of 60 s, an alert at 0 s is captured at 0 s and again
  // at 60 s.
  Task t = runtime::StartTask(
      log, Sprintf("%s.delayedCapture", name_),
      [this, done = alerting_done_, d = *duration, id, metric, tags, attrs, finished] {
        // The alerting task's end cuts the wait short: no second capture then.
        if (rt_->GetClock().Sleep(done, d)) PushCapture(id, metric, tags, attrs);
        finished->store(true);
      });
  std::lock_guard lock(delayed_mu_);
  // Captures that have finished are joined here, so a long run keeps no ended tasks.
  std::erase_if(delayed_, [](Delayed& w) {
    // With a 60 s duration and alerts at 0, 10 and 65 s, the third alert joins the first one's
    // task and keeps the second's, which is due at 70 s.
    if (!w.finished->load()) return false;
    w.task.Join();
    return true;
  });
  delayed_.push_back({std::move(t), std::move(finished)});
}

// Runs on the alerting task and on delayed tasks. The context is read anew on each call, so a
// second capture holds what the store returns at that later moment.
void ObservationReporter::PushCapture(const std::string& id, const metrics::Metric& metric,
                                      const std::map<std::string, std::string>& tags,
                                      const model::ObservationAttributes& attrs) {
  auto group = std::make_shared<model::ObservationGroup>();
  // A copy, so changing the log type leaves the caller's attributes as they were.
  group->Attributes = std::make_shared<model::ObservationAttributes>(attrs);
  group->Attributes->LogType = std::string(kFqac);
  auto lines = provider_->ReadContext(metric.Source);
  rt_->Logger().Debug("FQAC: %s for metric %s with capture size %d triggered. Attributes: %#v", id,
                      metric.String(), lines.size(), AttrsText(*group->Attributes));
  group->Observations.reserve(lines.size());
  for (const auto& l : lines) {
    // Null lines are skipped, so the group may hold fewer observations than the size logged above.
    if (!l) continue;
    auto o = std::make_shared<model::Observation>();
    o->StringValue = std::string(l->RawData.begin(), l->RawData.end());
    // The capture's own tags win over a line field of the same key.
    if (l->Fields) o->Tags = *l->Fields;
    for (const auto& [k, v] : tags) o->Tags[k] = v;
    o->Timestamp = l->Timestamp;
    if (!l->Object.IsNull()) {
      o->Object = l->Object;
      o->ObjectType = l->ObjectType;
    }
    group->Observations.push_back(std::move(o));
  }
  model::Observations batch;
  // The group is pushed even when it has no observations, since PushBatch checks only for missing
  // groups.
  batch.Groups.push_back(std::move(group));
  PushBatch(batch);
}

// Without a pusher the batch is dropped silently. A push error is logged and not passed on, so
// callers carry on either way.
void ObservationReporter::PushBatch(const model::Observations& batch) {
  if (batch.Groups.empty() || !pusher_) return;
  if (auto r = pusher_->BatchPush(batch); !r) {
    rt_->Logger().Error("Failed to push, err: %v", r.error());
  }
}

Result<std::shared_ptr<ObservationReporter>> NewObservationReporter(
    RuntimePtr rt, std::string_view wf_name, std::shared_ptr<model::Pusher> pusher,
    std::shared_ptr<model::Notifier> notifier,
    std::shared_ptr<store::RuleContextLogProvider> rule_contexts,
    std::shared_ptr<ptypes::output::MetricProvider> provider) {
  // The store is required because both tasks use it without a null check; the pusher, notifier and
  // rule contexts may be absent.
  if (!provider) return Errorf("observation reporter of %s has no store", wf_name);
  auto r = std::make_shared<ObservationReporter>(std::move(rt), std::string(wf_name),
                                                 std::move(pusher), std::move(notifier),
                                                 std::move(rule_contexts), std::move(provider));
  if (r->InitError()) return std::unexpected(*r->InitError());
  return r;
}

}  // namespace fq::workflow::reporters
