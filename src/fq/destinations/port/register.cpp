#include "fq/destinations/port/register.h"

#include <memory>
#include <string>

#include "fq/destinations/port/pusher.h"
#include "fq/runtime/logger.h"

namespace fq::destinations::port {
namespace {

// The sample's run: a quiet logger and no health manager.
output::Runtime SampleRuntime() {
  auto logger = runtime::NewDefaultLogger();
  logger->SetLevel(runtime::Level::kError);
  output::Runtime rt;
  rt.logger = std::move(logger);
  rt.host_name = "sample-host";
  return rt;
}

// A port destination with the least it needs: a TCP receiver (none listens there, so the pool
// is built on the first send) and, for the failing start, a refused setting.
ComponentSample PortSample(std::string type, bool failing) {
  return [type, failing]() -> Result<std::unique_ptr<Component>> {
    Settings s;
    s.Type = type;
    s.Name = "sample";
    s.Host = "127.0.0.1";
    s.Port = 9;
    s.PoolSize = 1;
    if (failing) s.Encoder = "xml";
    return NewComponent(SampleRuntime(), std::move(s));
  };
}

}  // namespace

Result<void> RegisterComponents(ComponentRegistry& registry) {
  for (const char* type : {"fqport", "fluentd", "graylog", "observeinc"}) {
    auto r = registry.Register(
        type, {.minimal = PortSample(type, false), .failing_start = PortSample(type, true)});
    if (!r) return r;
  }
  return Ok();
}

}  // namespace fq::destinations::port
