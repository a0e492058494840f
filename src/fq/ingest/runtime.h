// The input factory's view of the run (the union of the inputs' views), and the views of the
// ingester factory and of the metric manager, each built from the run's services.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "fq/ingest/file/runtime.h"
#include "fq/ingest/ingester.h"
#include "fq/ingest/tailer.h"
#include "fq/model/contracts.h"
#include "fq/model/records.h"
#include "fq/model/runtime_view.h"

namespace fq::platform::kubernetes {
class K8sLeaderEngine;
}  // namespace fq::platform::kubernetes

namespace fq::ingest {

class FactoryView : public file::TailerView, public IngesterRuntime {
 public:
  model::AgentMode GetAgentMode() const override = 0;
  virtual std::string GetConfigID() const = 0;
  virtual std::shared_ptr<platform::kubernetes::K8sLeaderEngine> GetLeaderEngine() const = 0;
  runtime::Logger& Logger() const override = 0;
  virtual std::shared_ptr<model::AttributeProvider> GetAttributeProvider() const {
    return nullptr;
  }
};

// A narrow runtime view that asks only for the health manager, the tag, the logger and the clock
// (the cloud inputs', the OTLP receiver's), answered by the factory's view it holds.
template <class View>
class FactoryViewAs final : public View {
 public:
  explicit FactoryViewAs(std::shared_ptr<const FactoryView> rt) : rt_(std::move(rt)) {}
  std::shared_ptr<model::HealthManager> GetHealthManager() const override {
    return rt_->GetHealthManager();
  }
  std::string GetTag() const override { return rt_->GetTag(); }
  runtime::Logger& Logger() const override { return rt_->Logger(); }
  Clock& GetClock() const override { return rt_->GetClock(); }

 private:
  std::shared_ptr<const FactoryView> rt_;
};

// What the run's services do not carry: the parts that change while the run goes on.
struct RunHooks {
  std::shared_ptr<model::MetricReportIntervalConfigurator> report_interval;
  std::function<bool()> is_agent_stopping;  // absent: never
  std::function<bool()> is_onboarding;      // absent: the settings' IsOnboarding
  std::shared_ptr<platform::kubernetes::K8sLeaderEngine> leader_engine;
  std::shared_ptr<model::InternalPusher> pusher;
  const runtime::Vars* vars = nullptr;  // absent: the process's table
  // Shared by the agent's runs, so a reload resumes each file where the last run left it.
  std::shared_ptr<file::HandOver> hand_over;
  // Where sources' custom tags are registered; absent: inputs do not enrich from log lines.
  std::shared_ptr<model::AttributeProvider> attributes;
};

// Settings from `run.settings`, services from `run`, the rest from `hooks`.
std::shared_ptr<const FactoryView> RuntimeFrom(model::RunServices run, RunHooks hooks = {});
std::shared_ptr<const MetricManagerRuntime> MetricManagerRuntimeFrom(
    std::shared_ptr<model::InternalPusher> pusher);

}  // namespace fq::ingest
