#include "fq/destinations/port/pusher.h"
#include "fq/destinations/port/settings.h"
#include "samples/destinations/frame.h"

namespace fq::destinations::port {

namespace {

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
    auto runtime = frame::SampleRuntime();
    runtime.tag.clear();
    return std::make_unique<frame::PusherComponent<Pusher>>(
        Sprintf("FQ-Port-Pusher:%s", s.Name), [runtime, s]() -> Result<std::shared_ptr<Pusher>> {
          auto features = model::NewFeatures(s.Features);
          if (!features) return features.error();
          auto made = NewPusher(runtime, *features, s);
          if (!made) return made.error();
          return std::shared_ptr<Pusher>(std::move(*made));
        });
  };
}

}  // namespace

Result<void> RegisterSamples(ComponentRegistry& registry) {
  for (const char* type : {"fqport", "fluentd", "graylog", "observeinc"}) {
    auto r = registry.Register(
        type, {.minimal = PortSample(type, false), .failing_start = PortSample(type, true)});
    if (!r) return r;
  }
  return Ok();
}

}  // namespace fq::destinations::port
