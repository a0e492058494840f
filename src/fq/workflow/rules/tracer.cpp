/*
 * Times events that begin in one log line and end in another. Process opens a trace under an ID
 * built from the line's fields; a later finishing line closes it as a success with a recorded
 * latency, or as a failure when it took too long. Traces that stay open past their limit fail
 * through the cache's eviction callback. Both outcomes share one counter map, which a background
 * task sends to the collector every interval and then zeroes. Traces are kept only between OnStart
 * and Shutdown.
 */
#include <atomic>
#include <map>
#include <mutex>

#include "fq/base/periodic.h"
#include "fq/base/expiring_cache.h"
#include "fq/base/format.h"
#include "fq/base/task.h"
#include "fq/metrics/histogram/rule_layers.h"
#include "fq/metrics/stats_server.h"
#include "fq/workflow/rules/rules.h"

namespace fq::workflow::rules {
namespace {

namespace hist = metrics::histogram;
using OpenTraces = cache::ExpiringCache<std::string, bool>;

// Filters a default stat list by the rule's disabled stats: min, max, avg and count with avg
// disabled gives min, max and count. Disabling every name leaves an empty list.
std::vector<std::string> Without(std::vector<std::string> stats,
                                 const std::vector<model::StatKind>& disabled) {
  std::erase_if(stats, [&](const std::string& s) {
    return std::find(disabled.begin(), disabled.end(), s) != disabled.end();
  });
  return stats;
}

// traces_mu_ guards only the cache pointer and counter_mu_ only the counter map. No method takes
// one while holding the other, so the two need no lock order.
class Tracer final : public frame::Processor {
 public:
  Tracer(RuntimePtr rt, std::string_view given_name, TracerConfig c)
      : Processor(rt, given_name, {.suffix = "-tracer", .component = "tracer", .ratio = false}),
        rt_(std::move(rt)),
        c_(std::move(c)),
        success_(Sprintf("%s.%s", c_.def.GeneratedMetricPrefix, "success")),
        failure_(Sprintf("%s.%s", c_.def.GeneratedMetricPrefix, "failure")) {
    auto built = rt_->BuildHistogram(LatencyHistogram());
    if (built) {
      hist_ = std::move(*built);
    } else {
      // Construction still succeeds: hist_ keeps its no-op default, so OnStart and OnStop need no
      // null check, and Process turns every log away while init_error_ is set.
      init_error_ = built.error();
      logger().Error("Failed to build histogram for trace processor %s. Tracer won't work, err: %v",
                     Name(), built.error());
    }
  }

  // The report task and the cache callback capture this, so both have to end before the members
  // are destroyed. After a normal OnStop nothing is left to do here.
  ~Tracer() override { Shutdown(); }

  LogProcessResult Process(model::Log& log) override {
    if (init_error_) {
      Miss();
      logger().Warn("Failed to initialize of %s so can't process logs, err: %v", Name(),
                    *init_error_);
      return frame::StopResult;
    }
    auto id = TraceID(log);
    if (!id) {
      Miss();
      return frame::StopResult;
    }
    // Reached without fields only when the rule has no ID paths, because TraceID still gives an ID
    // in that case.
    if (!log.Fields) {
      Miss();
      return frame::ContinueResult;
    }
    auto traces = OpenTracesNow();
    const auto& fields = *log.Fields;
    // Start is tested before finish, so a line carrying both fields opens a trace and is not also
    // taken as its end.
    if (fields.contains(c_.def.IsStartedFieldPath)) {
      if (traces) {
        if (traces->Size() >= kMaxOpenTraces && !traces->Get(*id)) {
          // Beyond the bound a new trace is not kept; it can neither succeed nor fail.
          dropped_starts_.fetch_add(1, std::memory_order_relaxed);
        } else {
          traces->PutWithExpire(*id, true, c_.def.MaxDuration);
        }
      }
      Miss();
      return frame::StopResult;
    }
    if (fields.contains(c_.def.IsFinishedFieldPath)) {
      std::optional<cache::Item<bool>> open;
      if (traces) open = traces->Delete(*id);
      // No open trace can mean that the start was not seen, was dropped at the bound, or was
      // already evicted. Neither counter changes.
      if (!open) {
        Hit();
        return frame::ContinueResult;
      }
      const Duration latency = std::chrono::duration_cast<Duration>(clock().Now() - open->Added);
      // Sweeps run once a second, so an overdue trace may be closed here first. With a MaxDuration
      // of 5 s, a finish after 5.4 s is a failure and one after exactly 5 s a success.
      if (latency > c_.def.MaxDuration) {
        if (logger().TraceOn()) {
          logger().Trace("Trace event %q finished after its max allowed duration. latency: %v", *id,
                         latency);
        }
        RecordFailure(*id, latency);
        Miss();
        return frame::ContinueResult;
      }
      hist_->RecordValue(static_cast<double>(latency.count()));
      {
        std::lock_guard lock(counter_mu_);
        counters_[success_] += 1;
      }
      if (logger().TraceOn()) {
        logger().Trace("Trace event %q finished on time! latency: %v", *id, latency);
      }
      Hit();
      return frame::ContinueResult;
    }
    Miss();
    return frame::ContinueResult;
  }

 protected:
  std::string StartLine() const override { return ""; }

  Result<void> OnStart(ptypes::LogPipeHead& head) override {
    // Traces are judged without the latency histogram too (a histogram stopped once does not
    // start again, so a restarted tracer records no latencies).
    if (auto started = hist_->Start(head.RunContext()); !started) {
      logger().Error("%s could not start its latency histogram, err: %v", Name(), started.error());
    }
    // The hour is only the default expiry, since Process puts each trace with its own MaxDuration.
    // The one-second sweep bounds how late a timeout is noticed.
    auto made = OpenTraces::NewCache(
        std::chrono::hours(1), std::chrono::seconds(1),
        [this](const std::string& id, const cache::Item<bool>& item) { Evicted(id, item); },
        clock());
    if (!made) return std::unexpected(made.error());
    auto ticker = clock().NewTicker(c_.interval);
    // The new cache is not in traces_ yet, so Shutdown would not find it; it has to be stopped
    // here before the error is returned.
    if (!ticker) {
      (*made)->Stop();
      return std::unexpected(ticker.error());
    }
    {
      std::lock_guard lock(traces_mu_);
      traces_ = std::shared_ptr<OpenTraces>(std::move(*made));
    }
    metrics::exp::Publish(Name(), [this] {
      ValueMap m;
      std::lock_guard lock(counter_mu_);
      for (const auto& [k, v] : counters_) m.Set(k, Value(v));
      return Value(std::move(m));
    });
    auto [ctx, cancel] = WithCancel(Background());
    stop_ = std::move(cancel);
    task_ = StartNamedTask(
        "tracer-report",
        [this, ctx = ctx, t = std::shared_ptr<Ticker>(std::move(*ticker))] { Report(ctx, *t); });
    return Ok();
  }

  Result<void> OnStop(const Context& deadline) override {
    Shutdown();
    if (auto stopped = hist_->Stop(deadline); !stopped) {
      logger().Error("%s could not stop its latency histogram, err: %v", Name(), stopped.error());
    }
    return Ok();
  }

  void AddHealth(ValueMap& m) override {
    m.Set("initError", Value(init_error_ ? Sprintf("%v", *init_error_) : std::string("<nil>")));
    m.Set("dropped_starts", Value(static_cast<double>(dropped_starts_.load())));
  }

 private:
  static constexpr size_t kMaxOpenTraces = 100000;

  HistogramRequest LatencyHistogram() const {
    const auto anomaly = rt_->AnomalyDefaults();
    HistogramRequest r;
    r.name = c_.def.GeneratedMetricPrefix;
    r.defs =
        hist::RuleLayerDefs({.layer0 = Without({"min", "max", "avg", "count"}, c_.def.DisableStats),
                             .layer1 = Without({"anomaly1"}, c_.def.DisableStats),
                             .interval = c_.interval,
                             .retention = c_.retention,
                             .rollup = hist::AggregateFn::kMax,
                             .anomaly_coefficient = anomaly.AnomalyCoefficient});
    r.collector = c_.collector;
    r.option_names.emplace_back("remote_aggregator_disabled");
    r.options.push_back(hist::WithRemoteAggregatorDisabled());
    if (!c_.tag.empty() && !c_.logical_source.empty()) {
      r.option_names.emplace_back("tag_and_logical_source");
      r.options.push_back(hist::WithTagAndLogicalSource(c_.tag, c_.logical_source));
    }
    return r;
  }

  // Joins the fields in configured order: paths user and req with values 7 and a give
  // "[user=7][req=a]". One missing field means no ID at all, so a partial ID cannot mix up
  // separate traces.
  std::optional<std::string> TraceID(const model::Log& log) const {
    if (!log.Fields) {
      if (c_.def.IDFieldPaths.empty()) return std::string();
      return std::nullopt;
    }
    std::string id;
    for (const auto& f : c_.def.IDFieldPaths) {
      auto it = log.Fields->find(f);
      if (it == log.Fields->end()) return std::nullopt;
      id += Sprintf("[%s=%s]", f, it->second);
    }
    return id;
  }

  // Hands out shared ownership, so a cache taken here outlives a concurrent Shutdown that clears
  // traces_. Null before OnStart and after Shutdown.
  std::shared_ptr<OpenTraces> OpenTracesNow() const {
    std::lock_guard lock(traces_mu_);
    return traces_;
  }

  // Counted before it is notified, so whoever hears of a failure finds it counted.
  void RecordFailure(const std::string& id, Duration latency) {
    {
      std::lock_guard lock(counter_mu_);
      counters_[failure_] += 1;
    }
    const std::string text = Sprintf("%v did not finish in expected time %v\n", id, latency);
    if (!c_.notifier) return;
    static const model::ObservationAttributes kNone{};
    const auto& attrs = c_.def.Attributes ? *c_.def.Attributes : kNone;
    auto r = c_.notifier->Notify(attrs, {{"Message", text}}, "Event Trace Timeout");
    if (r.Error) logger().Error("error occurred while trying to notify, err: %v", *r.Error);
  }

  // Expire minus Added is the lifetime the trace was given, so the reported latency does not
  // depend on when the sweep ran: a 5 s limit swept at 5.8 s reports 5 s.
  void Evicted(const std::string& id, const cache::Item<bool>& item) {
    const auto latency = std::chrono::duration_cast<Duration>(item.Expire - item.Added);
    RecordFailure(id, latency);
    if (logger().TraceOn()) {
      logger().Trace(
          "Trace event %v is being evicted because it didn't finish within max duration. "
          "latency: %v",
          id, latency);
    }
  }

  void Report(const Context& stop, Ticker& ticker) {
    RunEvery(stop, ticker, [this] {
      // Sending and zeroing under one lock keeps an increment from falling between them and being
      // lost. Zeroing also puts both names in the map: 3 successes first send success 3 alone, and
      // an idle next interval sends success 0 and failure 0.
      std::lock_guard lock(counter_mu_);
      if (counters_.empty()) return;
      if (c_.collector) c_.collector->EnqueueAll(counters_, {});
      counters_[failure_] = 0;
      counters_[success_] = 0;
    });
  }

  // Ends the report task, then fails every open trace through the cache's last sweep.
  void Shutdown() {
    if (stop_) {
      stop_();
      stop_ = nullptr;
      task_.Join();
    }
    std::shared_ptr<OpenTraces> traces;
    {
      std::lock_guard lock(traces_mu_);
      // Taken out under the lock but stopped outside it, so Process is not blocked while the last
      // sweep sends notifications. Both this pointer and stop_ are left null, which makes a second
      // call harmless.
      traces = std::move(traces_);
    }
    if (traces) {
      traces->Stop();
      metrics::exp::UnPublish(Name());
    }
  }

  const RuntimePtr rt_;
  const TracerConfig c_;
  const std::string success_;
  const std::string failure_;
  std::shared_ptr<hist::Histogram> hist_ = std::make_shared<hist::NoOpHistogram>();
  std::optional<fq::Error> init_error_;
  mutable std::mutex traces_mu_;
  std::shared_ptr<OpenTraces> traces_;
  std::mutex counter_mu_;
  std::map<std::string, double> counters_;
  std::atomic<uint64_t> dropped_starts_{0};
  CancelFunc stop_;
  Task task_;
};

}  // namespace

// A histogram that cannot be built does not fail this call; it shows up as initError in the health
// data and in Process.
Result<std::shared_ptr<ptypes::LogProcessor>> NewTracer(RuntimePtr rt, std::string_view name,
                                                        TracerConfig config) {
  return std::make_shared<Tracer>(std::move(rt), name, std::move(config));
}

}  // namespace fq::workflow::rules
