// Metric registries: instruments by label with the attributes they are reported under, turned
// into one batch of observation groups on demand; the process-wide DefaultRegistry and the
// manager that keeps further registries by name for one run.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/clock.h"
#include "fq/base/context.h"
#include "fq/base/error.h"
#include "fq/metrics/instruments.h"
#include "fq/metrics/metricreg.h"
#include "fq/model/observation.h"
#include "fq/runtime/logger.h"

namespace fq::metrics {

// Rounds to two decimals, halves away from zero.
double RoundTwoDecimals(double v);

class R {
 public:
  // Named "<name>-MetricsRegistry". `logger` and `clock` must outlive the registry.
  R(std::string_view name, runtime::Logger& logger, Clock& clock = SystemClock());

  const std::string& Name() const { return name_; }

  // Registers the items in order; null items are passed over. An item whose label is taken is
  // skipped with a debug line, leaving the first one's attributes; the rest are registered.
  void Register(std::span<const std::shared_ptr<Registerable>> items);
  void Register(std::initializer_list<std::shared_ptr<Registerable>> items) {
    Register(std::span<const std::shared_ptr<Registerable>>(items.begin(), items.size()));
  }
  // Forgets the items' attributes and unregisters their labels, which stops the instruments.
  void Deregister(std::span<const std::shared_ptr<Registerable>> items);
  void Deregister(std::initializer_list<std::shared_ptr<Registerable>> items) {
    Deregister(std::span<const std::shared_ptr<Registerable>>(items.begin(), items.size()));
  }
  // Unregisters (and so stops) every instrument; attributes and batch functions stay and the
  // registry remains usable. Never fails.
  Result<void> Stop(const Context& deadline);

  // Runs before every snapshot, under the read lock: it must not change this registry.
  void AddBatchFunc(std::string_view name, std::function<void()> fn);
  void RemoveBatchFunc(std::string_view name);

  // One group per counter and float gauge that has attributes, every observation stamped with
  // the same time and its value rounded to two decimals.
  std::shared_ptr<model::Observations> Snapshot();

  // Label -> value of every counter and float gauge, rounded as in Snapshot, attributes or not.
  std::map<std::string, double> Values();

 private:
  std::string name_;
  mutable std::shared_mutex mu_;
  std::unique_ptr<metricreg::StandardRegistry> inner_;
  std::map<std::string, Attributes, std::less<>> attributes_;
  std::map<std::string, std::function<void()>, std::less<>> batch_funcs_;
  runtime::Logger& logger_;
  Clock& clock_;
};

std::shared_ptr<R> NewRegistry(std::string_view name, runtime::Logger& logger,
                               Clock& clock = SystemClock());

// The same operation on every registry, in order.
class RegistryColl {
 public:
  RegistryColl() = default;
  explicit RegistryColl(std::vector<std::shared_ptr<R>> registries)
      : registries_(std::move(registries)) {}
  void Register(std::initializer_list<std::shared_ptr<Registerable>> items);
  void Deregister(std::initializer_list<std::shared_ptr<Registerable>> items);
  const std::vector<std::shared_ptr<R>>& registries() const { return registries_; }

 private:
  std::vector<std::shared_ptr<R>> registries_;
};

// The process-wide registry "expvar-MetricsRegistry".
const std::shared_ptr<R>& DefaultRegistry();

class RegistryManager {
 public:
  // Starts with DefaultRegistry under its full name.
  explicit RegistryManager(runtime::Logger& logger, Clock& clock = SystemClock());

  std::string Name() const { return "MetricsRegistryManager"; }
  std::shared_ptr<R> GetOrCreate(std::string_view name);
  RegistryColl GetAll(std::span<const std::string> names);
  void Remove(const Context& deadline, std::string_view name);
  // Stops every registry it holds, DefaultRegistry included; they stay in the manager.
  Result<void> Stop(const Context& deadline);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<R>, std::less<>> registries_;
  runtime::Logger& logger_;
  Clock& clock_;
};

// Publishes "metrics.registry.expvar" (DefaultRegistry's values) and "onboarding" on the
// statistics server. `onboarding` answers the run's onboarding state; false when absent.
void PublishExpvar(std::function<bool()> onboarding = nullptr);

}  // namespace fq::metrics
