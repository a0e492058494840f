// A trigger notifier at the edge of the component contract: Start marks it running, Stop stops
// the notifier. For the component samples of the notifier types.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "fq/base/component.h"
#include "fq/model/notifier.h"

namespace fq::output::notify {

class NotifierComponent final : public Component {
 public:
  NotifierComponent(std::string component, std::shared_ptr<model::StoppableNotifier> notifier)
      : component_(std::move(component)), notifier_(std::move(notifier)) {}

  std::string Name() const override { return notifier_->Name(); }
  Result<void> Start(const Context&) override {
    std::lock_guard lock(mu_);
    running_ = true;
    return Ok();
  }
  Result<void> Stop(const Context& deadline) override {
    std::lock_guard lock(mu_);
    running_ = false;
    return notifier_->Stop(deadline);
  }
  fq::Health Health() override {
    std::lock_guard lock(mu_);
    return LifecycleHealth(component_, running_);
  }

 private:
  const std::string component_;
  const std::shared_ptr<model::StoppableNotifier> notifier_;
  std::mutex mu_;
  bool running_ = false;
};

}  // namespace fq::output::notify
