// The reporter runtime a graph node type builds from the run: logger, event and health
// managers, clock, item factory and the run's settings (tag, agent mode, configuration test).
//
// The backend API client and the attribute provider, which the histograms read only for their
// history preload and their Prometheus labels, come from the run's MetricServicesView
// (FlowServices::metric_services) when the assembly provides one, else the do-nothing forms
// stand in.
#pragma once

#include <memory>

#include "fq/graph/processors/reporters/metric_reporter.h"
#include "fq/graph/flow_services.h"
#include "fq/item/runtime_view.h"
#include "fq/model/contracts.h"

namespace fq::graph::processors::reporters {

// What the metric-producing node types take from the run beyond its services.
struct MetricServicesView {
  std::shared_ptr<model::AdminClient> fq_client;
  std::shared_ptr<model::AttributeProvider> attribute_provider;
  // A processor agent's link to its aggregator; the no-op client when null.
  std::shared_ptr<rpc::v2::Aggregator> aggregator_client{};
};

class RunReporterRuntime final : public ReporterRuntime {
 public:
  // `view` may be null.
  RunReporterRuntime(const item::GraphServices& services,
                     std::shared_ptr<const MetricServicesView> view);
  static std::shared_ptr<RunReporterRuntime> From(const FlowServices& rt);

  std::string GetTag() const override;
  std::shared_ptr<model::AdminClient> FQClient() const override { return fq_client_; }
  model::AgentMode GetAgentMode() const override;
  std::shared_ptr<model::AttributeProvider> GetAttributeProvider() const override {
    return attribute_provider_;
  }
  std::shared_ptr<model::EventManager> GetEventManager() const override {
    return services_.run.event_manager;
  }
  std::shared_ptr<model::HealthManager> GetHealthManager() const override {
    return services_.run.health_manager;
  }
  bool GetRunningConfigTest() const override;
  std::shared_ptr<runtime::Logger> Logger() const override { return services_.run.logger; }
  Clock& GetClock() const override { return *services_.run.clock; }
  std::shared_ptr<rpc::v2::Aggregator> AggregatorClientV2() const override;
  std::shared_ptr<item::Factory> ItemFactory() const override { return services_.item_factory; }

  // The run's settings (anomaly defaults among them); never null.
  const model::RunSettings& Settings() const { return *settings_; }

 private:
  item::GraphServices services_;
  std::shared_ptr<const model::RunSettings> settings_;
  std::shared_ptr<model::AdminClient> fq_client_;
  std::shared_ptr<model::AttributeProvider> attribute_provider_;
  std::shared_ptr<rpc::v2::Aggregator> aggregator_client_;
};

}  // namespace fq::graph::processors::reporters
