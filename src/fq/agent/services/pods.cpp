/*
 * Chooses the run's pod listener once, from `in_cluster`, and fills in the options of the real
 * one, so callers hold the same interface in both cases.
 */
#include "fq/agent/services/pods.h"

#include "fq/ingest/discovery/kubernetes/pod_listener.h"
#include "fq/model/noop.h"
#include "fq/platform/kubernetes/client.h"

namespace fq::agent {

std::shared_ptr<model::PodListener> NewRunPodListener(bool in_cluster,
                                                      platform::kubernetes::InClusterOptions where,
                                                      std::shared_ptr<model::EventManager> events,
                                                      std::shared_ptr<runtime::Logger> logger,
                                                      const runtime::Vars& vars, Clock& clock) {
  // Outside a cluster no other argument is used, so no client factory is set up.
  if (!in_cluster) return std::make_shared<model::NoOpPodListener>();
  namespace kube = ingest::discovery::kubernetes;
  kube::PodListenerOptions o;
  o.name = kube::PodListenerName();
  o.events = std::move(events);
  o.logger = std::move(logger);
  o.vars = &vars;
  o.clock = &clock;
  // `where` is captured by value because the factory can run after this function has returned.
  // Each call makes a new client, and a failure goes back to the caller as its error.
  o.new_client = [where]() -> Result<std::shared_ptr<const platform::kubernetes::Client>> {
    auto made = platform::kubernetes::NewInClusterClient(where);
    if (!made) return std::unexpected(made.error());
    return std::shared_ptr<const platform::kubernetes::Client>(std::move(*made));
  };
  return kube::NewPodListener(std::move(o));
}

}  // namespace fq::agent
