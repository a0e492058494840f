// The processor of "observer" nodes: publishes a copy of every item that passes on the event
// bus ("node-observer-observed") and passes the item on unchanged.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "fq/graph/processors/frame/frame.h"
#include "fq/model/event.h"

namespace fq::graph::processors {

struct ObserverRuntime : frame::ProcessorView {
  std::shared_ptr<model::EventManager> event_manager;
  const std::shared_ptr<model::EventManager>& GetEventManager() const { return event_manager; }

  static ObserverRuntime From(const FlowServices& services);
};

// The payload of "node-observer-observed".
struct ObservationPayload {
  std::string ObserverName;  // the node's name as configured
  std::string DataType;
  int64_t Timestamp = 0;  // Unix milliseconds
  // A copy of the observed item: what a subscriber does with it reaches no one else.
  std::shared_ptr<item::Item> Item;
  std::string Path;
};

class Observer final : public frame::StreamProcessor {
 public:
  Observer(frame::Frame f, std::string config_node_name, std::string path,
           std::shared_ptr<model::EventManager> event_mgr);
  ProcessResult Process(const Context& ctx, item::Item& item) override;

 protected:
  // Waits for the Process calls under way, so they count before the counters stop.
  void BeforeStop(const Context& ctx) override;

 private:
  const std::string config_node_name_;
  const std::string path_;
  const std::shared_ptr<model::EventManager> event_mgr_;
  // The bus delivers nothing (no event manager was given): no observation need be made.
  const bool delivers_nothing_;
  // The calls under way in the low bits and the Stops waiting for them in units of kStopWaits:
  // while no Stop waits a call is counted without a lock; while one waits, a call ends under
  // the lock and wakes it, touching nothing of the observer after.
  static constexpr int64_t kStopWaits = int64_t{1} << 40;
  std::mutex wg_mu_;
  std::condition_variable wg_cv_;
  std::atomic<int64_t> in_flight_{0};
};

// Fails only when the view lacks its logger or item factory.
Result<std::shared_ptr<Observer>> NewObserver(const ObserverRuntime& runtime,
                                              std::string_view node_name,
                                              std::string_view observation_path);

}  // namespace fq::graph::processors
