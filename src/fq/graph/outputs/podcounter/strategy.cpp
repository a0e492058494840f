#include "fq/graph/outputs/podcounter/strategy.h"

#include <utility>
#include <vector>

#include "fq/runtime/host.h"

namespace fq::graph::outputs::podcounter {

DefaultPodCounterStrategy::DefaultPodCounterStrategy(PodCountView view) : view_(std::move(view)) {
  if (view_.clock == nullptr) view_.clock = &SystemClock();
  base_fq_map_.Set("tag", Value(view_.tag));
  base_fq_map_.Set("config_id", Value(view_.config_id));
  base_fq_map_.Set("host", Value(view_.hostname ? view_.hostname() : runtime::Hostname()));
}

Result<void> DefaultPodCounterStrategy::Report(
    const ingest::discovery::kubernetes::PodCountStats& stats) {
  item::Items owned;
  std::vector<item::Item*> batch;
  const auto now = view_.clock->Now();
  for (const auto& [ns, controllers] : stats) {
    for (const auto& [controller, pods] : controllers) {
      ValueMap fq = base_fq_map_;
      fq.Set("k8s_namespace", Value(ns));
      fq.Set("k8s_controller_logical_name", Value(controller.LogicalName));
      fq.Set("k8s_controller_kind", Value(controller.Kind));
      fq.Set("src_type", Value("K8s"));
      auto it = view_.item_factory->CreateMetricItemWithTime(
          Value(std::move(fq)), ingest::discovery::kubernetes::kPodCountMetric, "count", TextMap{},
          static_cast<double>(pods.size()), now);
      batch.push_back(it.get());
      owned.push_back(std::move(it));
    }
  }
  return view_.fq_pusher->BatchPush(batch, model::PushOptions{});
}

std::shared_ptr<DefaultPodCounterStrategy> New(PodCountView view) {
  return std::make_shared<DefaultPodCounterStrategy>(std::move(view));
}

}  // namespace fq::graph::outputs::podcounter
