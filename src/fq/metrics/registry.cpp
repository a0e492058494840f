/*
 * Keeps instruments by label next to their attributes and reads them out in two ways: Snapshot
 * builds a batch of observations, Values a plain map. Register fills both the inner registry and
 * the attribute map, and Deregister clears them again. One shared mutex orders this: changes to
 * the maps take it exclusively, readers share it. RegistryManager hands out registries by name
 * under its own lock, and PublishExpvar exposes the default registry's values.
 */
#include "fq/metrics/registry.h"

#include <chrono>
#include <cmath>

#include "fq/base/format.h"
#include "fq/base/multierr.h"
#include "fq/metrics/stats_server.h"

namespace fq::metrics {

// For example, 1.236 becomes 123.6, rounds to 124 and gives 1.24.
double RoundTwoDecimals(double v) { return std::round(v * 100) / 100; }

R::R(std::string_view name, runtime::Logger& logger, Clock& clock)
    : name_(Sprintf("%s-MetricsRegistry", name)),
      inner_(metricreg::NewRegistry()),
      logger_(logger),
      clock_(clock) {}

std::shared_ptr<R> NewRegistry(std::string_view name, runtime::Logger& logger, Clock& clock) {
  return std::make_shared<R>(name, logger, clock);
}

void R::Register(std::span<const std::shared_ptr<Registerable>> items) {
  std::unique_lock lock(mu_);
  for (const auto& item : items) {
    if (!item) continue;
    const std::string label = item->Label();
    // A taken label keeps the first instrument and its attributes: the duplicate is skipped
    // and the items after it are still registered.
    if (auto r = inner_->Register(label, item->InternalMetric()); !r) {
      logger_.Debug(
          "failed to register metric label: %v to %s, skipping metric registration, err: %v", label,
          name_, r.error());
      continue;
    }
    // Reached only when the label was free. An item without attributes is still registered, but
    // Snapshot leaves it out and only Values shows it.
    if (auto attr = item->Attr()) attributes_[label] = std::move(attr);
  }
}

void R::Deregister(std::span<const std::shared_ptr<Registerable>> items) {
  std::unique_lock lock(mu_);
  for (const auto& item : items) {
    if (!item) continue;
    const std::string label = item->Label();
    // Only the instrument registered under the label leaves: a same-labelled one that was
    // skipped at registration (another source's "error.count") leaves the first in place.
    const auto metric = item->InternalMetric();
    if (auto it = attributes_.find(label);
        it != attributes_.end() && item->Attr() && it->second == item->Attr()) {
      attributes_.erase(it);
    }
    inner_->UnregisterIfHolds(label, metric.get());
  }
}

Result<void> R::Stop(const Context&) {
  inner_->UnregisterAll();
  runtime::log::Debug("%s stopped", name_);
  return Ok();
}

// A function added under a name already in use replaces the earlier one.
void R::AddBatchFunc(std::string_view name, std::function<void()> fn) {
  std::unique_lock lock(mu_);
  batch_funcs_[std::string(name)] = std::move(fn);
}

void R::RemoveBatchFunc(std::string_view name) {
  std::unique_lock lock(mu_);
  if (auto it = batch_funcs_.find(name); it != batch_funcs_.end()) batch_funcs_.erase(it);
}

std::shared_ptr<model::Observations> R::Snapshot() {
  std::shared_lock lock(mu_);
  auto batch = std::make_shared<model::Observations>();
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch()).count();
  // The functions run before any instrument is read, so values they update land in this same
  // batch. The lock is shared, so two snapshots may run the same function at once.
  for (const auto& [name, fn] : batch_funcs_) {
    if (fn) fn();
  }
  // Returns false, adding nothing, when the label has no attributes; the callers then only trace
  // it.
  auto add = [&](const std::string& label, double value) {
    auto it = attributes_.find(label);
    if (it == attributes_.end()) return false;
    auto group = std::make_shared<model::ObservationGroup>();
    group->Attributes = it->second;
    auto obs = std::make_shared<model::Observation>();
    obs->FloatValue = RoundTwoDecimals(value);
    obs->Timestamp = now;
    group->Observations.push_back(std::move(obs));
    batch->Groups.push_back(std::move(group));
    return true;
  };
  // Instruments of any other type match neither cast and are passed over without a trace line.
  inner_->Each([&](const std::string& label, const std::shared_ptr<metricreg::Metric>& metric) {
    if (auto* c = dynamic_cast<metricreg::Counter*>(metric.get())) {
      logger_.Trace("Snapshotting metric counter %q in metric register %q", label, name_);
      if (!add(label, static_cast<double>(c->Count()))) {
        logger_.Trace("No attribute for metric counter %q in metric register %q", label, name_);
      }
    } else if (auto* g = dynamic_cast<metricreg::GaugeFloat64*>(metric.get())) {
      logger_.Trace("Snapshotting metric float gauge %q in metric register %q", label, name_);
      if (!add(label, g->Value())) {
        logger_.Trace("No attribute for metric float gauge %q in metric register %q", label, name_);
      }
    }
  });
  return batch;
}

// Does not run the batch functions, so an instrument they update shows its value as of their last
// run.
std::map<std::string, double> R::Values() {
  std::shared_lock lock(mu_);
  std::map<std::string, double> out;
  inner_->Each([&](const std::string& label, const std::shared_ptr<metricreg::Metric>& metric) {
    if (auto* c = dynamic_cast<metricreg::Counter*>(metric.get())) {
      out[label] = RoundTwoDecimals(static_cast<double>(c->Count()));
    } else if (auto* g = dynamic_cast<metricreg::GaugeFloat64*>(metric.get())) {
      out[label] = RoundTwoDecimals(g->Value());
    }
  });
  return out;
}

// Each registry takes its own lock in turn, so another thread can see the items in the first
// registry before they reach the last.
void RegistryColl::Register(std::initializer_list<std::shared_ptr<Registerable>> items) {
  for (const auto& r : registries_) r->Register(items);
}

void RegistryColl::Deregister(std::initializer_list<std::shared_ptr<Registerable>> items) {
  for (const auto& r : registries_) r->Deregister(items);
}

const std::shared_ptr<R>& DefaultRegistry() {
  // Built on the first call and shared from then on, with the default logger and the system clock.
  static const std::shared_ptr<R> registry = NewRegistry("expvar", runtime::GetDefaultLogger());
  return registry;
}

RegistryManager::RegistryManager(runtime::Logger& logger, Clock& clock)
    : logger_(logger), clock_(clock) {
  // The key is the full "expvar-MetricsRegistry", while GetOrCreate stores under the short name it
  // is given. GetOrCreate("expvar") therefore does not find this entry and creates a separate
  // registry.
  registries_.emplace(DefaultRegistry()->Name(), DefaultRegistry());
}

std::shared_ptr<R> RegistryManager::GetOrCreate(std::string_view name) {
  // Held across lookup and insertion, so two threads asking for the same new name get the same
  // registry.
  std::lock_guard lock(mu_);
  if (auto it = registries_.find(name); it != registries_.end()) return it->second;
  auto r = NewRegistry(name, logger_, clock_);
  registries_.emplace(std::string(name), r);
  logger_.Info("Added registry: %s", name);
  return r;
}

RegistryColl RegistryManager::GetAll(std::span<const std::string> names) {
  std::vector<std::shared_ptr<R>> out;
  out.reserve(names.size());
  // GetOrCreate takes mu_ for each name, so this method must not hold it. A name listed twice
  // yields the same registry twice.
  for (const auto& n : names) out.push_back(GetOrCreate(n));
  return RegistryColl(std::move(out));
}

void RegistryManager::Remove(const Context& deadline, std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = registries_.find(name);
  if (it == registries_.end()) {
    logger_.Debug("Registry: %s does not exist", name);
    return;
  }
  if (auto stopped = it->second->Stop(deadline); !stopped) {
    logger_.Warn("Unable to stop registry: %s", name);
  }
  // The entry goes even when Stop failed. Anyone still holding the shared pointer keeps the
  // registry, but the next GetOrCreate with this name makes a new one.
  registries_.erase(it);
  logger_.Info("Removed registry: %s", name);
}

Result<void> RegistryManager::Stop(const Context& deadline) {
  std::lock_guard lock(mu_);
  multierr::Error failures;
  // A failure does not end the loop: the remaining registries are still stopped and the errors are
  // returned together.
  for (auto& [name, r] : registries_) failures.Append(r->Stop(deadline));
  return failures.AsResult();
}

void PublishExpvar(std::function<bool()> onboarding) {
  // Published as functions rather than values, so each evaluation reads the registry and the
  // onboarding state afresh.
  exp::Publish("metrics.registry.expvar", [] {
    ValueMap out;
    for (const auto& [label, v] : DefaultRegistry()->Values()) out.Set(label, Value(v));
    return Value(std::move(out));
  });
  exp::Publish("onboarding",
               [onboarding = std::move(onboarding)] { return Value(onboarding && onboarding()); });
}

}  // namespace fq::metrics
