/*
 * Measures what a source sends: one histogram counts its lines and another sums their original
 * bytes. Values arrive by two routes, from the pipe through Process and, in aggregator mode, as
 * batches from histogram events that a StatSink passes to HandleEvent. A background task compares
 * the configured report interval with the current one on each tick and replaces both histograms
 * when it has changed. A shared mutex lets both routes record while keeping them out during start,
 * replacement and stop. A second processor with the same naming pattern records nothing.
 */
#include <atomic>
#include <shared_mutex>

#include "aggregator.pb.h"
#include "fq/base/channel.h"
#include "fq/base/format.h"
#include "fq/base/multierr.h"
#include "fq/base/task.h"
#include "fq/metrics/promstats.h"
#include "fq/model/noop.h"
#include "fq/workflow/rules/generators/frame.h"
#include "fq/workflow/rules/rules.h"

namespace fq::workflow::rules {
namespace {

namespace hist = metrics::histogram;

constexpr Duration kOnboardingInterval = std::chrono::seconds(5);
constexpr Duration kDefaultInterval = std::chrono::seconds(60);

class IncomingLineTracker;

// One of the tracker's two histograms, and its subscriber in aggregator mode.
struct IncomingStat {
  // Serves both as the histogram's name and as the scope of the event subscription, so the two
  // must stay equal.
  std::string name;
  // Never null: Build puts a no-op histogram here on failure, so Start, Stop and Rollup can be
  // called without a check.
  std::shared_ptr<hist::Histogram> hist = std::make_shared<hist::NoOpHistogram>();
  // Set when the last build failed. It moves together with hist when Adjust swaps the pair, so it
  // describes the histogram now in place.
  std::optional<fq::Error> init_error{};
};

// Forwards histogram events to the tracker. It holds the tracker weakly because the tracker owns
// its sinks, and a strong pointer back would keep both alive forever.
class StatSink final : public model::Subscriber {
 public:
  StatSink(std::string name, std::weak_ptr<IncomingLineTracker> owner, bool lines)
      : name_(std::move(name)), owner_(std::move(owner)), lines_(lines) {}
  std::string Name() const override { return name_; }
  void ProcessEvent(const model::EventData& event) override;

 private:
  const std::string name_;
  const std::weak_ptr<IncomingLineTracker> owner_;
  // True routes events to the line histogram, false to the byte histogram.
  const bool lines_;
};

class IncomingLineTracker final : public frame::Processor,
                                  public std::enable_shared_from_this<IncomingLineTracker> {
 public:
  IncomingLineTracker(RuntimePtr rt, std::string_view pipe_name, IncomingLineTrackerConfig c)
      : Processor(rt, pipe_name,
                  {.suffix = "-incoming-line-tracker",
                   .component = "incoming_line_tracker",
                   .stop_line = true,
                   .ratio = false}),
        rt_(std::move(rt)),
        c_(std::move(c)),
        aggregator_(rt_->GetAgentMode() == "aggregator") {
    // Onboarding overrides even a configured interval: the tracker then reports every 5 seconds.
    // Otherwise a missing configurator is replaced by a fixed 60 seconds. After this branch
    // report_interval is non-null, which the code below and Adjust rely on.
    if (rt_->GetOnboardingState()) {
      c_.report_interval =
          std::make_shared<model::NoOpReportIntervalConfigurator>(kOnboardingInterval);
    } else if (!c_.report_interval) {
      c_.report_interval =
          std::make_shared<model::NoOpReportIntervalConfigurator>(kDefaultInterval);
    }
    // With src_id "web" the names become "web|incoming_lines" and "web|incoming_bytes".
    lines_.name = Sprintf("%s|incoming_lines", c_.src_id);
    bytes_.name = Sprintf("%s|incoming_bytes", c_.src_id);
    // Must precede Prepare, because Build takes both its resolution and its retention from
    // interval_.
    interval_ = c_.report_interval->InitialReportInterval();
    std::unique_lock lock(mu_);
    Prepare(/*initial=*/true, lines_, bytes_);
  }
  // The adjuster task captures a raw this, so it has to be joined before the members go away.
  ~IncomingLineTracker() override { EndAdjuster(); }

  LogProcessResult Process(model::Log& log) override {
    std::shared_lock lock(mu_);
    // One failed histogram refuses the line for both, so the line count and the byte sum keep
    // describing the same lines.
    if (lines_.init_error || bytes_.init_error) {
      Miss();
      // Logged once an interval: a source can send many lines a second.
      const WallTime now = clock().Now();
      // At an interval of 60 seconds this gives at most one warning a minute. The floor of one
      // second keeps a zero or tiny interval from logging for every line.
      if (now - last_refusal_line_ >=
          std::max(interval_.load(), Duration(std::chrono::seconds(1)))) {
        last_refusal_line_ = now;
        logger().Warn("Failed to initialize %s so can't process logs", Name());
      }
      return frame::ContinueResult;
    }
    const double size = static_cast<double>(log.OriginalByteSize);
    lines_.hist->RecordValue(1);
    bytes_.hist->RecordValue(size);
    Hit();
    metrics::promstats::AddIncomingStats(c_.logical_source, 1, size);
    return frame::ContinueResult;
  }

  // Adds a batch received as an event to one of the histograms. Unlike Process it looks only at
  // the error of the histogram concerned, so byte batches still count when the line histogram
  // failed to build.
  void HandleEvent(const model::EventData& event, bool lines) {
    std::shared_lock lock(mu_);
    IncomingStat& s = lines ? lines_ : bytes_;
    if (s.init_error) {
      Miss();
      logger().Warn("Initialization of %s failed so can't process logs, initialization error: %+v",
                    s.name, *s.init_error);
      return;
    }
    // Null means the payload is of another type. The event is then counted as a miss and dropped.
    const auto* req = generators::HistogramRequestOf(event.Payload);
    if (req == nullptr) {
      logger().Error("Event payload is not svc.AddToHistogramRequest: %+v", event.Payload);
      Miss();
      return;
    }
    generators::AddBatchFrom(*s.hist, *req);
  }

 protected:
  std::string StartLine() const override {
    return Sprintf("%s started with calculateAnomalies: %v", Name(), c_.calculate_anomalies);
  }

  Result<void> OnStart(ptypes::LogPipeHead& head) override {
    const Context run_ctx = head.RunContext();
    if (aggregator_) {
      // Done here and not in the constructor, because weak_from_this() is empty until a shared_ptr
      // owns the object.
      lines_sink_ = std::make_shared<StatSink>(lines_.name, weak_from_this(), true);
      bytes_sink_ = std::make_shared<StatSink>(bytes_.name, weak_from_this(), false);
      for (const auto& [sink, scope] :
           {std::pair{lines_sink_, lines_.name}, std::pair{bytes_sink_, bytes_.name}}) {
        auto events = rt_->GetEventManager();
        auto r = events ? events->Subscribe(model::kHistogramStatsReceivedEvent, scope, sink)
                        : Result<void>(Errorf("no event manager"));
        // A failed subscription is only logged. The tracker still starts and records the lines of
        // its own pipe.
        if (!r) {
          logger().Error(
              "IncomingLineTracker couldn't subscribe to %s events. err: %v, "
              "generator name: %s",
              model::kHistogramStatsReceivedEvent, r.error(), Name());
        }
      }
    }
    {
      std::unique_lock lock(mu_);
      auto started = StartBoth(run_ctx, lines_, bytes_);
      if (!started) {
        // The lock is released before the call into the event manager, since HandleEvent needs the
        // same mutex to finish an event in progress.
        lock.unlock();
        UnsubscribeSinks();
        return started;
      }
    }
    const Duration period = interval_.load();
    // With a zero interval there is no ticker and no adjuster, so the initial interval holds for
    // the whole run.
    if (period > Duration::zero()) {
      auto ticker = clock().NewTicker(period);
      if (ticker) {
        // The rebuilt histograms start with the run's context; the adjuster ends with the run
        // or at Stop.
        auto [ctx, cancel] = WithCancel(run_ctx);
        // Set only when a task is started, which lets EndAdjuster use it as the sign that there is
        // something to join.
        stop_ = std::move(cancel);
        task_ = StartNamedTask(
            "incoming-adjust",
            [this, run_ctx, ctx = ctx, t = std::shared_ptr<Ticker>(std::move(*ticker))] {
              Adjust(run_ctx, ctx, *t);
            });
      }
    }
    return Ok();
  }

  Result<void> OnStop(const Context& deadline) override {
    // The order matters. Sinks go first so that new events stop arriving, then the adjuster is
    // joined, and only then is mu_ taken. Adjust locks mu_ itself, so joining it while holding the
    // lock could deadlock.
    UnsubscribeSinks();
    EndAdjuster();
    std::unique_lock lock(mu_);
    multierr::Error errs;
    // Both stops are attempted even if the first fails, and their errors are returned together.
    errs.Append(lines_.hist->Stop(deadline));
    errs.Append(bytes_.hist->Stop(deadline));
    return errs.AsResult();
  }

  void AddHealth(ValueMap& m) override {
    m.Set("calculateAnomalies", Value(c_.calculate_anomalies));
  }

 private:
  void UnsubscribeSinks() {
    if (!aggregator_) return;
    auto events = rt_->GetEventManager();
    if (!events) return;
    if (lines_sink_) {
      events->Unsubscribe(model::kHistogramStatsReceivedEvent, lines_.name, *lines_sink_);
    }
    if (bytes_sink_) {
      events->Unsubscribe(model::kHistogramStatsReceivedEvent, bytes_.name, *bytes_sink_);
    }
  }

  // Both or neither: a histogram started before the other failed is stopped again.
  static Result<void> StartBoth(const Context& ctx, IncomingStat& lines, IncomingStat& bytes) {
    if (auto started = lines.hist->Start(ctx); !started) return started;
    if (auto started = bytes.hist->Start(ctx); !started) {
      multierr::Error errs;
      // The start error comes first, followed by the error of undoing the line histogram, if there
      // is one.
      errs.Append(started);
      errs.Append(lines.hist->Stop(ctx));
      return errs.AsResult();
    }
    return Ok();
  }

  // Can be called repeatedly: stop_ is cleared on the first call, so the destructor does nothing
  // after a regular stop.
  void EndAdjuster() {
    if (!stop_) return;
    stop_();
    stop_ = nullptr;
    task_.Join();
  }

  // Follows the report interval: a changed one rebuilds both histograms, the old ones
  // reporting the interval they cut short.
  void Adjust(const Context& run_ctx, const Context& stop, Ticker& ticker) {
    for (;;) {
      std::optional<WallTime> tick;
      // Index 0 is the stop case, so a cancelled context leaves the loop and the other result is a
      // tick.
      if (Select({DoneCase(stop), RecvCase(ticker.C(), tick)}) == 0) break;
      const Duration now = c_.report_interval->ReportInterval();
      if (now == interval_.load()) continue;
      interval_ = now;
      IncomingStat lines, bytes;
      lines.name = lines_.name;
      bytes.name = bytes_.name;
      // Held from building the new pair until the old one is stopped. Recording waits meanwhile
      // and sees either both old histograms or both new ones.
      std::unique_lock lock(mu_);
      // The rule may have stopped running while this task waited for the lock, and no fresh
      // histograms should start then.
      if (!IsRunning()) break;
      Prepare(/*initial=*/false, lines, bytes);
      // Histograms that cannot start leave the running ones in place, at the old interval.
      if (auto started = StartBoth(run_ctx, lines, bytes); !started) {
        logger().Error("Unable to start histograms of %s for report interval %v, err: %v",
                       c_.src_id, now, started.error());
        continue;
      }
      // After the swaps the local variables hold the old pair, which the loop below flushes and
      // stops.
      std::swap(bytes_, bytes);
      std::swap(lines_, lines);
      for (auto* old : {&bytes, &lines}) {
        old->hist->Rollup(true);
        // Within the adjuster's run, which the rule's Stop ends.
        if (auto stopped = old->hist->Stop(stop); !stopped) {
          logger().Error("Unable to stop histogram %s of %s, err: %v", old->name, c_.src_id,
                         stopped.error());
        }
      }
    }
    ticker.Stop();
  }

  // Under mu_.
  void Prepare(bool initial, IncomingStat& lines, IncomingStat& bytes) {
    // The line histogram receives a 1 per line and the byte histogram a size per line. Three lines
    // of 100, 50 and 50 bytes thus give a count of 3 and a sum of 200.
    Build(initial, lines, "count");
    if (lines.init_error) {
      logger().Error("Unable to build histogram for incoming lines of %s, err: %v", c_.src_id,
                     *lines.init_error);
    }
    Build(initial, bytes, "sum");
    if (bytes.init_error) {
      logger().Error("Unable to build histogram for incoming bytes of %s, err: %v", c_.src_id,
                     *bytes.init_error);
    }
  }

  // Describes a histogram of two layers and asks the runtime to build it. The first layer collects
  // the raw values with one statistic, and the second sums them per report interval and carries
  // the anomaly settings.
  void Build(bool initial, IncomingStat& s, std::string_view stat) {
    const Duration interval = interval_.load();
    const model::AnomalySettings a = rt_->AnomalyDefaults();
    hist::LayerDef l0;
    // Two seconds longer than the interval the second layer rolls up: 62 seconds for an interval
    // of 60.
    l0.Retention = interval + std::chrono::seconds(2);
    l0.EnabledStats = {metrics::StatType(std::string(stat))};
    hist::LayerDef l1;
    l1.Resolution = interval;
    l1.Retention = c_.retention;
    l1.RollupFn = hist::AggregateFn::kSum;
    if (c_.calculate_anomalies) l1.EnabledStats = {metrics::kAnomaly1};
    l1.SkipRollupWhenNoData = a.SkipEmptyIntervals;
    l1.OnlyReportNonZero = a.OnlyReportNonZero;
    l1.AnomalyCoefficient = a.AnomalyCoefficient;
    l1.AnomalyTolerance = a.AnomalyTolerance;
    l1.ConfidencePeriod = a.AnomalyConfidencePeriod;
    HistogramRequest r;
    r.name = s.name;
    r.defs = {l0, l1};
    r.collector = c_.collector;
    // Keeps the option names and the options parallel, so add options only through this helper.
    auto add = [&r](std::string_view what, hist::Option o) {
      r.option_names.emplace_back(what);
      r.options.push_back(std::move(o));
    };
    // Asked for only by the constructor's build, not when Adjust rebuilds for a new interval.
    if (initial) add("initial_report", hist::WithInitialReport());
    if (!aggregator_ && rt_->GetGranularIncomingMetricsEnabled()) {
      add("remote_aggregator_disabled", hist::WithRemoteAggregatorDisabled());
    }
    if (!c_.tag.empty() && !c_.logical_source.empty()) {
      add("tag_and_logical_source", hist::WithTagAndLogicalSource(c_.tag, c_.logical_source));
    }
    // The pair holds the type first and the source second, the reverse of the order in which the
    // attributes are listed.
    if (c_.parent && !c_.parent->first.empty() && !c_.parent->second.empty()) {
      add("custom_attrs", hist::WithCustomAttrs({{"parent_src", c_.parent->second},
                                                 {"parent_src_type", c_.parent->first}}));
    }
    auto h = rt_->BuildHistogram(std::move(r));
    if (h) {
      s.hist = std::move(*h);
      s.init_error.reset();
    } else {
      s.hist = std::make_shared<hist::NoOpHistogram>();
      s.init_error = h.error();
    }
  }

  const RuntimePtr rt_;
  IncomingLineTrackerConfig c_;
  const bool aggregator_;
  // Atomic because Adjust stores it before taking mu_, while Process may be reading it under the
  // shared lock.
  std::atomic<Duration> interval_{Duration::zero()};
  // Shared by recording, exclusive for replacing and stopping the histograms: no value reaches a
  // histogram after it stopped.
  mutable std::shared_mutex mu_;
  IncomingStat lines_, bytes_;
  WallTime last_refusal_line_{};  // written under the shared lock by the pipe's task only
  std::shared_ptr<StatSink> lines_sink_, bytes_sink_;
  CancelFunc stop_;
  Task task_;
};

// Locking the weak pointer keeps the tracker alive for the length of the call. An event that
// arrives after the tracker is gone is dropped.
void StatSink::ProcessEvent(const model::EventData& event) {
  if (auto t = owner_.lock()) t->HandleEvent(event, lines_);
}

// Takes the tracker's place in a pipe under the same name suffix and passes lines through without
// touching them.
class NoOpIncomingLineTracker final : public ptypes::LogProcessor {
 public:
  explicit NoOpIncomingLineTracker(std::string_view pipe_name)
      : name_(Sprintf("%s-incoming-line-tracker", pipe_name)) {}
  std::string Name() const override { return name_; }
  fq::Health Health() override { return {}; }
  LogProcessResult Process(model::Log&) override { return frame::ContinueResult; }
  Result<void> Start(ptypes::LogPipeHead&) override { return Ok(); }
  Result<void> Stop(const Context&) override { return Ok(); }

 private:
  const std::string name_;
};

}  // namespace

Result<std::shared_ptr<ptypes::LogProcessor>> NewIncomingLineTracker(
    RuntimePtr rt, std::string_view pipe_name, IncomingLineTrackerConfig config) {
  return frame::Make<IncomingLineTracker>(std::move(rt), pipe_name, std::move(config));
}

Result<std::shared_ptr<ptypes::LogProcessor>> NewNoOpIncomingLineTracker(
    std::string_view pipe_name) {
  return std::shared_ptr<ptypes::LogProcessor>(
      std::make_shared<NoOpIncomingLineTracker>(pipe_name));
}

}  // namespace fq::workflow::rules
