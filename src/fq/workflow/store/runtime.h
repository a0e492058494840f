// What the metric store and the cluster stores take from the run.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "fq/base/clock.h"
#include "fq/metrics/stats_server.h"
#include "fq/model/contracts.h"
#include "fq/model/event.h"
#include "fq/model/health.h"
#include "fq/model/records.h"
#include "fq/runtime/env.h"
#include "fq/runtime/logger.h"

namespace fq::workflow::store {

class StoreView {
 public:
  virtual ~StoreView() = default;
  virtual runtime::Logger& Logger() const = 0;
  virtual Clock& GetClock() const = 0;
  // The settings table (FQ_MAX_CLUSTER_SAMPLE_BYTE_SIZE).
  virtual const runtime::Vars& Vars() const = 0;
  virtual std::string GetTag() const = 0;
  // Absent when the run has none.
  virtual std::shared_ptr<model::AttributeProvider> GetAttributeProvider() const = 0;
  // "standalone" when none was set.
  virtual model::AgentMode GetAgentMode() const = 0;
  virtual std::shared_ptr<model::EventManager> GetEventManager() const = 0;
  // Absent word sets read as the built-in ones.
  virtual model::SentimentWords GetSentimentWords() const = 0;
  virtual bool GetOnboardingState() const = 0;
  // The statistics exposition: whether it runs, and where the store publishes its samples.
  virtual bool PromEnabled() const = 0;
  virtual void PublishProm(std::string_view name, metrics::exp::PromFunc fn) const = 0;
  virtual void UnPublishProm(std::string_view name) const = 0;
};

}  // namespace fq::workflow::store
