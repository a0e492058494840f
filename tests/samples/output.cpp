#include <memory>
#include <string>

#include "fq/output/notify/registry.h"
#include "fq/output/streamer.h"
#include "fq/runtime/logger.h"
#include "samples/notifier_component.h"
#include "samples/samples.h"

namespace fq::output {
namespace {

// The sample's run: a quiet logger and a health manager that keeps nothing.
StreamerView SampleRuntime() {
  auto logger = runtime::NewDefaultLogger();
  logger->SetLevel(runtime::Level::kError);
  StreamerView rt;
  rt.logger = std::move(logger);
  rt.host_name = "sample-host";
  return rt;
}

Result<std::unique_ptr<Component>> StreamerSample() {
  auto s = NewStreamer(SampleRuntime(), "Sample", "", 10, 1, nullptr);
  if (!s) return s.error();
  return std::unique_ptr<Component>(std::move(*s));
}

// A trigger notifier of `type` posting to an endpoint on 127.0.0.1 that nobody serves.
ComponentSample NotifierSample(std::string type) {
  return [type]() -> Result<std::unique_ptr<Component>> {
    NotifierRegistry notifiers("notifier");
    if (auto r = notify::RegisterNotifiers(notifiers); !r) return r.error();
    StreamerView rt = SampleRuntime();
    notify::IntegrationView view;
    view.tag = "sample";
    view.host = rt.host_name;
    view.logger = rt.logger;
    model::TriggerNotificationDef def;
    def.Endpoint = type == "action" ? "true" : "http://127.0.0.1:9/sample";
    auto n = notify::NewTriggerNotifier(notifiers, view, type, def);
    if (!n) return n.error();
    return std::unique_ptr<Component>(
        std::make_unique<notify::NotifierComponent>(type + "_notifier", std::move(*n)));
  };
}

}  // namespace

Result<void> RegisterSamples(ComponentRegistry& registry) {
  // A streamer's Start cannot fail (an output buffer that cannot open is dropped).
  if (auto r = registry.Register("streamer", {.minimal = StreamerSample}); !r) return r;
  // One sample per trigger notifier type; a notifier's Start cannot fail.
  NotifierRegistry notifiers("notifier");
  if (auto r = notify::RegisterNotifiers(notifiers); !r) return r;
  for (const auto& type : notifiers.Names()) {
    if (auto r = registry.Register(type + "_notifier", {.minimal = NotifierSample(type)}); !r) {
      return r;
    }
  }
  return Ok();
}

}  // namespace fq::output
