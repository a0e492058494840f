#include <memory>

#include "fq/model/event/manager.h"
#include "fq/runtime/logger.h"
#include "samples/samples.h"

namespace fq::model {

Result<void> RegisterSamples(ComponentRegistry& registry) {
  return registry.Register("event_bus", {.minimal = []() -> Result<std::unique_ptr<Component>> {
                             auto logger =
                                 std::shared_ptr<runtime::Logger>(runtime::NewDefaultLogger());
                             return std::make_unique<event::BusComponent>(
                                 "event-bus", std::make_shared<event::Manager>(std::move(logger)));
                           }});
}

}  // namespace fq::model
