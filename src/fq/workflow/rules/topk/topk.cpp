/*
 * Counts how often each key occurs in matching log lines and reports the top records once per
 * period. A line's named groups form its key, whose count goes into one store; in aggregator mode,
 * events carrying the counts of other requests add to the same store. A timer task takes the top
 * records from it and turns them into an aggregator request in processor mode, or into a batch of
 * observations otherwise. The pipe, the event handler and the timer task share the store under one
 * lock. Start begins the reports, and ending them makes a last one for the partial period.
 */
#include "fq/workflow/rules/topk/topk.h"

#include <atomic>
#include <shared_mutex>

#include "aggregator.pb.h"
#include "fq/base/periodic.h"
#include "fq/base/channel.h"
#include "fq/base/format.h"
#include "fq/base/task.h"
#include "fq/base/utils.h"
#include "fq/metrics/topk.h"
#include "fq/model/observation.h"
#include "fq/rpc/aggregator.h"
#include "fq/workflow/frame/frame.h"

namespace fq::workflow::rules::topk {
namespace {

using Request = rpc::v1::AddToTopKRequest;
using frame::LogProcessResult;

// Accepts the request held directly or through either kind of shared pointer. The result is
// borrowed from the payload and must not be kept beyond it; it is null for another type or an
// empty shared pointer.
const Request* TopKRequestOf(const model::Payload& payload) {
  if (const auto* r = payload.As<Request>()) return r;
  if (const auto* p = payload.As<std::shared_ptr<const Request>>()) return p->get();
  if (const auto* p = payload.As<std::shared_ptr<Request>>()) return p->get();
  return nullptr;
}

class Processor;

// Holds the processor weakly, so a subscription does not keep it alive. An event that comes after
// the processor is gone is ignored.
class Sink final : public model::Subscriber {
 public:
  Sink(std::string name, std::weak_ptr<Processor> owner)
      : name_(std::move(name)), owner_(std::move(owner)) {}
  std::string Name() const override { return name_; }
  void ProcessEvent(const model::EventData& event) override;

 private:
  const std::string name_;
  const std::weak_ptr<Processor> owner_;
};

// The health manager gets this stand-alone reporter instead of the processor, so registration does
// not extend the processor's life; once it is gone the status reads as not ok.
class HealthOf final : public model::Reporter {
 public:
  explicit HealthOf(std::weak_ptr<ptypes::LogProcessor> p) : p_(std::move(p)) {}
  model::Health Health() override {
    if (auto p = p_.lock()) return p->Health();
    return {std::string(kHealthNOK), {}};
  }

 private:
  std::weak_ptr<ptypes::LogProcessor> p_;
};

class Processor final : public ptypes::LogProcessor,
                        public std::enable_shared_from_this<Processor> {
 public:
  Processor(RuntimePtr rt, std::string_view pipe_name, model::TopKDef def, Services s)
      : rt_(std::move(rt)),
        name_(Sprintf("%s-topk", pipe_name)),
        def_(std::move(def)),
        s_(std::move(s)),
        separator_(def_.Separator.empty() ? "," : def_.Separator),
        processor_(s_.mode == "processor"),
        aggregator_(s_.mode == "aggregator") {
    // The scope under which aggregator mode subscribes: source "web" and rule "paths" give
    // "web|paths". Without attributes it stays empty.
    if (def_.Attributes) {
      scope_ = Sprintf("%s|%s", def_.Attributes->Source, def_.Attributes->Name);
    }
    if (processor_) {
      // The send callback uses this object by plain pointer, so the queue must end before the
      // processor does. The queue retries a request for at most one interval.
      queue_.emplace(
          rt_->NewSendQueue(name_, s_.health, def_.Interval,
                            EraseSend<Request>([this](std::vector<Queued<Request>> batch) {
                              return Send(std::move(batch));
                            })));
    }
  }
  ~Processor() override { EndReports(Background()); }

  std::string Name() const override { return name_; }
  runtime::Logger& logger() const { return rt_->Logger(); }

  LogProcessResult Process(model::Log& log) override {
    const std::string_view raw(reinterpret_cast<const char*>(log.RawData.data()),
                               log.RawData.size());
    // A line that does not match, or a rule without a pattern, stops here and is not counted.
    if (!def_.Pattern || !def_.Pattern->FindSubmatch(raw, &groups_)) return frame::StopResult;
    key_.clear();
    const auto& names = def_.Pattern->GroupNames();
    bool first = true;
    // Group 0 is the whole match, so the key starts at 1 and takes named groups only. Groups "GET"
    // and "/login" give "GET,/login" with the default separator.
    for (size_t i = 1; i < groups_.size() && i < names.size(); ++i) {
      if (names[i].empty()) continue;
      // The flag is used rather than a test for an empty key because a first group may be empty or
      // absent: its separator must still be written, as in ",/login", so that the positions stay
      // aligned.
      if (!first) key_ += separator_;
      first = false;
      if (groups_[i]) key_.append(*groups_[i]);
    }
    // Taken only after matching, so the regex work does not hold up a report or an event.
    std::unique_lock lock(mu_);
    Count(key_, 1);
    return frame::ContinueResult;
  }

  void HandleEvent(const model::EventData& event) {
    if (event.Type != model::kTopKItemsReceivedEvent) {
      logger().Error("%s expects TopKItemsReceivedEvent event, but received %s event", name_,
                     event.Type);
      return;
    }
    const Request* req = TopKRequestOf(event.Payload);
    if (req == nullptr) {
      logger().Error("%s got a %s event with invalid payload type: %T, expected AddToTopKRequest",
                     name_, event.Type, event.Payload);
      return;
    }
    // One lock covers the whole request, so a report sees either none or all of its counts.
    std::unique_lock lock(mu_);
    for (const auto& [k, c] : req->topk_items()) Count(k, c);
  }

  Result<void> Start(ptypes::LogPipeHead& head) override {
    int32_t idle = 0;
    // Only the change from 0 to 1 starts anything; a second Start returns success and leaves the
    // running task alone.
    if (!running_.compare_exchange_strong(idle, 1)) return Ok();
    if (s_.health) s_.health->Register(name_, std::make_shared<HealthOf>(weak_from_this()));
    if (aggregator_) {
      sink_ = std::make_shared<Sink>(name_, weak_from_this());
      auto r = s_.events ? s_.events->Subscribe(model::kTopKItemsReceivedEvent, scope_, sink_)
                         : Result<void>(Errorf("no event manager"));
      // A failed subscription is logged and leaves the processor not running, yet Start returns
      // success, so the caller sees no error.
      if (!r) {
        logger().Error(
            "Failed to create top-K aggregator %s because event subscription for %s "
            "failed: %v",
            name_, model::kTopKItemsReceivedEvent, r.error());
        sink_.reset();
        running_.store(0);
        return Ok();
      }
    }
    // Without its queue the reports of the intervals are lost: said loudly, once.
    if (queue_) {
      if (auto started = queue_->Start(head.RunContext()); !started) {
        logger().Error("%s could not start its send queue, err: %v", name_, started.error());
      }
    }
    // Processor mode takes its period from the helper, given 5 and the interval in seconds; the
    // other modes report once per interval.
    const Duration period = processor_
                                ? utils::CalcProcessorReportInterval(
                                      5, std::chrono::duration<double>(def_.Interval).count())
                                : def_.Interval;
    auto ticker = rt_->GetClock().NewTicker(period);
    if (!ticker) {
      running_.store(0);
      return std::unexpected(ticker.error());
    }
    if (logger().TraceOn()) logger().Trace("%s started running with interval: %v", name_, period);
    // The report loop has its own context, so it ends through stop_ and not with the run's
    // context, which only the send queue uses.
    auto [ctx, cancel] = WithCancel(Background());
    stop_ = std::move(cancel);
    task_ = StartNamedTask(
        "topk",
        [this, ctx = ctx, t = std::shared_ptr<Ticker>(std::move(*ticker))] { Run(ctx, *t); });
    if (logger().TraceOn()) logger().Trace("%s started", name_);
    return Ok();
  }

  Result<void> Stop(const Context& deadline) override {
    int32_t on = 1;
    // Only the change from 1 to 0 goes on, so a repeated Stop, or one without a Start, does
    // nothing.
    if (!running_.compare_exchange_strong(on, 0)) {
      if (logger().TraceOn())
        logger().Trace("Stop() called on %s, which is already stopped", name_);
      return Ok();
    }
    if (s_.health) s_.health->Deregister(name_);
    // Comes before the last report, since counts that arrive after it would stay in the store with
    // no timer left to report them.
    if (sink_ && s_.events) s_.events->Unsubscribe(model::kTopKItemsReceivedEvent, scope_, *sink_);
    EndReports(deadline);
    if (logger().TraceOn()) logger().Trace("%s stopped", name_);
    return Ok();
  }

  fq::Health Health() override {
    fq::Health h;
    const bool running = running_.load() == 1;
    h.Status = std::string(running ? kHealthOK : kHealthNOK);
    h.Metrics.Set("running", Value(running));
    h.Metrics.Set("component", Value(name_));
    size_t items;
    {
      std::shared_lock lock(mu_);
      items = store_.size();
    }
    h.Metrics.Set("items", Value::Int64(static_cast<int64_t>(items)));
    h.Metrics.Set("dropped_keys", Value::Int64(dropped_.load()));
    return h;
  }

 private:
  // Under the write lock.
  void Count(const std::string& key, int64_t n) {
    auto it = store_.find(key);
    if (it != store_.end()) {
      it->second += n;
      return;
    }
    // Bounds the memory of a period with many distinct keys. Keys already in the store go on
    // counting when it is full; only new ones are refused.
    if (store_.size() >= kMaxKeysPerPeriod) {
      // Adds one for each refused call, not `n`: a new key arriving with count 3 raises this by 1.
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    store_.emplace(key, n);
  }

  void EndReports(const Context& deadline) {
    // stop_ is set only while a report task exists, so the destructor does nothing here after a
    // Stop or when no task was started.
    if (!stop_) return;
    stop_();
    stop_ = nullptr;
    // The task must be over before the last report, so that two reports never run at once and the
    // loop no longer uses this object.
    task_.Join();
    if (logger().TraceOn()) {
      logger().Trace("%s is draining any remaining items before stopping", name_);
    }
    // Comes before the queue is stopped, so that the last partial request is queued in time to get
    // its attempt.
    Report();
    if (queue_) {
      if (auto stopped = queue_->Stop(deadline); !stopped) {
        logger().Error("%s could not stop its send queue, err: %v", name_, stopped.error());
      }
    }
  }

  void Run(const Context& stop, Ticker& ticker) {
    RunEvery(stop, ticker, [this] { Report(); });
  }

  void Report() {
    if (logger().TraceOn()) {
      std::shared_lock lock(mu_);
      logger().Trace("%s is going to report. store has these: %v", name_, store_);
    }
    std::vector<metrics::TopKRecord> top;
    {
      // The store is handed over by reference, so the write lock keeps Count out meanwhile. It is
      // released before anything is queued or pushed, so a slow push does not block the pipe.
      std::unique_lock lock(mu_);
      if (logger().TraceOn()) {
        logger().Trace("%s has items=%d in store before reset", name_, store_.size());
      }
      top = metrics::TakeTopK(store_, def_.LowerLimit, def_.K);
    }
    if (top.empty()) {
      if (logger().TraceOn()) {
        logger().Trace("%s didn't find any candidate records in last period", name_);
      }
      return;
    }
    if (processor_) {
      auto req = std::make_shared<Request>();
      if (def_.Attributes) {
        req->set_source_id(def_.Attributes->Source);
        req->set_rule_name(def_.Attributes->Name);
      }
      for (const auto& r : top) (*req->mutable_topk_items())[r.key] = r.count;
      // The request is worth one interval: with 60 s, one queued at second 100 expires at second
      // 160.
      queue_->Add(std::move(req), rt_->GetClock().Now() + def_.Interval);
      return;
    }
    if (!s_.pusher) return;
    model::Observations batch;
    auto group = std::make_shared<model::ObservationGroup>();
    if (def_.Attributes) {
      group->Attributes = std::make_shared<model::ObservationAttributes>(*def_.Attributes);
    }
    // Taken once, so all records of a report carry the same time, in nanoseconds since the epoch.
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            rt_->GetClock().Now().time_since_epoch())
                            .count();
    for (const auto& r : top) {
      auto o = std::make_shared<model::Observation>();
      o->Timestamp = now;
      // The key and its count in one text: "GET,/login" counted 7 times gives "GET,/login=7".
      o->StringValue = Sprintf("%s=%d", r.key, r.count);
      if (logger().TraceOn()) logger().Trace("Top-K log to be pushed soon: %s", *o->StringValue);
      group->Observations.push_back(std::move(o));
    }
    batch.Groups.push_back(std::move(group));
    if (auto pushed = s_.pusher->BatchPush(batch); !pushed) {
      logger().Error("failed to push top-K items, err: %v", pushed.error());
    } else if (logger().TraceOn()) {
      logger().Trace("successfully pushed top-K items");
    }
  }

  SendOutcome<Request> Send(std::vector<Queued<Request>> batch) {
    std::shared_ptr<const Request> req;
    if (batch.size() == 1) {
      req = batch.front().Data;
    } else {
      // Copies the first request because queued data is const and is needed unchanged if the send
      // fails. The batch must not be empty.
      auto merged = std::make_shared<Request>(*batch.front().Data);
      if (def_.Attributes) {
        merged->set_source_id(def_.Attributes->Source);
        merged->set_rule_name(def_.Attributes->Name);
      }
      auto& items = *merged->mutable_topk_items();
      for (size_t i = 1; i < batch.size(); ++i) {
        // Adds up equal keys: {a: 2, b: 1} and {a: 3, c: 4} become {a: 5, b: 1, c: 4}.
        for (const auto& [k, c] : batch[i].Data->topk_items()) items[k] += c;
      }
      req = std::move(merged);
    }
    Result<rpc::v1::AddToTopKResponse> sent =
        s_.aggregator ? s_.aggregator->AddToTopK(Background(), *req)
                      : Result<rpc::v1::AddToTopKResponse>(Errorf("no aggregator client"));
    if (!sent) {
      logger().Error("Failed to send top-K request (items=%d) to aggregator",
                     req->topk_items_size());
      // Gives back the original entries, not the merged request, so each keeps its own expiration
      // when it is tried again.
      return {std::move(batch), sent.error()};
    }
    if (logger().TraceOn()) {
      logger().Trace("Successfully sent %d top-K items to aggregator", batch.size());
    }
    // An outcome without an error counts the whole batch as delivered.
    return {};
  }

  const RuntimePtr rt_;
  const std::string name_;
  const model::TopKDef def_;
  const Services s_;
  const std::string separator_;
  const bool processor_;
  const bool aggregator_;
  std::string scope_;
  std::atomic<int32_t> running_{0};
  // Scratch of Process, which runs on the pipe's task only.
  Regex::Groups groups_;
  std::string key_;
  // Guards store_ alone: counting and taking the top records need it exclusively, while health and
  // tracing share it.
  mutable std::shared_mutex mu_;
  metrics::TopKCounts store_;
  // Atomic because it is read without the lock. It is not reset between periods, so health shows
  // the total since construction.
  std::atomic<int64_t> dropped_{0};
  // Set in processor mode only; the other modes leave it empty.
  std::optional<SendQueue<Request>> queue_;
  std::shared_ptr<Sink> sink_;
  CancelFunc stop_;
  Task task_;
};

void Sink::ProcessEvent(const model::EventData& event) {
  if (auto p = owner_.lock()) p->HandleEvent(event);
}

}  // namespace

Result<std::shared_ptr<ptypes::LogProcessor>> NewForAgentMode(RuntimePtr rt,
                                                              std::string_view pipe_name,
                                                              model::TopKDef def,
                                                              Services services) {
  // The processor must be owned by a shared pointer, because Start hands out weak references to
  // it. Nothing runs until Start.
  return std::shared_ptr<ptypes::LogProcessor>(
      std::make_shared<Processor>(std::move(rt), pipe_name, std::move(def), std::move(services)));
}

}  // namespace fq::workflow::rules::topk
