// The run's one watch of the pods of this node, shared by every component that needs them: the
// first subscriber starts the watch, the last one to leave stops it. While it runs the listener
// keeps a table of the node's pods by UID, announces every pod change on the event bus
// ("add-pod", "update-pod", "delete-pod", synchronously, in the watch's task) and, when a
// subscriber asks for it, watches the cluster's workload controllers to name each pod's root
// controller (the Deployment above a ReplicaSet, the CronJob above a Job, else the direct
// owner).
//
//   auto listener = NewPodListener({.name = Sprintf("PodListener-%s", "fq-agent"),
//                                   .events = run.event_manager, .logger = run.logger});
//   (void)listener->SubscribeToPodListener("K8s-strategy-incl:-excl:", true, false);
//   auto pods = listener->GetPodMapIfListed();   // nothing until the first subscription
//
// Event receivers run inside the listener's lock: a call back into the listener from one of
// them returns an error (or nothing) instead of deadlocking.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fq/base/clock.h"
#include "fq/model/event.h"
#include "fq/model/pods.h"
#include "fq/platform/kubernetes/client.h"
#include "fq/platform/kubernetes/informer.h"
#include "fq/runtime/env.h"
#include "fq/runtime/logger.h"

namespace fq::ingest::discovery::kubernetes {

namespace k8s = platform::kubernetes;

// The name the assemblies give the run's listener: "PodListener-fq-agent".
std::string PodListenerName(std::string_view agent = "fq-agent");

using ClientMaker = std::function<Result<std::shared_ptr<const k8s::Client>>()>;
// The pod informer: every pod of the cluster, or those of `node` only.
using PodInformerMaker = std::function<std::unique_ptr<k8s::RestrictedInformer<k8s::Pod>>(
    std::shared_ptr<const k8s::Client> client, bool cluster_wide, const std::string& node)>;
// The six controller informers, in the order DaemonSet, Deployment, StatefulSet, ReplicaSet,
// CronJob, Job.
using ControllerInformersMaker =
    std::function<std::vector<std::unique_ptr<k8s::RestrictedInformer<k8s::Workload>>>(
        std::shared_ptr<const k8s::Client> client)>;

struct PodListenerOptions {
  std::string name;
  std::shared_ptr<model::EventManager> events;
  std::shared_ptr<runtime::Logger> logger;
  // FQ_K8S_NODE_NAME names the node; the process table when absent.
  const runtime::Vars* vars = nullptr;
  // The host name, the node's name when FQ_K8S_NODE_NAME is empty; runtime::Hostname when absent.
  std::function<std::string()> hostname;
  // Resyncs and retry pauses of the informers and the stop waits run on it.
  Clock* clock = &SystemClock();
  // Made on the first start and kept; the in-cluster client when absent.
  ClientMaker new_client;
  PodInformerMaker new_pod_informer;
  ControllerInformersMaker new_controller_informers;
  // How long the first reading of the root controllers after a controller watch starts waits
  // (real time) for every controller kind's first list, so that a pod is not named after its
  // ReplicaSet or Job only because the Deployment or CronJob list came later. A kind whose list
  // keeps failing costs this wait once per watch, not at every reading.
  Duration controller_list_wait = std::chrono::seconds(5);
};

// The payload of "update-pod": the pod before and after, as the records the listener keeps
// (the table and the events share one record of each pod state; none is ever changed).
struct PodUpdate {
  std::shared_ptr<const model::Pod> old_pod;
  std::shared_ptr<const model::Pod> new_pod;

  // 0: the old record, 1: the new one.
  const model::Pod& operator[](size_t i) const { return i == 0 ? *old_pod : *new_pod; }
  static constexpr size_t size() { return 2; }
};

class PodListener final : public model::PodListener {
 public:
  explicit PodListener(PodListenerOptions options);
  ~PodListener() override;

  std::vector<model::Pod> GetPodList() override;
  std::map<std::string, model::Pod> GetPodMap() override;
  std::optional<std::map<std::string, model::Pod>> GetPodMapIfListed() override;
  // The first call after a controller watch starts waits for the controller lists (at most
  // `controller_list_wait`).
  std::map<std::string, model::K8sController> GetRootControllerMap() override;
  std::string Name() const override { return name_; }
  // Stops both watches and releases the tables when someone is subscribed; waits for the
  // watches until `deadline`. Subscribers stay recorded.
  Result<void> Stop(const Context& deadline) override;
  Result<void> SubscribeToPodListener(std::string_view subscriber, bool with_controllers,
                                      bool cluster_wide) override;
  Result<void> UnsubscribeFromPodListener(std::string_view subscriber) override;

  // The node whose pods the table holds.
  std::string NodeName() const;

  struct State;
  struct Watch;

 private:
  // NodeName as a function that holds no reference to the listener: a watch that does not
  // confirm its stop in time is left to end on its own, and its handlers may run after the
  // listener is gone.
  std::function<std::string()> NodeNameSource() const;
  bool CalledFromHandler() const;
  Result<void> StartPodWatch(bool cluster_wide);
  void StartControllerWatch();
  void StopWatches(const Context& deadline);
  // Waits for one watch's confirmation; false when the deadline came first.
  bool AwaitStop(Watch& watch, const Context& deadline, std::string_view what);
  void ListPods();

  const std::string name_;
  PodListenerOptions options_;
  std::shared_ptr<State> state_;
  // Serialises the contract's operations; the tables have a lock of their own, the one the
  // watch handlers take, so that a stop never waits on a handler.
  std::mutex ops_mu_;
  std::map<std::string, bool, std::less<>> subscribers_;
  std::shared_ptr<const k8s::Client> client_;
  bool watch_cluster_ = false;
  std::unique_ptr<Watch> pod_watch_;
  std::unique_ptr<Watch> controller_watch_;
  bool controller_started_ = false;
};

std::shared_ptr<PodListener> NewPodListener(PodListenerOptions options);

// The makers the listener uses unless told otherwise.
PodInformerMaker DefaultPodInformerMaker(runtime::Logger& logger, Clock& clock);
ControllerInformersMaker DefaultControllerInformersMaker(Clock& clock);

}  // namespace fq::ingest::discovery::kubernetes
