#include "fq/output/register.h"

#include <memory>
#include <string>

#include "fq/model/noop.h"
#include "fq/output/port/pusher.h"
#include "fq/output/streamer.h"
#include "fq/runtime/logger.h"

namespace fq::output {
namespace {

// The sample's run: a quiet logger and a health manager that keeps nothing.
Runtime SampleRuntime() {
  auto logger = runtime::NewDefaultLogger();
  logger->SetLevel(runtime::Level::kError);
  Runtime rt;
  rt.logger = std::move(logger);
  rt.host_name = "sample-host";
  return rt;
}

Result<std::unique_ptr<Component>> StreamerSample() {
  auto s = NewStreamer(SampleRuntime(), "Sample", "", 10, 1, nullptr);
  if (!s) return s.error();
  return std::unique_ptr<Component>(std::move(*s));
}

// A port destination with the least it needs: a TCP receiver (none listens there, so the pool
// is built on the first send) and, for the failing start, a refused setting.
ComponentSample PortSample(std::string type, bool failing) {
  return [type, failing]() -> Result<std::unique_ptr<Component>> {
    port::Settings s;
    s.Type = type;
    s.Name = "sample";
    s.Host = "127.0.0.1";
    s.Port = 9;
    s.PoolSize = 1;
    if (failing) s.Encoder = "xml";
    return port::NewComponent(SampleRuntime(), std::move(s));
  };
}

}  // namespace

Result<void> RegisterComponents(ComponentRegistry& registry) {
  // A streamer's Start cannot fail (an output buffer that cannot open is dropped).
  if (auto r = registry.Register("streamer", {.minimal = StreamerSample}); !r) return r;
  for (const char* type : {"fqport", "fluentd", "graylog", "observeinc"}) {
    auto r = registry.Register(
        type, {.minimal = PortSample(type, false), .failing_start = PortSample(type, true)});
    if (!r) return r;
  }
  return Ok();
}

}  // namespace fq::output
