/*
 * Passes one list of health entries to the registered pushers in name order, and lets a pusher be
 * added or swapped under its name. The three methods share the pusher map under one mutex.
 */
#include "fq/stats/health/forwarder.h"

namespace fq::stats::health {

void Forwarder::Forward(const Context& ctx, const std::vector<model::HealthEntry>& entries) {
  if (entries.empty()) return;
  // Held while the pushers run, so SaveHealth must not call back into this forwarder: the mutex is
  // not recursive.
  std::lock_guard lock(mu_);
  for (const auto& [name, pusher] : pushers_) {
    if (!pusher) continue;
    if (auto saved = pusher->SaveHealth(ctx, entries); !saved) {
      logger_.Error("Failed to push %d health entriest to pusher: %s", entries.size(), name);
    } else {
      logger_.Debug("Finished pushing %d health entries to pusher: %s", entries.size(), name);
    }
  }
}

void Forwarder::AddPusher(std::string_view name, std::shared_ptr<model::HealthPusher> pusher) {
  std::lock_guard lock(mu_);
  // A name registered with a null pusher counts as taken too.
  if (pushers_.contains(name)) {
    logger_.Debug("Attempt to add pusher: %s already part of HealthForwarder", name);
    return;
  }
  pushers_.emplace(std::string(name), std::move(pusher));
}

void Forwarder::OverridePusher(std::string_view name, std::shared_ptr<model::HealthPusher> pusher) {
  std::lock_guard lock(mu_);
  if (auto it = pushers_.find(name); it != pushers_.end()) {
    logger_.Debug("Replacing pusher: %s already part of HealthForwarder", name);
    it->second = std::move(pusher);
    return;
  }
  pushers_.emplace(std::string(name), std::move(pusher));
}

}  // namespace fq::stats::health
