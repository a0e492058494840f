/*
 * Registers a heartbeat sample: a Beater whose strategy discards every beat and whose logger is
 * set to the error level.
 */
#include <memory>

#include "fq/agent/services/heartbeat.h"
#include "fq/runtime/logger.h"
#include "samples/samples.h"

namespace fq::agent {

namespace {

class QuietStrategy final : public BeaterStrategy {
 public:
  void Beat(std::string_view) override {}
};

}  // namespace

Result<void> RegisterSamples(ComponentRegistry& registry) {
  return registry.Register(
      "heartbeat", ComponentSamples{.minimal = []() -> Result<std::unique_ptr<Component>> {
        auto logger = runtime::NewDefaultLogger();
        // Set before the move below, which leaves this pointer empty.
        logger->SetLevel(runtime::Level::kError);
        return std::unique_ptr<Component>(
            std::make_unique<Beater>(std::make_shared<QuietStrategy>(), std::move(logger)));
      }});
}

}  // namespace fq::agent
