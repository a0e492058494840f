#include "fq/output/register.h"

#include <memory>
#include <string>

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

}  // namespace

Result<void> RegisterComponents(ComponentRegistry& registry) {
  // A streamer's Start cannot fail (an output buffer that cannot open is dropped).
  return registry.Register("streamer", {.minimal = StreamerSample});
}

}  // namespace fq::output
