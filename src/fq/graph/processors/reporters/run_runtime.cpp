/*
 * Settles, once at construction, what a reporter reads of its run: gaps in the run's services are
 * filled from the node, then from defaults, and the getters afterwards only hand out the stored
 * results.
 */
#include "fq/graph/processors/reporters/run_runtime.h"

#include "fq/model/noop.h"

namespace fq::graph::processors::reporters {

RunReporterRuntime::RunReporterRuntime(const item::GraphServices& services,
                                       std::shared_ptr<const MetricServicesView> view)
    : services_(services),
      settings_(services.run.settings ? services.run.settings
                                      : std::make_shared<const model::RunSettings>()) {
  // The clients are copied out one by one, so a view that carries only some of them still leaves
  // the others to the fallbacks below.
  if (view) {
    fq_client_ = view->fq_client;
    attribute_provider_ = view->attribute_provider;
    aggregator_client_ = view->aggregator_client;
  }
  if (!fq_client_) fq_client_ = std::make_shared<model::NoOpAdminClient>();
  if (!attribute_provider_) attribute_provider_ = std::make_shared<model::NoOpAttributeProvider>();
  // GetClock dereferences this pointer unchecked, so it must be set before construction ends.
  if (!services_.run.clock) services_.run.clock = &SystemClock();
}

std::shared_ptr<RunReporterRuntime> RunReporterRuntime::From(const FlowServices& rt) {
  std::shared_ptr<const MetricServicesView> view = rt.metric_services;
  item::GraphServices services = rt.services;
  // The run's own service wins and the node's only fills a null. This works on a local copy,
  // leaving the caller's FlowServices unchanged, and must precede construction, which copies the
  // services.
  if (!services.item_factory) services.item_factory = rt.node.item_factory;
  if (!services.run.logger) services.run.logger = rt.node.logger;
  if (!services.run.health_manager) services.run.health_manager = rt.node.health_manager;
  return std::make_shared<RunReporterRuntime>(services, std::move(view));
}

std::shared_ptr<rpc::v2::Aggregator> RunReporterRuntime::AggregatorClientV2() const {
  // Unlike the other two clients, this one may stay null after construction; the base class then
  // answers at each call.
  if (aggregator_client_) return aggregator_client_;
  return ReporterRuntime::AggregatorClientV2();
}

std::string RunReporterRuntime::GetTag() const { return settings_->Tag; }

model::AgentMode RunReporterRuntime::GetAgentMode() const {
  return settings_->EffectiveAgentMode();
}

bool RunReporterRuntime::GetRunningConfigTest() const { return settings_->RunningConfigTest; }

}  // namespace fq::graph::processors::reporters
