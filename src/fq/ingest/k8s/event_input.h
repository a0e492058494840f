// The Kubernetes event input (source type "K8sEvent"): the agent that holds the leader lease
// watches the events of every namespace and hands each event that happened after the start of
// the current watch to the source's pipelines as a message with a watched event as its object
// (ObjectType "k8s_event"). Every agent of a cluster may run it; leadership, checked every
// second, decides which one records.
//
//   auto tailer = NewEventTailer(EventInputRuntimeFrom(run), ingester, source);
//   (void)tailer->Start(ctx);   // idle, with a warning, when no leader engine runs
//
// The API client wrapper restarts the watch whenever its stream ends, at most every 2 seconds.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "fq/base/channel.h"
#include "fq/base/clock.h"
#include "fq/base/context.h"
#include "fq/base/task.h"
#include "fq/ingest/runtime.h"
#include "fq/ingest/tailer.h"
#include "fq/model/health.h"
#include "fq/model/ingest.h"
#include "fq/model/k8s_event.h"
#include "fq/model/records.h"
#include "fq/platform/kubernetes/client.h"
#include "fq/platform/kubernetes/leader.h"

namespace fq::ingest::k8s {

namespace kube = platform::kubernetes;

inline constexpr size_t kEventQueueCapacity = 1000;
inline constexpr Duration kWatchRestartPacing = std::chrono::seconds(2);
inline constexpr Duration kLeadershipCheckInterval = std::chrono::seconds(1);

// What the event input asks of the cluster.
class APIClient {
 public:
  virtual ~APIClient() = default;
  virtual Result<model::Event> CreateEvent(const Context& ctx, std::string_view ns,
                                           std::string_view name, std::string_view message,
                                           std::string_view type) = 0;
  virtual Result<std::vector<model::Pod>> GetPods(const kube::ListOptions& options) = 0;
  // Every event of every namespace, its type the event's own ("Normal", "Warning"); nothing
  // without asking when `limit` is not positive.
  virtual Result<std::vector<model::WatchedEvent>> ListEvents(const Context& ctx,
                                                              int64_t limit) = 0;
  // Watches the events of every namespace until ctx ends, watching again whenever a stream
  // ends, and sends those that happened after the start of their watch on `events` (waiting
  // while it is full); then signals `done` when given.
  virtual void WatchEvents(const Context& ctx, Channel<model::WatchedEvent>& events,
                           Channel<bool>* done) = 0;
};

struct APIClientOptions {
  std::shared_ptr<runtime::Logger> logger;
  Clock* clock = &SystemClock();  // the watch start times and the restart pacing
  // Where the in-cluster configuration is read; the pod's own when empty.
  kube::InClusterOptions in_cluster;
};
using APIClientOption = std::function<void(APIClientOptions&)>;
APIClientOption WithLogger(std::shared_ptr<runtime::Logger> logger);
APIClientOption WithClock(Clock& clock);
APIClientOption WithInCluster(kube::InClusterOptions options);

// "unable to get k8s api in cluster client config, err: %v" outside a cluster, "unable to get
// k8s api client %v" when no client can be made from the configuration.
Result<std::shared_ptr<APIClient>> NewWatchAPIClient(const std::vector<APIClientOption>& options);
// A new client each call: nothing keeps a shared one.
Result<std::shared_ptr<APIClient>> GetWatchAPIClient(const std::vector<APIClientOption>& options);

// The event input's view of the run.
class EventInputRuntime {
 public:
  virtual ~EventInputRuntime() = default;
  virtual std::shared_ptr<model::HealthManager> GetHealthManager() const = 0;
  // Absent when leader election is off or failed to start.
  virtual std::shared_ptr<kube::Leadership> GetLeaderEngine() const = 0;
  virtual runtime::Logger& Logger() const = 0;
  virtual Clock& GetClock() const = 0;
};
std::shared_ptr<const EventInputRuntime> EventInputRuntimeFrom(
    std::shared_ptr<const ingest::FactoryView> runtime);

// Makes the API client at each Start.
using APIClientMaker = std::function<Result<std::shared_ptr<APIClient>>(runtime::Logger&)>;
// GetWatchAPIClient with the tailer's logger and the pod's in-cluster configuration.
APIClientMaker DefaultAPIClientMaker();

class EventTailer final : public Tailer,
                          public model::Reporter,
                          public std::enable_shared_from_this<EventTailer> {
 public:
  EventTailer(std::shared_ptr<const EventInputRuntime> runtime,
              std::shared_ptr<model::Ingester> ingester, const model::SourceDef& source,
              APIClientMaker new_client);
  ~EventTailer() override;

  // "<source name>-tailer"
  std::string Name() const override;
  Result<void> Start(const Context& ctx) override;
  Result<void> Stop(const Context& deadline) override;
  // "running" is whether a leader engine was there at Start.
  fq::Health Health() override;

 private:
  void Lead(const Context& ctx, std::shared_ptr<APIClient> client,
            std::shared_ptr<kube::Leadership> engine);
  void Forward(const Context& ctx);

  std::shared_ptr<const EventInputRuntime> runtime_;
  std::shared_ptr<model::Ingester> ingester_;
  model::SourceDef def_;
  APIClientMaker new_client_;
  runtime::Logger& logger_;
  std::shared_ptr<model::HealthManager> health_;
  const std::string src_name_;
  const std::string group_name_;
  std::shared_ptr<Channel<model::WatchedEvent>> events_;
  std::atomic<bool> running_ = false;
  std::atomic<bool> enabled_ = false;
  std::mutex mu_;  // Start and Stop
  CancelFunc cancel_;
  Task lead_task_;
  Task forward_task_;
};

std::shared_ptr<EventTailer> NewEventTailer(std::shared_ptr<const EventInputRuntime> runtime,
                                            std::shared_ptr<model::Ingester> ingester,
                                            const model::SourceDef& source,
                                            APIClientMaker new_client = DefaultAPIClientMaker());

}  // namespace fq::ingest::k8s
