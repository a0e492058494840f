/*
 * Finds a Kubernetes pod by its UID and reads one attribute of it. GetValue asks State::GetPod,
 * which looks in the map of known pods and otherwise polls the listener through FromListener.
 * Start and Stop act when `running` really changes; Stop also cancels the context the polling
 * sleeps on and empties the map. `mu` guards the pods and `stop_mu` the context with its cancel
 * function.
 */
#include <map>
#include <mutex>
#include <shared_mutex>

#include "fq/base/duration.h"
#include "fq/base/format.h"
#include "fq/graph/processors/enrichment/enrichment.h"
#include "fq/model/k8s_event.h"

namespace fq::graph::processors::enrichment {
namespace {

constexpr std::string_view kLabelPrefix = "k8s_labels.";

}  // namespace

struct DefaultPoder::State {
  std::shared_ptr<model::PodListener> listener;
  std::shared_ptr<runtime::Logger> logger;
  Clock* clock;
  bool discover_controllers;
  std::string name;

  mutable std::shared_mutex mu;
  std::map<std::string, model::Pod, std::less<>> pods;
  std::atomic<bool> running{false};

  std::mutex stop_mu;
  Context stop_ctx;
  CancelFunc cancel;

  Context StopContext() {
    std::lock_guard lock(stop_mu);
    return stop_ctx;
  }

  Result<model::Pod> FromListener(std::string_view pod_id) {
    const auto deadline = clock->MonotonicNow() + kPodListingTimeout;
    // Copied once for the whole search. A Start that puts in a new context meanwhile does not
    // revive a search whose context was cancelled.
    const Context stop = StopContext();
    int64_t attempts = 0;
    TextList seen;
    // The first listing is made at once, the next after a pause of one second. With listings that
    // take no time that is 0, 1, 2, 3 and 4 seconds, so five attempts before the deadline of five.
    while (clock->MonotonicNow() < deadline) {
      ++attempts;
      for (auto& pod : listener->GetPodList()) {
        if (pod.UID == pod_id) return pod;
        seen.push_back(pod.UID);
      }
      if (auto slept = clock->Sleep(stop, kPodListingPause); !slept) {
        return Errorf("%s stopped while listing for podID %s", name, pod_id);
      }
    }
    logger->Trace(
        "No pod found with podID %s after listing for %d times in %s duration and all pods "
        "found so far are %v., ",
        pod_id, attempts, FormatDuration(kPodListingTimeout), seen);
    return Errorf("no pod found with podID %s after listing for %d duration and trying %d times",
                  pod_id, static_cast<int64_t>(kPodListingTimeout.count()), attempts);
  }

  Result<model::Pod> GetPod(std::string_view pod_id) {
    {
      std::shared_lock lock(mu);
      if (auto it = pods.find(pod_id); it != pods.end()) return it->second;
    }
    auto pod = FromListener(pod_id);  // without the lock: listing may take seconds
    if (!pod) return pod;
    // No lock was held during the search, so two callers may have found the same pod; the later
    // result replaces the earlier. A failed search is not stored, and the next look-up polls
    // again.
    std::unique_lock lock(mu);
    pods.insert_or_assign(std::string(pod_id), *pod);
    return pod;
  }
};

DefaultPoder::DefaultPoder(std::shared_ptr<model::PodListener> listener,
                           std::shared_ptr<runtime::Logger> logger, Clock& clock,
                           bool should_discover_controllers, std::string name)
    : state_(std::make_shared<State>()) {
  state_->listener = std::move(listener);
  state_->logger = std::move(logger);
  state_->clock = &clock;
  state_->discover_controllers = should_discover_controllers;
  state_->name = std::move(name);
  // Made here and not first in Start, so a look-up before Start already has a context to sleep on.
  std::tie(state_->stop_ctx, state_->cancel) = WithCancel(Background(clock));
}

DefaultPoder::~DefaultPoder() {
  std::lock_guard lock(state_->stop_mu);
  if (state_->cancel) state_->cancel();
}

std::string DefaultPoder::Name() const { return state_->name; }

fq::Health DefaultPoder::Health() { return LifecycleHealth("poder", state_->running.load()); }

Result<std::string> DefaultPoder::GetValue(std::string_view pod_id, std::string_view attribute) {
  auto pod = state_->GetPod(pod_id);
  if (!pod) return Errorf("failed to get pod details for podID: %s, err: %v", pod_id, pod.error());
  if (attribute.starts_with(kLabelPrefix)) {
    // "k8s_labels.app" reads the label "app". A label the pod lacks gives an empty string, not an
    // error.
    auto it = pod->Labels.find(std::string(attribute.substr(kLabelPrefix.size())));
    return it == pod->Labels.end() ? std::string() : it->second;
  }
  // Points into the local copy of the pod. Of several owners the first is used; with none, the
  // owner attributes come back empty.
  const model::OwnerReference* owner =
      pod->OwnerReferences.empty() ? nullptr : &pod->OwnerReferences.front();
  // Called just for the two attributes that need it, so the others do not fetch the controller
  // map.
  auto root = [&]() -> std::optional<model::K8sController> {
    auto controllers = state_->listener->GetRootControllerMap();
    auto it = controllers.find(std::string(pod_id));
    if (it == controllers.end()) return std::nullopt;
    return it->second;
  };
  if (attribute == "k8s_pod_name") return pod->Name;
  if (attribute == "k8s_namespace") return pod->Namespace;
  if (attribute == "k8s_node_name") return pod->NodeName;
  // This is the direct owner, while the kind and the logical name prefer the root controller. For
  // a pod owned by a ReplicaSet whose root is the Deployment "web", the name is the ReplicaSet's,
  // the kind is "Deployment" and the logical name "web".
  if (attribute == "k8s_controller_name") return owner ? owner->Name : std::string();
  if (attribute == "k8s_controller_kind") {
    if (auto r = root()) return r->Kind;
    return owner ? owner->Kind : std::string();
  }
  if (attribute == "k8s_controller_logical_name") {
    if (auto r = root()) return r->Name;
    return owner ? model::TrimAfterLastDash(owner->Name) : std::string();
  }
  return Errorf("invalid podAttributeName: %s", attribute);
}

Result<void> DefaultPoder::Start(const Context&) {
  bool expected = false;
  if (!state_->running.compare_exchange_strong(expected, true)) return {};
  {
    std::lock_guard lock(state_->stop_mu);
    // A cancelled context stays done, so a start after a stop needs a new one; otherwise each
    // search would end at its first pause.
    if (state_->stop_ctx.IsDone()) {
      std::tie(state_->stop_ctx, state_->cancel) = WithCancel(Background(*state_->clock));
    }
  }
  if (auto r = state_->listener->SubscribeToPodListener(state_->name, state_->discover_controllers,
                                                        false);
      !r) {
    return Errorf("failed to subscribe k8s pod listener, err: %v", r.error());
  }
  state_->logger->Debug("%s started", state_->name);
  return {};
}

Result<void> DefaultPoder::Stop(const Context&) {
  bool expected = true;
  // Of several callers one wins the exchange and cleans up; a Stop without a Start returns at
  // once.
  if (!state_->running.compare_exchange_strong(expected, false)) return {};
  {
    std::lock_guard lock(state_->stop_mu);
    state_->cancel();  // ends listings that wait
  }
  std::unique_lock lock(state_->mu);
  state_->pods.clear();
  if (auto r = state_->listener->UnsubscribeFromPodListener(state_->name); !r) {
    return Errorf("%s failed to unsubscribe k8s pod listener: %s, err: %v", state_->name,
                  state_->listener->Name(), r.error());
  }
  state_->logger->Debug("%s stopped", state_->name);
  return {};
}

}  // namespace fq::graph::processors::enrichment
