// The run's services and settings as components receive them.
//
// A component never receives a runtime holder. Its module declares the view it takes in the
// module's own header: a struct of the pieces it needs, built from the run's services with a
// static `From`, or a few getters where the holders answer them directly (metrics::GaugeRuntime):
//
//   struct PusherRuntime {
//     std::shared_ptr<runtime::Logger> logger;
//     std::shared_ptr<model::HealthManager> health_manager;
//     static PusherRuntime From(const model::RunServices& run) {
//       return {run.logger, run.health_manager};
//     }
//   };
//
// The holders hand out RunServices (holders::AgentRuntime::Services(), holders::Object::Services())
// and tests make one from fakes (model::testing::FakeRun in tests/model/fake_run.h).
#pragma once

#include <memory>

#include "fq/base/clock.h"
#include "fq/model/event.h"
#include "fq/model/health.h"
#include "fq/model/run_settings.h"
#include "fq/runtime/logger.h"

namespace fq::model {

// Every service is present: the holders put the do-nothing form in place of an absent one, so
// a view never holds a null service. The pieces are shared, so a component may keep its view
// for as long as it runs, also after the holder moved on to the next run. The settings are the
// run's immutable record, read without a lock.
struct RunServices {
  std::shared_ptr<runtime::Logger> logger;
  std::shared_ptr<EventManager> event_manager;
  std::shared_ptr<HealthManager> health_manager;
  std::shared_ptr<const RunSettings> settings;
  Clock* clock = &SystemClock();  // not owned; outlives every run
};

}  // namespace fq::model
