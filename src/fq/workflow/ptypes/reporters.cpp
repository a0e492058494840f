/*
 * Wraps a component or a log processor, held weakly, as a health reporter, so whoever keeps the
 * reporter does not keep its target alive.
 */
#include "fq/workflow/ptypes/contracts.h"

namespace fq::workflow::ptypes {

namespace {

template <typename T>
class WeakReporter final : public model::Reporter {
 public:
  explicit WeakReporter(std::weak_ptr<T> t) : t_(std::move(t)) {}
  model::Health Health() override {
    if (auto t = t_.lock()) return t->Health();
    // Once the target is gone the report is a default-constructed Health.
    return {};
  }

 private:
  std::weak_ptr<T> t_;
};

}  // namespace

std::shared_ptr<model::Reporter> ReporterOf(std::weak_ptr<Component> component) {
  return std::make_shared<WeakReporter<Component>>(std::move(component));
}

std::shared_ptr<model::Reporter> ReporterOf(std::weak_ptr<LogProcessor> processor) {
  return std::make_shared<WeakReporter<LogProcessor>>(std::move(processor));
}

}  // namespace fq::workflow::ptypes
