// The pod listener of a run, either generation's: inside a cluster the listener of this node's
// pods, which the enrichment of pod sources and the pod counter follow; the no-op one elsewhere.
//
//   auto pods = NewRunPodListener(in_cluster, {}, events, logger, vars, clock);
//   stoppers.Add(StopperOf(pods, "PodListener-fq-agent"));
#pragma once

#include <memory>

#include "fq/base/clock.h"
#include "fq/model/pods.h"
#include "fq/platform/kubernetes/config.h"
#include "fq/runtime/env.h"

namespace fq::runtime {
class Logger;
}
namespace fq::model {
class EventManager;
}

namespace fq::agent {

// The run's pod listener ("PodListener-fq-agent"): inside a cluster the listener of this node's
// pods over the in-cluster client `where` makes on its first start (it watches only while a
// subscriber needs it); the no-op listener elsewhere. `vars` and `clock` must outlive it.
std::shared_ptr<model::PodListener> NewRunPodListener(bool in_cluster,
                                                      platform::kubernetes::InClusterOptions where,
                                                      std::shared_ptr<model::EventManager> events,
                                                      std::shared_ptr<runtime::Logger> logger,
                                                      const runtime::Vars& vars, Clock& clock);

}  // namespace fq::agent
