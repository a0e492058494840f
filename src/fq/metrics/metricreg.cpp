/*
 * Keeps metrics by name under one reader-writer lock and stops the stoppable ones as they leave.
 * Reading takes the shared side and changes take the exclusive side. Stop runs with the exclusive
 * lock held, so a metric's Stop must not call back into the registry, which would deadlock.
 */
#include "fq/metrics/metricreg.h"

#include <mutex>
#include <utility>
#include <vector>

#include "fq/base/format.h"

namespace fq::metrics::metricreg {

const Error& ErrDuplicateMetric() {
  static const Error err = Error::Sentinel("duplicate metric");
  return err;
}

Error DuplicateMetric(std::string_view name) {
  return Error(Sprintf("duplicate metric: %s", name), ErrDuplicateMetric());
}

void StandardRegistry::Each(const Visitor& visit) const {
  // The copied pointers keep the metrics alive during the visits, so a visitor may be handed one
  // that has meanwhile been unregistered and stopped.
  std::vector<std::pair<std::string, std::shared_ptr<Metric>>> copy;
  {
    std::shared_lock lock(mutex_);
    copy.reserve(metrics_.size());
    for (const auto& [name, metric] : metrics_) copy.emplace_back(name, metric);
  }
  for (const auto& [name, metric] : copy) visit(name, metric);
}

Result<void> StandardRegistry::Register(std::string_view name, std::shared_ptr<Metric> metric) {
  std::unique_lock lock(mutex_);
  std::string key(name);
  // Tested before the kind, so a taken name is an error even for a metric that would not be
  // stored.
  if (metrics_.contains(key)) return DuplicateMetric(name);
  // A null pointer fails both casts and is not stored, so the entries are never null.
  if (dynamic_cast<Counter*>(metric.get()) != nullptr ||
      dynamic_cast<GaugeFloat64*>(metric.get()) != nullptr) {
    metrics_.emplace(std::move(key), std::move(metric));
  }
  return Ok();
}

void StandardRegistry::Unregister(std::string_view name) {
  std::unique_lock lock(mutex_);
  auto it = metrics_.find(std::string(name));
  if (it == metrics_.end()) return;
  if (auto* s = dynamic_cast<Stoppable*>(it->second.get())) s->Stop();
  metrics_.erase(it);
}

void StandardRegistry::UnregisterIfHolds(std::string_view name, const Metric* metric) {
  std::unique_lock lock(mutex_);
  auto it = metrics_.find(std::string(name));
  if (it == metrics_.end() || it->second.get() != metric) return;
  if (auto* s = dynamic_cast<Stoppable*>(it->second.get())) s->Stop();
  metrics_.erase(it);
}

void StandardRegistry::UnregisterAll() {
  std::unique_lock lock(mutex_);
  for (auto& [name, metric] : metrics_) {
    if (auto* s = dynamic_cast<Stoppable*>(metric.get())) s->Stop();
  }
  metrics_.clear();
}

size_t StandardRegistry::Size() const {
  std::shared_lock lock(mutex_);
  return metrics_.size();
}

std::unique_ptr<StandardRegistry> NewRegistry() { return std::make_unique<StandardRegistry>(); }

}  // namespace fq::metrics::metricreg
