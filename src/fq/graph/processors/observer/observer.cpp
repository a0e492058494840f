/*
 * Copies each passing item into an observation, emits it on the event bus and lets the item go on
 * whatever the bus answers. Process counts itself in and out through one atomic, which BeforeStop
 * also marks, so that stopping waits for calls under way and calls stay lock-free the rest of the
 * time.
 */
#include "fq/graph/processors/observer/observer.h"

#include <chrono>

#include "fq/base/format.h"

namespace fq::graph::processors {

Result<std::shared_ptr<Observer>> NewObserver(const ObserverRuntime& runtime,
                                              std::string_view node_name,
                                              std::string_view observation_path) {
  static const frame::FrameDef kDef{
      .suffix = "-observer",
      .component = "observer",
      .health = {.ratio = true, .processed = true, .last_error = false, .counts_by_word = true}};
  auto f = frame::NewFrame(runtime, node_name, kDef);
  if (!f) return std::unexpected(f.error());
  auto events = runtime.GetEventManager();
  // Must come before the constructor, which tests the manager's type once to decide whether
  // observations are made.
  if (!events) events = std::make_shared<model::NoOpEventMgr>();
  return std::make_shared<Observer>(std::move(*f), std::string(node_name),
                                    std::string(observation_path), std::move(events));
}

Observer::Observer(frame::Frame f, std::string config_node_name, std::string path,
                   std::shared_ptr<model::EventManager> event_mgr)
    : StreamProcessor(std::move(f)),
      config_node_name_(std::move(config_node_name)),
      path_(std::move(path)),
      event_mgr_(std::move(event_mgr)),
      delivers_nothing_(dynamic_cast<const model::NoOpEventMgr*>(event_mgr_.get()) != nullptr) {}

ProcessResult Observer::Process(const Context&, item::Item& item) {
  in_flight_.fetch_add(1);
  // Counts the call out on every return path. A failed exchange reloads n, so a Stop arriving
  // meanwhile sends the call to the locked branch. With three calls and one Stop the counter is
  // kStopWaits + 3; the third call to end leaves remainder 0 and notifies. Holding the lock across
  // both steps keeps the waiter from returning before the notify is done.
  struct Done {
    Observer* o;
    ~Done() {
      int64_t n = o->in_flight_.load();
      while (n < kStopWaits) {
        if (o->in_flight_.compare_exchange_weak(n, n - 1)) return;
      }
      std::lock_guard lock(o->wg_mu_);
      if ((o->in_flight_.fetch_sub(1) - 1) % kStopWaits == 0) o->wg_cv_.notify_all();
    }
  } done{this};

  if (delivers_nothing_) {
    // The no-op bus answers every emission as delivered; the item copy would go nowhere.
    Hit();
    return frame::Pass();
  }

  ObservationPayload payload;
  payload.ObserverName = config_node_name_;
  payload.DataType = item.DataType().Name;
  const ValueMap* data = item.GetData();
  const Value* ts = data ? data->Find(item::key::kTimestamp) : nullptr;
  if (auto ms = ts ? ts->WidenSigned() : std::nullopt) {
    payload.Timestamp = *ms;
  } else {
    // Without a stored integer timestamp the observation takes the time it was made.
    payload.Timestamp =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock().Now().time_since_epoch())
            .count();
  }
  // The item itself travels on after this call, so subscribers get a deep copy.
  payload.Item = std::shared_ptr<item::Item>(item.DeepCopy());
  payload.Path = path_;

  model::EventData event;
  event.Type = std::string(model::kNodeObserverObservedEvent);
  event.Payload = std::move(payload);
  event.SyncMode = true;
  event.Ordered = false;
  // A refused emission costs a miss in the counters, not the item.
  if (event_mgr_->Emit(event)) {
    Hit();
  } else {
    Miss();
  }
  return frame::Pass();
}

void Observer::BeforeStop(const Context&) {
  std::unique_lock lock(wg_mu_);
  in_flight_.fetch_add(kStopWaits);
  // The remainder ignores other Stops, each of which adds a whole kStopWaits; waiting releases the
  // mutex, which ending calls need.
  wg_cv_.wait(lock, [this] { return in_flight_.load() % kStopWaits == 0; });
  in_flight_.fetch_sub(kStopWaits);
}

}  // namespace fq::graph::processors
