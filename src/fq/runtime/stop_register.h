// The run's register of components to stop, in a fixed order: child registers first, then
// blocking stoppers newest first (each waited for up to the register's time-out), then
// stoppers by priority, the highest first and, among equals, the newest first. Every failure
// is reported in one error list (multierr).
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "fq/base/channel.h"
#include "fq/base/context.h"
#include "fq/base/duration.h"
#include "fq/base/error.h"
#include "fq/runtime/logger.h"

namespace fq::runtime {

class Stopper {
 public:
  virtual ~Stopper() = default;
  virtual std::string Name() const = 0;
  virtual Result<void> Stop(const Context& ctx) = 0;
};

// A shared service with a Stop of its own in the stop register, under its own name or `name`.
template <class S>
class ServiceStopper final : public Stopper {
 public:
  explicit ServiceStopper(std::shared_ptr<S> s, std::string name = {})
      : s_(std::move(s)), name_(std::move(name)) {}
  std::string Name() const override { return name_.empty() ? s_->Name() : name_; }
  Result<void> Stop(const Context& ctx) override { return s_->Stop(ctx); }

 private:
  std::shared_ptr<S> s_;
  std::string name_;
};

template <class S>
std::shared_ptr<Stopper> StopperOf(std::shared_ptr<S> s, std::string name = {}) {
  return std::make_shared<ServiceStopper<S>>(std::move(s), std::move(name));
}

// Given to a blocking stopper: Done() says it has finished stopping; deadline() is when the
// register stops waiting for it, the deadline a stopper gives the parts it stops. Signalling
// after the register gave up waiting, or more than once, never blocks.
class StopCompletion {
 public:
  StopCompletion() : channel_(std::make_shared<Channel<bool>>(1)) {}
  explicit StopCompletion(Context deadline)
      : channel_(std::make_shared<Channel<bool>>(1)), deadline_(std::move(deadline)) {}
  void Done() const { (void)channel_->TrySend(true); }
  Channel<bool>& channel() const { return *channel_; }
  const Context& deadline() const { return deadline_; }

 private:
  std::shared_ptr<Channel<bool>> channel_;
  Context deadline_;
};

class BlockingStopper {
 public:
  virtual ~BlockingStopper() = default;
  virtual std::string Name() const = 0;
  virtual void Stop(StopCompletion done) = 0;
};

// Stoppers added without a priority stop before all others.
inline constexpr int64_t kDefaultStopPriority = std::numeric_limits<int64_t>::max();

struct PrioritizedStopper {
  std::shared_ptr<Stopper> stopper;
  int64_t priority = kDefaultStopPriority;
};

using AddOption = std::function<void(PrioritizedStopper&)>;
AddOption WithPriority(int64_t priority);

class StopRegister {
 public:
  // `logger` must outlive the register.
  StopRegister(std::string name, Duration timeout, Logger& logger);
  StopRegister(const StopRegister&) = delete;
  StopRegister& operator=(const StopRegister&) = delete;

  template <class... Options>
  void Add(std::shared_ptr<Stopper> stopper, Options&&... options) {
    PrioritizedStopper entry{std::move(stopper), kDefaultStopPriority};
    (AddOption(std::forward<Options>(options))(entry), ...);
    AddEntry(std::move(entry));
  }
  void AddBlocking(std::shared_ptr<BlockingStopper> stopper);

  // Stops everything in order; never stops early. Blocking stoppers are waited for on the
  // context's clock; the context itself is passed unchanged to children and stoppers.
  Result<void> Stop(const Context& ctx);

  const std::string& name() const { return name_; }

 private:
  friend StopRegister& NewChildStopRegister(StopRegister& parent, std::string name,
                                            Duration timeout, Logger& logger);
  void AddEntry(PrioritizedStopper entry);

  std::vector<PrioritizedStopper> stoppers_;
  std::vector<std::shared_ptr<BlockingStopper>> blocking_stoppers_;
  Duration timeout_;
  std::string name_;
  Logger& logger_;
  std::vector<std::unique_ptr<StopRegister>> children_;
};

std::unique_ptr<StopRegister> NewStopRegister(std::string name, Duration timeout, Logger& logger);
// A register owned by `parent` and stopped first when the parent stops.
StopRegister& NewChildStopRegister(StopRegister& parent, std::string name, Duration timeout,
                                   Logger& logger);

}  // namespace fq::runtime
