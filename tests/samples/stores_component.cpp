/*
 * Runs a client from the function that builds it: start_ returns the matching stop function, which
 * is kept until Stop. A stopped or failed component can be started again.
 */
#include "samples/stores_component.h"

namespace fq::stores {

ClientComponent::ClientComponent(std::string name, std::string kind, StartFn start)
    : name_(std::move(name)), kind_(std::move(kind)), start_(std::move(start)) {}

ClientComponent::~ClientComponent() { (void)Stop(Context()); }

Result<void> ClientComponent::Start(const Context&) {
  std::lock_guard lock(mu_);
  if (running_) return Ok();
  auto stop = start_();
  if (!stop) {
    last_error_ = stop.error().message();
    return stop.error();
  }
  stop_ = std::move(*stop);
  running_ = true;
  last_error_.clear();
  return Ok();
}

Result<void> ClientComponent::Stop(const Context&) {
  std::function<void()> stop;
  {
    std::lock_guard lock(mu_);
    if (!running_) return Ok();
    running_ = false;
    // Taken out under the lock but called after it is released, so a slow client shutdown does not
    // block Health.
    stop = std::move(stop_);
  }
  if (stop) stop();
  return Ok();
}

fq::Health ClientComponent::Health() {
  std::lock_guard lock(mu_);
  return LifecycleHealth(kind_, running_, last_error_);
}

}  // namespace fq::stores
