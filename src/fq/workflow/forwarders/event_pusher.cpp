#include "fq/base/format.h"
#include "fq/base/ids.h"
#include "fq/base/task.h"
#include "fq/codec/json.h"
#include "fq/codec/record_convert.h"
#include "fq/model/k8s_event.h"
#include "fq/model/k8s_event_object.h"
#include "fq/model/source_tags.h"
#include "fq/workflow/forwarders/forwarders.h"
#include "fq/workflow/forwarders/internal.h"

namespace fq::workflow::forwarders {
namespace {

constexpr size_t kQueueSize = 100;
using WatchObject = model::WatchedEventObject<model::WatchedEvent>;

class EventPusher final : public frame::Processor {
 public:
  EventPusher(RuntimePtr rt, std::string_view name, std::shared_ptr<model::Pusher> pusher,
              std::shared_ptr<const model::ObservationAttributes> attrs)
      : Processor(rt, name,
                  {.suffix = "-event-pusher",
                   .component = "event_pusher",
                   .family = frame::Family::kNone,
                   .stop_line = true}),
        pusher_(std::move(pusher)),
        attrs_(attrs ? *attrs : model::ObservationAttributes{}),
        total_(Processor::rt(), {"count"}, metrics::kNoRate),
        recent_(Processor::rt(), {"count"}, metrics::kTenMinutes),
        recent_err_(Processor::rt(), {"error", "count"}, metrics::kTenMinutes) {}

  ~EventPusher() override { StopTask(); }

  LogProcessResult Process(model::Log& log) override {
    if (!IsRunning()) {
      if (log.Ack) log.Ack->Abandon();  // not pushed: its input reads it again
      return frame::ErrorResult(Errorf("eventPusher is not in running state"), false);
    }
    if (log.Object.IsNull() || log.ObjectType.empty()) return frame::ContinueResult;
    std::shared_ptr<Channel<std::shared_ptr<model::Log>>> queue;
    Context ctx = Background();
    {
      std::lock_guard lock(mu_);
      queue = queue_;
      ctx = ctx_;
    }
    // Waits while the queue is full; a stop ends the wait and the event is given up. The queued
    // copy holds the line's acknowledgement until the event is pushed.
    if (!queue) return frame::ContinueResult;
    auto queued = std::make_shared<model::Log>(log.Copy());
    queued->Ack = log.Ack;
    if (!queue->Send(ctx, std::move(queued)) && log.Ack) log.Ack->Abandon();
    return frame::ContinueResult;
  }

  fq::Health Health() override {
    fq::Health h;
    h.Status = std::string(kHealthOK);
    h.Metrics.Set("running", Value(IsRunning()));
    h.Metrics.Set("component", Value("event_pusher"));
    for (const auto* c : {&total_, &recent_, &recent_err_}) h.Metrics.Set(c->Label(), Value(c->Get()));
    return h;
  }

 protected:
  Result<void> OnStart(ptypes::LogPipeHead&) override {
    auto queue = std::make_shared<Channel<std::shared_ptr<model::Log>>>(kQueueSize);
    auto [ctx, cancel] = WithCancel(Background());
    {
      std::lock_guard lock(mu_);
      queue_ = queue;
      ctx_ = ctx;
      cancel_ = cancel;
    }
    task_ = StartNamedTask("event-pusher", [this, ctx = ctx, queue] { Run(ctx, *queue); });
    return Ok();
  }

  Result<void> OnStop(const Context&) override {
    StopTask();
    return Ok();
  }

 private:
  void StopTask() {
    CancelFunc cancel;
    {
      std::lock_guard lock(mu_);
      cancel = cancel_;
    }
    if (cancel) cancel();
    if (task_.joinable()) task_.Join();
  }

  void Run(const Context& ctx, Channel<std::shared_ptr<model::Log>>& queue) {
    for (;;) {
      std::optional<std::shared_ptr<model::Log>> line;
      const int fired = Select({DoneCase(ctx), RecvCase(queue, line)});
      if (fired == 0 || !line) break;
      Push(**line);
      line.reset();  // the event is pushed (or counted failed): its line is finished
      if (ctx.IsDone()) break;  // what still waits is dropped
    }
    // What is still queued is dropped at the stop, and read again by its input.
    while (auto left = queue.TryReceive()) {
      if (*left && (*left)->Ack) (*left)->Ack->Abandon();
    }
  }

  void Push(const model::Log& log) {
    auto o = std::make_shared<model::Observation>();
    o->Timestamp = log.Timestamp;
    std::map<std::string, std::string> tags;
    std::string id;
    if (const auto* w = log.Object.AsObjectOf<WatchObject>()) {
      const auto& ev = w->event();
      id = ev.Object.Metadata.UID;
      const auto& inv = ev.Object.InvolvedObject;
      tags["controllerKind"] = inv.Kind;
      tags["namespace_name"] = inv.Namespace;
      if (inv.Kind == "Pod") {
        tags["pod_name"] = inv.Name;
        tags["pod_id"] = inv.UID;
      }
      tags["logicalSource"] =
          model::MapToSourceTags("K8sEvent", &tags).ToHierarchyString("K8s", "");
      auto flat = codec::FlattenToStringMap(ev);
      if (!flat) {
        recent_err_.Add(1);
        logger().Error("Failed to flatten helpers.WatchedEvent, err: %v (object was %#v)",
                       flat.error(), ev);
        return;
      }
      o->Object = Value(std::move(*flat));
    } else {
      id = UUID();
      auto json = codec::ToJson(log.Object);
      if (!json) {
        recent_err_.Add(1);
        logger().Error("Failed to convert event object of type %s to JSON, err: %v",
                       log.ObjectType, json.error());
        return;
      }
      o->StringValue = std::move(*json);
    }
    o->Tags["EventType"] = log.ObjectType;
    o->Tags["EventID"] = id;
    // Each batch has attributes of its own, so a later event's tags never reach a queued batch.
    auto attrs = std::make_shared<model::ObservationAttributes>(attrs_);
    attrs->CustomTags = std::move(tags);
    auto group = std::make_shared<model::ObservationGroup>();
    group->Observations.push_back(std::move(o));
    group->Attributes = std::move(attrs);
    model::Observations batch;
    batch.Groups.push_back(std::move(group));
    model::AddCompletion(batch.PushOptions.Acks, log.Ack);
    if (logger().TraceOn()) {
      logger().Trace("Pushing event of type %s, content: %v", log.ObjectType, log.Object);
    }
    if (auto r = pusher_->BatchPush(batch); !r) {
      recent_err_.Add(1);
      logger().Error("Failed to push event, err: %v", r.error());
      return;
    }
    total_.Add(1);
    recent_.Add(1);
  }

  const std::shared_ptr<model::Pusher> pusher_;
  const model::ObservationAttributes attrs_;
  internal::OwnCounter total_, recent_, recent_err_;

  std::mutex mu_;
  std::shared_ptr<Channel<std::shared_ptr<model::Log>>> queue_;
  Context ctx_ = Background();
  CancelFunc cancel_;
  Task task_;
};

}  // namespace

Result<std::shared_ptr<ptypes::LogProcessor>> NewEventPusher(
    RuntimePtr rt, std::string_view name, std::shared_ptr<model::Pusher> pusher,
    std::shared_ptr<const model::ObservationAttributes> attributes) {
  if (!pusher) return Errorf("event pusher %s has no pusher", name);
  return frame::Make<EventPusher>(std::move(rt), name, std::move(pusher), std::move(attributes));
}

}  // namespace fq::workflow::forwarders
