#include "fq/backend/register.h"

#include <memory>

#include "fq/backend/selfconfig/loader.h"
#include "fq/backend/selflog/uploader.h"
#include "fq/backend/throttle/manager.h"
#include "fq/model/noop.h"
#include "fq/runtime/logger.h"

namespace fq::backend {

namespace {

// The samples run over the in-process do-nothing backend: no network, nothing to fail.
std::shared_ptr<model::AdminClient> SampleBackend() {
  return std::make_shared<model::NoOpAdminClient>();
}

}  // namespace

Result<void> RegisterComponents(ComponentRegistry& registry) {
  struct Entry {
    const char* type;
    ComponentSamples samples;
  };
  const Entry entries[] = {
      {"self_configuration_loader", {[]() -> Result<std::unique_ptr<Component>> {
         return std::unique_ptr<Component>(std::make_unique<selfconfig::SelfConfigurationLoader>(
             nullptr, SampleBackend(), runtime::GetDefaultLogger(),
             selfconfig::kDefaultCheckInterval, nullptr));
       }}},
      {"throttle_manager", {[]() -> Result<std::unique_ptr<Component>> {
         auto m = std::make_shared<throttle::Manager>(
             Background(),
             throttle::Runtime{
                 .admin = SampleBackend(), .health = nullptr, .logger = nullptr, .clock = nullptr},
             "sample");
         return std::unique_ptr<Component>(std::make_unique<throttle::ManagerComponent>(m));
       }}},
      {"self_log_uploader", {[]() -> Result<std::unique_ptr<Component>> {
         selflog::Runtime rt;
         rt.admin = SampleBackend();
         rt.loader = std::make_shared<model::NoOpSelfConfigurationLoader>();
         rt.tag = "sample";
         rt.org_id = "sample-org";
         rt.host = "sample-host";
         return std::unique_ptr<Component>(
             std::make_unique<selflog::SelfLogUploaderComponent>(std::move(rt), nullptr));
       }}},
  };
  for (const auto& e : entries) {
    if (auto r = registry.Register(e.type, e.samples); !r) return r;
  }
  return Ok();
}

}  // namespace fq::backend
