/*
 * Spreads recorded values over child histograms by prefix and rolls the children up on one shared
 * tick, so that their statistics reach the collector in a single call. RecordValue queues into a
 * ring; Pass drains it to the children, rolls them up and empties the intermediate collector they
 * report into. Start runs Pass from a ticker task. Stop closes the ring, ends the task, makes a
 * last forced pass if the task ended in time, and then stops the children. An instance runs once,
 * as its contexts are not renewed. The child map is filled before Start and only read afterwards,
 * so it has no lock.
 */
#include "fq/metrics/histogram/multi_histogram.h"

#include <atomic>
#include <mutex>

#include "fq/base/channel.h"
#include "fq/base/context.h"
#include "fq/base/format.h"
#include "fq/base/periodic.h"
#include "fq/metrics/histogram/value_ring.h"
#include "fq/runtime/start_task.h"

namespace fq::metrics::histogram {

// ---- StatCollectorWithResetAfterPeek -------------------------------------------------------

void StatCollectorWithResetAfterPeek::Enqueue(const Item& item, const std::vector<KeyVal>& attrs) {
  std::lock_guard lock(stats_mu_);
  // A second value under the same name before the next Peek replaces the first.
  stats_[item.Name] = std::make_shared<Stat>(Stat{item.Value, attrs});
}

void StatCollectorWithResetAfterPeek::EnqueueAll(const std::map<std::string, double>& stats,
                                                 const std::vector<KeyVal>& attrs) {
  std::lock_guard lock(stats_mu_);
  for (const auto& [name, v] : stats) stats_[name] = std::make_shared<Stat>(Stat{v, attrs});
}

// Takes the statistics away as it reads them, so each is forwarded once; the result is engaged
// even when the map is empty.
std::optional<std::map<std::string, std::shared_ptr<Stat>>>
StatCollectorWithResetAfterPeek::Peek() {
  std::lock_guard lock(stats_mu_);
  return std::exchange(stats_, {});
}

// An empty list leaves tags and metadata unset, while a lone name override leaves both set but
// empty.
ObservationTags StatAttrsToObservationTags(const std::vector<KeyVal>& attrs) {
  ObservationTags out;
  if (attrs.empty()) return out;
  out.tags.emplace();
  out.metadata.emplace();
  for (const auto& kv : attrs) {
    if (kv.Key == kMetricNameOverrideKey) {
      out.name_override = kv.Val;
      continue;
    }
    (*out.tags)[kv.Key] = kv.Val;
    (*out.metadata)[kv.Key] = model::TagMetadata{std::string(kMetricDimensionTagType)};
  }
  return out;
}

// ---- MultiHistogram ------------------------------------------------------------------------

namespace {

struct MultiHistogramVal {
  std::string statPrefix;
  double value = 0;
};
}  // namespace

struct MultiHistogram::Impl {
  explicit Impl(const HistogramRuntime& rt)
      : runtime(rt), logger(rt.Logger()), ring(kQueueCapacity) {
    // One context asks the task to end, the other tells Stop that it has ended.
    std::tie(stop_ctx, stop) = WithCancel(Background());
    std::tie(stopped_ctx, mark_stopped) = WithCancel(Background());
  }

  void Run(const std::string& name, Ticker& ticker) {
    RunEvery(stop_ctx, ticker, [this] { Pass(false); });
    logger->Debug("multi-histogram: %s task is stopping", name);
    // The task still logs through this object after the signal, so waiting for the signal does not
    // replace joining.
    mark_stopped();
    logger->Debug("multi-histogram: %s task is stopped", name);
  }

  // Runs in Pass and in recording threads that help empty the ring. A value whose prefix has no
  // child is discarded and not counted in dropped.
  void Route(const MultiHistogramVal& v) {
    if (auto it = children.find(v.statPrefix); it != children.end()) {
      it->second->RecordValue(v.value);
    }
  }

  // One roll-up of every child, handed over in one call. Values recorded before it belong to
  // the interval it ends: they reach their child first.
  void Pass(bool force) {
    std::lock_guard lock(pass_mu);
    // At most one ring's capacity is popped, so producers that keep pushing cannot hold up the
    // roll-up forever.
    for (size_t n = 0; n < ring.total_capacity(); ++n) {
      auto v = ring.TryPop();
      if (!v) break;
      Route(*v);
    }
    for (auto& [prefix, child] : children) child->Rollup(force);
    std::map<std::string, double> out;
    if (auto peeked = intermediate->Peek()) {
      for (const auto& [name, stat] : *peeked) out[name] = stat->Value;
    }
    sc->EnqueueAll(out, custom_attrs);
  }

  const HistogramRuntime& runtime;
  std::shared_ptr<runtime::Logger> logger;
  std::atomic<bool> running{false};
  std::atomic<bool> started_once{false};
  std::atomic<uint64_t> dropped{0};
  Context stop_ctx;
  CancelFunc stop;
  Context stopped_ctx;
  CancelFunc mark_stopped;
  Duration resolution{0};
  ValueRing<MultiHistogramVal> ring;
  std::map<std::string, std::shared_ptr<Histogram>> children;
  std::vector<KeyVal> custom_attrs;
  std::shared_ptr<StatCollector> sc;
  std::shared_ptr<StatCollectorWithResetAfterPeek> intermediate =
      std::make_shared<StatCollectorWithResetAfterPeek>();
  // One pass at a time: the shared tick's and a caller's forced one.
  std::mutex pass_mu;
  Task task;
};

MultiHistogram::~MultiHistogram() {
  if (!impl_) return;
  (void)Stop(Background());
  // If an earlier Stop ran out of time, the call above returns at once with the task still
  // unjoined; this wait keeps Impl alive until the task ends.
  if (impl_->task.joinable()) impl_->task.Join();
}

Result<void> MultiHistogram::Start(const Context& ctx) {
  bool expected = false;
  if (!impl_->running.compare_exchange_strong(expected, true)) return Ok();
  // started_once stays set after a failed start, so such a start cannot be retried either.
  if (impl_->started_once.exchange(true)) {
    impl_->running = false;
    return Errorf("multi-histogram: %s cannot start again after it stopped", name_);
  }
  auto ticker = impl_->runtime.GetClock().NewTicker(impl_->resolution);
  if (!ticker) {
    impl_->running = false;
    impl_->mark_stopped();
    return Errorf("multi-histogram: %s could not start its ticker, err: %v", name_, ticker.error());
  }
  for (auto& [prefix, child] : impl_->children) {
    if (auto started = child->Start(ctx); !started) {
      // The children started so far stop again; the multi-histogram is left as a failed start.
      for (auto& [p, c] : impl_->children) {
        // Children start in map order: with a, b and c, a failure of b stops a alone.
        if (c == child) break;
        (void)c->Stop(ctx);
      }
      (*ticker)->Stop();
      impl_->running = false;
      impl_->mark_stopped();
      return Errorf("multi-histogram: %s could not start child %s, err: %v", name_, prefix,
                    started.error());
    }
  }
  impl_->logger->Debug("multi-histogram: %s is started", name_);
  // The task keeps a raw pointer, valid because the destructor joins the task before Impl goes.
  Impl* impl = impl_.get();
  impl_->task =
      runtime::StartTask(*impl_->logger, "multihistogram",
                         [impl, name = name_, t = std::shared_ptr<Ticker>(std::move(*ticker))] {
                           impl->Run(name, *t);
                         });
  return Ok();
}

Result<void> MultiHistogram::Stop(const Context& deadline) {
  bool expected = true;
  if (!impl_->running.compare_exchange_strong(expected, false)) return Ok();
  impl_->ring.Close();
  impl_->stop();
  // Should the deadline win although the task has ended too, the second test still counts the stop
  // as in time.
  const bool in_time = Select({DoneCase(impl_->stopped_ctx), DoneCase(deadline)}) == 0 ||
                       impl_->stopped_ctx.IsDone();
  std::optional<Error> failed;
  // The task may still be inside a pass, so the join and the final pass are skipped.
  if (!in_time) {
    failed = Errorf("multi-histogram: %s did not stop within the deadline", name_);
  } else if (impl_->task.joinable()) {
    impl_->task.Join();
    // The interval cut short by the stop is reported as it stands (the children still run).
    impl_->Pass(true);
    while (impl_->ring.TryPop()) impl_->dropped.fetch_add(1, std::memory_order_relaxed);
  }
  for (auto& [prefix, child] : impl_->children) {
    // Children are stopped even after a timeout, and the first error is the one returned.
    if (auto stopped = child->Stop(deadline); !stopped && !failed) failed = stopped.error();
  }
  impl_->logger->Debug("multi-histogram: %s is stopped", name_);
  if (failed) return std::unexpected(*failed);
  return Ok();
}

fq::Health MultiHistogram::Health() {
  fq::Health h;
  const bool running = impl_->running.load();
  h.Status = std::string(running ? kHealthOK : kHealthNOK);
  h.Metrics.Set("component", "multi_histogram");
  h.Metrics.Set("running", running);
  h.Metrics.Set("children", Value::Int64(static_cast<int64_t>(impl_->children.size())));
  h.Metrics.Set("dropped_values", Value::Int64(static_cast<int64_t>(impl_->dropped.load())));
  return h;
}

// Values recorded before Start or after Stop count as dropped, as do those the ring refuses.
// Through the callback the calling thread can pop a queued value and route it itself.
void MultiHistogram::RecordValue(const std::string& stat_prefix, double value) {
  Impl* impl = impl_.get();
  if (!impl->running.load(std::memory_order_acquire) ||
      !impl->ring.PushOrHelp(MultiHistogramVal{stat_prefix, value}, [impl](size_t shard) {
        if (auto v = impl->ring.TryPopFrom(shard)) impl->Route(*v);
      })) {
    impl_->dropped.fetch_add(1, std::memory_order_relaxed);
  }
}

void MultiHistogram::Rollup(bool force) { impl_->Pass(force); }

void MultiHistogram::AddBatch(const std::string& stat_prefix,
                              const std::map<std::string, float>& stats,
                              std::shared_ptr<const DDSketch> sketch) {
  // Batches skip the ring and go straight to the child; an unknown prefix is ignored.
  if (auto it = impl_->children.find(stat_prefix); it != impl_->children.end()) {
    it->second->AddBatch(stats, std::move(sketch));
  }
}

std::vector<std::string> MultiHistogram::ChildPrefixes() const {
  std::vector<std::string> out;
  for (const auto& [prefix, child] : impl_->children) out.push_back(prefix);
  return out;
}

Result<std::unique_ptr<MultiHistogram>> NewMultiHistogram(const HistogramRuntime& runtime,
                                                          std::string name,
                                                          std::vector<ChildDef> children,
                                                          std::shared_ptr<StatCollector> collector,
                                                          std::vector<KeyVal> custom_attrs) {
  std::unique_ptr<MultiHistogram> mh(new MultiHistogram());
  mh->name_ = std::move(name);
  mh->impl_ = std::make_unique<MultiHistogram::Impl>(runtime);
  auto& impl = *mh->impl_;
  impl.sc = collector ? std::move(collector) : std::make_shared<NoOpStatCollector>();
  impl.custom_attrs = std::move(custom_attrs);
  bool first = true;
  for (auto& child : children) {
    if (child.defs.size() < 2) {
      return Errorf("histogram %s needs at least two layer definitions to share a resolution",
                    child.stat_prefix);
    }
    child.options.push_back(WithChildHistogram());
    // The second layer's resolution sets the shared tick: children with 10s and 10s are accepted,
    // 10s and 30s are refused.
    const Duration resolution = child.defs[1].Resolution;
    if (!first && resolution != impl.resolution) {
      return Errorf("resolutions of each histogram's second layer cannot be different");
    }
    first = false;
    impl.resolution = resolution;
    auto h = NewHistogram(runtime, child.stat_prefix, std::move(child.defs), impl.intermediate,
                          std::move(child.options));
    if (!h) {
      impl.logger->Error("Failed to create a sub-histogram, err: %v", h.error());
      // A child that cannot be made is left out and the others go on, though its resolution has
      // already been counted above.
      continue;
    }
    // A repeated prefix replaces the earlier child.
    impl.children[child.stat_prefix] = std::move(*h);
  }
  // An empty child list ends here too, as the resolution is still 0.
  if (impl.resolution <= Duration::zero()) {
    return Errorf("multi-histogram %s has no positive second-layer resolution to tick on",
                  mh->name_);
  }
  return mh;
}

}  // namespace fq::metrics::histogram
