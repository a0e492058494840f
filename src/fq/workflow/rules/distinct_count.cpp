/*
 * Estimates how many distinct values one log field takes per interval, using a HyperLogLog sketch
 * instead of storing the values. Process inserts values from lines, and in aggregator mode
 * HandleEvent merges sketches that arrive as events. A ticker task calls Report, which swaps in a
 * fresh sketch: processor mode queues the old one for the aggregator, while standalone and
 * aggregator modes enqueue its estimate to the collector. mu_ guards the sketch among these paths.
 * On stop the task is joined before the last partial interval is reported, and the queue stops
 * after that.
 */
#include <atomic>
#include <mutex>

#include "aggregator.pb.h"
#include "fq/base/periodic.h"
#include "fq/base/channel.h"
#include "fq/base/format.h"
#include "fq/base/task.h"
#include "fq/base/utils.h"
#include "fq/codec/json.h"
#include "fq/metrics/sketch/hll.h"
#include "fq/rpc/aggregator.h"
#include "fq/workflow/rules/rules.h"

namespace fq::workflow::rules {
namespace {

using metrics::sketch::DistinctCounter;
using Request = rpc::v1::AddToDistinctCountRequest;

// Reverses EncodeSketch. A failure in either the base64 or the binary step gives an error that
// quotes the text, never a partly filled sketch.
Result<DistinctCounter> DecodeSketch(const std::string& text) {
  auto bytes = codec::DecodeStdBase64(text, true);
  if (!bytes) {
    return Errorf("failed to base64 decode distinct count sketch: %s, err: %v", text,
                  bytes.error());
  }
  auto s = DistinctCounter::Unmarshal(std::string_view(*bytes));
  if (!s) {
    return Errorf("failed to binary unmarshal distinct count sketch: %s, err: %v", text, s.error());
  }
  return s;
}

std::string EncodeSketch(const DistinctCounter& s) {
  const auto bytes = s.MarshalBinary();
  return codec::EncodeBase64(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The payload may hold the request itself or a shared pointer to it, const or not, and each type
// has to be asked for by name. The result points into what the payload owns, so it must not be
// kept beyond the event. Null means another type or an empty shared pointer.
const Request* DistinctRequestOf(const model::Payload& payload) {
  if (const auto* r = payload.As<Request>()) return r;
  if (const auto* p = payload.As<std::shared_ptr<const Request>>()) return p->get();
  if (const auto* p = payload.As<std::shared_ptr<Request>>()) return p->get();
  return nullptr;
}

class DistinctCountStatGenerator;

// Stands between the event manager and the generator. The manager is given this object, whose weak
// pointer doesn't keep the generator alive.
class DistinctSink final : public model::Subscriber {
 public:
  DistinctSink(std::string name, std::weak_ptr<DistinctCountStatGenerator> owner)
      : name_(std::move(name)), owner_(std::move(owner)) {}
  std::string Name() const override { return name_; }
  void ProcessEvent(const model::EventData& event) override;

 private:
  const std::string name_;
  const std::weak_ptr<DistinctCountStatGenerator> owner_;
};

class DistinctCountStatGenerator final
    : public frame::Processor,
      public std::enable_shared_from_this<DistinctCountStatGenerator> {
 public:
  DistinctCountStatGenerator(RuntimePtr rt, DistinctCountConfig c)
      : Processor(rt, Sprintf("%s|%s_distinct.count", c.src_id, c.field),
                  {.suffix = "", .component = "distinct_count_stat_generator", .stop_line = true}),
        rt_(std::move(rt)),
        c_(std::move(c)),
        rule_name_(Sprintf("%s_distinct.count", c_.field)),
        sketch_(DistinctCounter::New()) {
    // Only processor mode has a queue, so code shared by the modes tests queue_ before using it.
    // The callback holds a raw this, which is fine because the queue is a member of the same
    // object.
    if (c_.mode == "processor") {
      queue_.emplace(
          rt_->NewSendQueue(Name(), c_.health, c_.interval,
                            EraseSend<Request>([this](std::vector<Queued<Request>> batch) {
                              return SendToAggregator(std::move(batch));
                            })));
    }
  }
  // Does nothing after an OnStop that has already ended the reports; otherwise it reports the last
  // interval with no deadline on the queue's stop.
  ~DistinctCountStatGenerator() override { EndReports(Background()); }

  LogProcessResult Process(model::Log& log) override {
    // A line with no fields, or without this one, counts as a miss and still goes on.
    if (log.Fields) {
      if (auto it = log.Fields->find(c_.field); it != log.Fields->end()) {
        {
          std::lock_guard lock(mu_);
          sketch_.Insert(it->second);
        }
        Hit();
        return frame::ContinueResult;
      }
    }
    Miss();
    return frame::ContinueResult;
  }

  void HandleEvent(const model::EventData& event) {
    if (event.Type != model::kAddDistinctCountEvent) {
      logger().Error("%s expects AddDistinctCountEvent event, but received %s event", Name(),
                     event.Type);
      Miss();
      return;
    }
    const Request* req = DistinctRequestOf(event.Payload);
    if (req == nullptr) {
      logger().Error("Event payload is not svc.AddToDistinctCountRequest: %+v", event.Payload);
      Miss();
      return;
    }
    // Decoded before the lock is taken, so mu_ is held for the merge alone.
    auto other = DecodeSketch(req->sketch());
    if (!other) {
      logger().Error("Failed to decode sketch, err: %v", other.error());
      Miss();
      return;
    }
    Result<void> merged = Ok();
    {
      std::lock_guard lock(mu_);
      // Merging is a union and not a sum: if one sender saw a and b and another b and c, the
      // estimate comes to about 3, not 4.
      merged = sketch_.Merge(*other);
    }
    if (!merged) {
      logger().Error("Failed to merge distinct count: %+v", event.Payload);
      Miss();
      return;
    }
    Hit();
  }

 protected:
  Result<void> OnStart(ptypes::LogPipeHead& head) override {
    if (c_.mode == "aggregator") {
      // weak_from_this works here but would be empty in the constructor, where no shared pointer
      // owns the object yet.
      sink_ = std::make_shared<DistinctSink>(Name(), weak_from_this());
      auto r = c_.events ? c_.events->Subscribe(model::kAddDistinctCountEvent, Name(), sink_)
                         : Result<void>(Errorf("no event manager"));
      if (!r) {
        logger().Error(
            "Failed to create distinct count aggregator %s because event subscription "
            "for %s failed: %v",
            Name(), model::kAddDistinctCountEvent, r.error());
        // The pipe goes on without it: the generator stays idle and starts no task.
        sink_.reset();
        return Ok();
      }
    }
    // Without its queue the reports of the intervals are lost: said loudly, once.
    if (queue_) {
      if (auto started = queue_->Start(head.RunContext()); !started) {
        logger().Error("%s could not start its send queue, err: %v", Name(), started.error());
      }
    }
    // Processor mode derives its period from the interval, passed as a plain number of seconds
    // (60.0 for one minute); the other modes report once per interval.
    const Duration period = c_.mode == "processor"
                                ? utils::CalcProcessorReportInterval(
                                      5, std::chrono::duration<double>(c_.interval).count())
                                : c_.interval;
    auto ticker = clock().NewTicker(period);
    if (!ticker) return std::unexpected(ticker.error());
    if (logger().TraceOn()) logger().Trace("%s started running with interval: %v", Name(), period);
    auto [ctx, cancel] = WithCancel(Background());
    stop_ = std::move(cancel);
    task_ = StartNamedTask(
        "distinct-count",
        [this, ctx = ctx, t = std::shared_ptr<Ticker>(std::move(*ticker))] { Run(ctx, *t); });
    active_ = true;
    return Ok();
  }

  Result<void> OnStop(const Context& deadline) override {
    active_ = false;
    // Unsubscribed before the last report, so that sketches stop coming in before the final one is
    // taken.
    if (sink_ && c_.events) c_.events->Unsubscribe(model::kAddDistinctCountEvent, Name(), *sink_);
    EndReports(deadline);
    return Ok();
  }

  void AddHealth(ValueMap& m) override {
    m.Set("component", Value(Name()));
    m.Set("running", Value(active_.load()));
  }

 private:
  void EndReports(const Context& deadline) {
    // stop_ is set only once the report task is about to start. If it is null, no task runs or an
    // earlier call has ended it, and nothing is reported a second time.
    if (!stop_) return;
    stop_();
    stop_ = nullptr;
    // Joined before the Report below, so that the two never report at the same time.
    task_.Join();
    // The last partial interval is reported, and in processor mode gets its attempt to reach
    // the aggregator until the deadline, instead of being lost at every reload.
    logger().Debug("%s is draining any remaining items before stopping", Name());
    Report();
    // Stopped after that Report, which has just added the last sketch to this queue.
    if (queue_) {
      if (auto stopped = queue_->Stop(deadline); !stopped) {
        logger().Error("%s could not stop its send queue, err: %v", Name(), stopped.error());
      }
    }
  }

  void Run(const Context& stop, Ticker& ticker) {
    RunEvery(stop, ticker, [this] { Report(); });
  }

  void Report() {
    if (c_.mode == "processor") {
      std::string text;
      {
        std::lock_guard lock(mu_);
        // Encoding and resetting share one lock: a value inserted between the two would vanish
        // with the old sketch.
        text = EncodeSketch(sketch_);
        sketch_ = DistinctCounter::New();
      }
      auto req = std::make_shared<Request>();
      req->set_source_id(c_.src_id);
      req->set_rule_name(rule_name_);
      req->set_sketch(std::move(text));
      queue_->Add(std::move(req), clock().Now() + c_.interval);
      return;
    }
    // Any other mode reports nothing and leaves the sketch to go on collecting.
    if (c_.mode != "standalone" && c_.mode != "aggregator") return;
    uint64_t estimate;
    {
      std::lock_guard lock(mu_);
      estimate = sketch_.Estimate();
      // Reset even when there is no collector, so an estimate covers one interval only. A value
      // seen in two intervals counts once in each.
      sketch_ = DistinctCounter::New();
    }
    if (c_.collector) {
      c_.collector->Enqueue({Name(), static_cast<double>(estimate), 0}, {});
      if (logger().TraceOn()) logger().Trace("successfully enqueued distinct count for %s", Name());
    }
  }

  // Called by the queue with the reports that are waiting. A failure hands the batch back along
  // with the error; an empty outcome means that it was sent.
  SendOutcome<Request> SendToAggregator(std::vector<Queued<Request>> batch) {
    std::shared_ptr<const Request> req;
    // A lone report goes out as it is, without being decoded and encoded again.
    if (batch.size() == 1) {
      req = batch.front().Data;
    } else {
      auto merged = DistinctCounter::New();
      // Several waiting reports become one request holding their union, so a value present in
      // three of them still counts once. The loop only reads the batch, which must stay whole in
      // case the send fails.
      for (const auto& q : batch) {
        auto s = DecodeSketch(q.Data->sketch());
        if (!s) {
          logger().Error("Failed to decode sketch, err: %v", s.error());
          // One unreadable sketch is logged and left out; the others are still sent.
          continue;
        }
        if (auto m = merged.Merge(*s); !m) {
          logger().Error("Failed to merge distinct count: %s, err: %v", q.Data->sketch(),
                         m.error());
        }
      }
      auto out = std::make_shared<Request>();
      out->set_source_id(c_.src_id);
      out->set_rule_name(rule_name_);
      out->set_sketch(EncodeSketch(merged));
      req = std::move(out);
    }
    if (!c_.aggregator) return {std::move(batch), Errorf("no aggregator client")};
    auto sent = c_.aggregator->AddToDistinctCount(Background(), *req);
    if (!sent) return {std::move(batch), sent.error()};
    if (logger().TraceOn()) {
      logger().Trace("Successfully sent %d distinct counts to aggregator for %s", batch.size(),
                     Name());
    }
    return {};
  }

  const RuntimePtr rt_;
  const DistinctCountConfig c_;
  // Built from c_, so it must stay declared after it.
  const std::string rule_name_;
  std::mutex mu_;
  DistinctCounter sketch_;
  std::optional<SendQueue<Request>> queue_;
  // Kept because Unsubscribe takes the same sink that was subscribed.
  std::shared_ptr<DistinctSink> sink_;
  CancelFunc stop_;
  Task task_;
  std::atomic<bool> active_{false};
};

void DistinctSink::ProcessEvent(const model::EventData& event) {
  // The locked pointer keeps the generator alive for the length of the call; an event that comes
  // after it is gone is dropped.
  if (auto g = owner_.lock()) g->HandleEvent(event);
}

}  // namespace

Result<std::shared_ptr<ptypes::LogProcessor>> NewDistinctCountStatGenerator(
    RuntimePtr rt, DistinctCountConfig config) {
  return frame::Make<DistinctCountStatGenerator>(std::move(rt), std::move(config));
}

}  // namespace fq::workflow::rules
