// What the buffered trace processors share: lines leave the pipe into a queue, a listen task
// files their items under a trace id in an expiring cache, the cache's sweeper judges a trace
// once no item of it arrived for the deadline, and a forward task hands the lines of passing
// traces back to the pipe head, where they resume after the processor.
//
//   class Plain final : public buffered::Processor<ptypes::LogPtr> {
//     void File(ptypes::LogPtr line) override { AddToTrace(IdOf(*line), std::move(line)); }
//     void Judge(const std::string& id, Trace& lines) override { ... Forward(...); }
//   };
//
// Bounds: the queues hold 10,000 lines each (a full queue holds the feeder back); a processor
// holds at most 100,000 open traces and 10,000 items per trace (items beyond are dropped and
// counted). Stop judges every open trace and forwards what passes, but never waits past its
// deadline for a head that does not take lines: what is left then is counted and dropped.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "fq/base/channel.h"
#include "fq/base/context.h"
#include "fq/base/expiring_cache.h"
#include "fq/base/format.h"
#include "fq/base/periodic.h"
#include "fq/base/task.h"
#include "fq/workflow/filters/filters.h"

namespace fq::workflow::filters::buffered {

inline constexpr size_t kQueueSize = 10000;
inline constexpr size_t kMaxOpenTraces = 100000;
inline constexpr size_t kMaxItemsPerTrace = 10000;
inline constexpr Duration kDefaultDeadline = std::chrono::seconds(30);

// 0 means the default; the sweep runs every tenth of the deadline, at least every millisecond.
inline Duration DeadlineOrDefault(Duration d) {
  return d > Duration::zero() ? d : kDefaultDeadline;
}
inline Duration SweepPeriod(Duration deadline) {
  return std::max<Duration>(deadline / 10, std::chrono::milliseconds(1));
}

// The pseudo-random draw of successful traces: f uniform in [0, 1) from 63 random bits; kept
// when 1 - f <= rate, so a rate of 1 keeps every trace and 0 none.
class Sampler {
 public:
  explicit Sampler(uint64_t seed) : rng_(seed) {}
  bool Keep(double rate) {
    if (rate >= 1) return true;
    double f = 1;
    while (f == 1) f = static_cast<double>(rng_() >> 1) * 0x1p-63;
    return 1 - f <= rate;
  }

 private:
  std::mt19937_64 rng_;
};

// The forwarding side. The forward task holds it, so a task Stop gave up on (its head never
// returned) finds its state alive when the head finally returns.
struct Outbox {
  Channel<ptypes::LogPtr> out{kQueueSize};
  ptypes::LogPipeHead* head = nullptr;
  std::atomic<int64_t> forwarded{0};
  std::atomic<int64_t> abandoned{0};
  std::atomic<bool> give_up{false};
  Channel<bool> stopped{1};
  std::mutex mu;
  Context push_ctx = Background();  // what a push waits on while the queue is full

  Context PushContext() {
    std::lock_guard lock(mu);
    return push_ctx;
  }
  void SetPushContext(Context ctx) {
    std::lock_guard lock(mu);
    push_ctx = std::move(ctx);
  }
};

void RunForward(const std::shared_ptr<Outbox>& box, const Context& stop);

// A line of a passing trace that is not handed on at a stop: its input reads it again.
inline void GiveUp(const ptypes::LogPtr& line) {
  if (line && line->Ack) line->Ack->Abandon();
}

// The shape, over the item a trace holds (a line, a span).
template <class Item>
class Processor : public frame::Processor {
 public:
  using Trace = std::vector<Item>;
  using TracePtr = std::shared_ptr<Trace>;
  using TraceCache = cache::ExpiringCache<std::string, TracePtr>;

  int64_t Forwarded() const { return box_ ? box_->forwarded.load() : forwarded_before_; }
  int64_t Dropped() const { return dropped_.load(); }
  int64_t Abandoned() const { return abandoned_before_ + (box_ ? box_->abandoned.load() : 0); }

 protected:
  Processor(RuntimePtr rt, std::string_view name, const frame::Spec& spec, Duration deadline)
      : frame::Processor(std::move(rt), name, spec),
        deadline_(DeadlineOrDefault(deadline)),
        sampler_(static_cast<uint64_t>(clock().Now().time_since_epoch().count())) {}
  // A derived processor calls StopTasks() in its destructor, while its File and Judge still
  // exist; this one only ends the tasks of a processor that was never stopped.
  ~Processor() override {
    dying_.store(true);
    StopTasks(Background());
  }

  // Files one line taken from the pipe (listen task).
  virtual void File(ptypes::LogPtr line) = 0;
  // Judges one trace whose deadline passed, or every open trace at Stop (sweeper task).
  virtual void Judge(const std::string& id, Trace& items) = 0;
  // A third task ticking every sweep period, for processors that rebuild records.
  virtual bool Ticks() const { return false; }
  virtual Duration TickPeriod() const { return SweepPeriod(deadline_); }
  virtual void OnTick(bool /*last*/) {}

  Duration deadline() const { return deadline_; }
  Sampler& sampler() { return sampler_; }

  // Takes the line out of the pipe into the listen queue, waiting while it is full.
  LogProcessResult Take(model::Log& log) {
    auto line = ptypes::NewLog(std::move(log));
    line->CleanupFn = nullptr;  // the pipe recycles its own record
    (void)in_->Send(Context(), std::move(line));
    return frame::StopResult;
  }

  // Files an item under its trace; false when a bound refused it (counted).
  bool AddToTrace(const std::string& id, Item item) {
    if (cache_->Size() >= kMaxOpenTraces && !cache_->Get(id)) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    bool added = false;
    cache_->UpsertWithFn(id, [&](const std::optional<TracePtr>& old) -> std::optional<TracePtr> {
      TracePtr t = old && *old ? *old : std::make_shared<Trace>();
      if (t->size() < kMaxItemsPerTrace) {
        t->push_back(std::move(item));
        added = true;
      }
      return t;
    });
    if (!added) dropped_.fetch_add(1, std::memory_order_relaxed);
    return added;
  }

  // Queues a line of a passing trace for the head, waiting while the queue is full (at Stop,
  // no longer than its deadline).
  void Forward(ptypes::LogPtr line) {
    model::CompletionRef ack = line ? line->Ack : nullptr;
    if (!box_->out.Send(box_->PushContext(), std::move(line))) {
      if (ack) ack->Abandon();
      box_->abandoned.fetch_add(1, std::memory_order_relaxed);
    }
  }

  Result<void> OnStart(ptypes::LogPipeHead& head) override {
    auto made = TraceCache::NewCache(
        deadline_, SweepPeriod(deadline_),
        [this](const std::string& id, const cache::Item<TracePtr>& item) {
          if (item.Data && *item.Data && !dying_.load()) {
            std::lock_guard lock(judge_mu_);
            Judge(id, **item.Data);
          }
        },
        clock());
    if (!made) return Errorf("%s: %v", Name(), made.error());
    cache_ = std::move(*made);
    in_ = std::make_unique<Channel<ptypes::LogPtr>>(kQueueSize);
    box_ = std::make_shared<Outbox>();
    box_->head = &head;
    auto [ctx, cancel] = WithCancel(Background());
    stop_ctx_ = ctx;
    cancel_ = cancel;
    listen_ = StartNamedTask("trace-listen", [this, ctx] { Listen(ctx); });
    if (Ticks()) {
      auto ticker = clock().NewTicker(TickPeriod());
      if (!ticker) return Errorf("%s: %v", Name(), ticker.error());
      ticker_ = std::move(*ticker);
      tick_ = StartNamedTask("trace-buckets", [this, ctx] { Tick(ctx); });
    }
    forward_ = StartNamedTask("trace-forward", [box = box_, ctx] { RunForward(box, ctx); });
    return Ok();
  }

  Result<void> OnStop(const Context& deadline) override {
    logger().Debug("%s is stopping", Name());
    StopTasks(deadline);
    return Ok();
  }

  // The stop sequence: file what is queued, judge every open trace, rebuild what is left, then
  // forward, each step bounded by the deadline. Once only per start.
  void StopTasks(const Context& deadline) {
    std::lock_guard lock(stop_mu_);
    if (!cancel_) return;
    cancel_();
    cancel_ = nullptr;
    listen_.Join();
    box_->SetPushContext(deadline);
    cache_->Stop();
    if (tick_.joinable()) {
      tick_.Join();
      ticker_->Stop();
      if (!dying_.load()) OnTick(true);
    }
    box_->out.Close();
    if (box_->stopped.Receive(deadline)) {
      forward_.Join();
    } else {
      // The head has not returned by the deadline: leave the task to end on its own.
      box_->give_up.store(true);
      while (auto line = box_->out.TryReceive()) {
        GiveUp(*line);
        ++abandoned_before_;
      }
      forward_.Detach();
      logger().Warn("%s gave up forwarding at its stop deadline", Name());
    }
    forwarded_before_ = box_->forwarded.load();
    abandoned_before_ += box_->abandoned.load();
  }

 private:
  void Listen(const Context& stop) {
    while (true) {
      std::optional<ptypes::LogPtr> line;
      if (Select({DoneCase(stop), RecvCase(*in_, line)}) == 0) break;
      if (line && *line) File(std::move(*line));
    }
    while (auto line = in_->TryReceive()) File(std::move(*line));
  }

  void Tick(const Context& stop) {
    RunEvery(stop, *ticker_, [this] { OnTick(false); });
  }

  const Duration deadline_;
  Sampler sampler_;
  std::mutex judge_mu_;
  std::unique_ptr<TraceCache> cache_;
  std::unique_ptr<Channel<ptypes::LogPtr>> in_;
  std::shared_ptr<Outbox> box_;
  Context stop_ctx_ = Background();
  CancelFunc cancel_;
  std::unique_ptr<Ticker> ticker_;
  Task listen_, tick_, forward_;
  std::atomic<int64_t> dropped_{0};
  std::atomic<bool> dying_{false};
  std::mutex stop_mu_;
  int64_t forwarded_before_ = 0;
  int64_t abandoned_before_ = 0;
};

// A buffered processor that judges each trace as failed, slow or successful (kept then at a
// sample rate), with the counters of such a judgement, and lets lines marked as having passed
// it (`passed_key` "1" in their metadata) go on untouched.
template <class Item>
class JudgingProcessor : public Processor<Item> {
 public:
  LogProcessResult Process(model::Log& log) override {
    if (!this->IsRunning()) {
      this->Miss();
      return frame::ErrorResult(Error("processor is not in running state"), true);
    }
    if (log.Metadata) {
      if (auto it = log.Metadata->find(passed_key_);
          it != log.Metadata->end() && it->second == "1") {
        this->Hit();
        return frame::ContinueResult;
      }
    }
    this->Miss();
    return this->Take(log);
  }

 protected:
  JudgingProcessor(RuntimePtr rt, std::string_view name, const frame::Spec& spec, Duration deadline,
                   std::string_view passed_key)
      : Processor<Item>(std::move(rt), name, spec, deadline), passed_key_(passed_key) {
    in_ = this->AddCounter({"in", "count"}, metrics::kNoRate);
    out_ = this->AddCounter({"out", "count"}, metrics::kNoRate);
    errors_ = this->AddCounter({"error", "count"}, metrics::kNoRate);
    errors_ten_ = this->AddCounter({"error", "count"}, metrics::kTenMinutes);
    failure_ = this->AddCounter({"failure_trace", "count"}, metrics::kNoRate);
    high_latency_ = this->AddCounter({"high_latency_trace", "count"}, metrics::kNoRate);
    successful_ = this->AddCounter({"successful_trace", "count"}, metrics::kNoRate);
    sampled_ = this->AddCounter({"sampled_successful_trace", "count"}, metrics::kNoRate);
  }

  // Counts the judgement of a trace of `events` items; true when it passes: failed and slow
  // traces always, successful ones when the sample keeps them.
  bool Passes(const std::string& id, size_t events, bool failed, bool slow, double sample_rate) {
    if (failed) {
      Count(failure_);
    } else if (slow) {
      Count(high_latency_);
    } else {
      Count(successful_);
      if (sample_rate < 1 && !this->sampler().Keep(sample_rate)) {
        this->logger().Trace("Trace %q is not sampled with %d events", id, events);
        return false;
      }
      Count(sampled_);
    }
    this->logger().Trace(
        "Trace %q passed the filter with %d events. isFailedTrace: %v, isHighLatencyTrace %v", id,
        events, failed, slow);
    return true;
  }

  // Counts an item that could not be read; its line is written while fewer than ten fell in
  // the last ten minutes.
  void TrackError(const fq::Error& err) {
    Count(errors_);
    Count(errors_ten_);
    if (errors_ten_ == nullptr || errors_ten_->Get() < 10)
      this->logger().Error("%s", err.message());
  }

  void CountIn() { Count(in_); }
  void CountOut() { Count(out_); }
  void AddCounters(ValueMap& m) const {
    for (auto* c :
         {in_, out_, errors_, errors_ten_, failure_, high_latency_, successful_, sampled_}) {
      if (c) m.Set(c->Label(), Value(c->Get()));
    }
  }

 private:
  static void Count(metrics::Counter* c) {
    if (c) c->Add(1);
  }

  const std::string passed_key_;
  metrics::Counter *in_ = nullptr, *out_ = nullptr, *errors_ = nullptr, *errors_ten_ = nullptr,
                   *failure_ = nullptr, *high_latency_ = nullptr, *successful_ = nullptr,
                   *sampled_ = nullptr;
};

}  // namespace fq::workflow::filters::buffered
