// The graph generation's pod-count strategy: at every report of the pod counter, one
// "pod_count.value" metric item per namespace and root controller (the number of its pods),
// all pushed in one call through the run's backend pusher, which forwards internal metrics.
//
//   auto strategy = podcounter::New({.fq_pusher = pusher, .config_id = id, .tag = tag,
//                                    .item_factory = factory});
//   auto counter = ingest::discovery::kubernetes::NewPodCounter({..., .strategy = strategy});
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "fq/base/clock.h"
#include "fq/base/value.h"
#include "fq/graph/types.h"
#include "fq/ingest/discovery/kubernetes/pod_counter.h"
#include "fq/item/factory.h"

namespace fq::graph::outputs::podcounter {

// What the strategy takes of the run.
struct PodCountView {
  std::shared_ptr<StoppableItemPusher> fq_pusher;
  std::string config_id;
  std::string tag;
  std::shared_ptr<item::Factory> item_factory;
  Clock* clock = &SystemClock();
  // The host name of every item; runtime::Hostname when empty.
  std::function<std::string()> hostname;
};

class DefaultPodCounterStrategy final : public ingest::discovery::kubernetes::PodCounterStrategy {
 public:
  explicit DefaultPodCounterStrategy(PodCountView view);
  // An empty table still pushes (an empty batch); the pusher's error is returned.
  Result<void> Report(const ingest::discovery::kubernetes::PodCountStats& stats) override;

  // "tag", "config_id" and "host": what every item's source map starts from.
  const ValueMap& BaseFqMap() const { return base_fq_map_; }

 private:
  PodCountView view_;
  ValueMap base_fq_map_;
};

std::shared_ptr<DefaultPodCounterStrategy> New(PodCountView view);

}  // namespace fq::graph::outputs::podcounter
