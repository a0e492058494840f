/*
 * Answers the filters' requests for services from a fixed configuration, with process-wide
 * defaults for a missing logger, clock or host name.
 */
#include "fq/workflow/filters/runtime.h"

#include "fq/runtime/host.h"

namespace fq::workflow::filters {
namespace {

class StaticRuntime final : public FilterView {
 public:
  explicit StaticRuntime(StaticRuntimeConfig conf) : conf_(std::move(conf)) {
    // The host name is looked up once, at construction, so Host() gives the same answer for the
    // runtime's whole life.
    if (conf_.host.empty()) conf_.host = runtime::Hostname();
  }
  runtime::Logger& Logger() const override {
    return conf_.logger ? *conf_.logger : static_cast<runtime::Logger&>(runtime::DefaultInstance());
  }
  // The configured clock is only borrowed, so it must outlive this runtime.
  Clock& GetClock() const override { return conf_.clock ? *conf_.clock : SystemClock(); }
  std::string GetTag() const override { return conf_.tag; }
  std::string Host() const override { return conf_.host; }
  std::shared_ptr<model::EventManager> GetEventManager() const override { return conf_.events; }
  std::shared_ptr<model::AttributeProvider> GetAttributeProvider() const override {
    return conf_.attributes;
  }
  std::shared_ptr<SourceEnricher> GetSourceEnricher() const override { return conf_.enricher; }

 private:
  StaticRuntimeConfig conf_;
};

}  // namespace

std::shared_ptr<const FilterView> NewStaticRuntime(StaticRuntimeConfig conf) {
  return std::make_shared<StaticRuntime>(std::move(conf));
}

}  // namespace fq::workflow::filters
