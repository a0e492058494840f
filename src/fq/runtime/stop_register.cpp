/*
 * Collects components during start-up and later stops them in three passes, gathering failures
 * instead of returning at the first. Blocking stoppers each get a task of their own and a time
 * limit, while children and ordinary stoppers run on the calling thread. No lock is taken, so
 * adding and stopping must not overlap.
 */
#include "fq/runtime/stop_register.h"

#include <algorithm>

#include "fq/base/clock.h"
#include "fq/base/format.h"
#include "fq/base/multierr.h"
#include "fq/base/task.h"

namespace fq::runtime {

AddOption WithPriority(int64_t priority) {
  return [priority](PrioritizedStopper& entry) { entry.priority = priority; };
}

StopRegister::StopRegister(std::string name, Duration timeout, Logger& logger)
    : timeout_(timeout), name_(std::move(name)), logger_(logger) {}

std::unique_ptr<StopRegister> NewStopRegister(std::string name, Duration timeout, Logger& logger) {
  return std::make_unique<StopRegister>(std::move(name), timeout, logger);
}

StopRegister& NewChildStopRegister(StopRegister& parent, std::string name, Duration timeout,
                                   Logger& logger) {
  // Each child is a separate heap object, so the returned reference stays valid when the vector
  // grows. It ends with the parent.
  parent.children_.push_back(std::make_unique<StopRegister>(std::move(name), timeout, logger));
  return *parent.children_.back();
}

// Asks the stopper for its name, so the pointer must not be null.
void StopRegister::AddEntry(PrioritizedStopper entry) {
  logger_.Debug("Adding stopper: %s with priority: %d", entry.stopper->Name(), entry.priority);
  stoppers_.push_back(std::move(entry));
}

void StopRegister::AddBlocking(std::shared_ptr<BlockingStopper> stopper) {
  logger_.Debug("Adding blocking stopper: %s", stopper->Name());
  blocking_stoppers_.push_back(std::move(stopper));
}

Result<void> StopRegister::Stop(const Context& ctx) {
  multierr::Error failures;
  logger_.Debug("%s sequence started", name_);

  for (auto& child : children_) {
    failures.Append(child->Stop(ctx));
  }

  for (auto it = blocking_stoppers_.rbegin(); it != blocking_stoppers_.rend(); ++it) {
    std::shared_ptr<BlockingStopper> stopper = *it;
    const std::string stopper_name = stopper->Name();
    logger_.Debug("%s stopping %s", name_, stopper_name);
    auto [deadline, release] = WithTimeout(ctx, timeout_);
    StopCompletion done(deadline);
    // The wait's timer is set before the stopper runs, so the wait is measured from the same
    // moment as the deadline the stopper is given.
    auto timer = ctx.clock().NewTimer(timeout_);
    // The task is detached and may outlive the wait, even this call; it therefore holds its own
    // copies of the stopper pointer and of `done`, whose channel is shared.
    StartNamedTask(stopper_name, [stopper, done] { stopper->Stop(done); }).Detach();
    bool completed = false;
    if (timer) {
      std::optional<bool> signalled;
      std::optional<WallTime> fired;
      // Completion is case 0, so any other result means that the timer fired first.
      completed =
          Select({RecvCase(done.channel(), signalled), RecvCase((*timer)->C(), fired)}) == 0;
    } else {
      completed = done.channel().TryReceive().has_value();  // no time to wait at all
    }
    release();
    if (completed) {
      logger_.Debug("%s stopped %s", name_, stopper_name);
    } else {
      failures.Append(
          Errorf("%s timed out after %v while waiting to stop %s", name_, timeout_, stopper_name));
    }
  }

  // Sorted upwards and then walked backwards. Added as A(1), B(5), C(5), the stable sort keeps
  // that order and the stoppers run as C, B, A; an unstable sort could swap B and C.
  std::stable_sort(stoppers_.begin(), stoppers_.end(),
                   [](const PrioritizedStopper& a, const PrioritizedStopper& b) {
                     return a.priority < b.priority;
                   });
  for (auto it = stoppers_.rbegin(); it != stoppers_.rend(); ++it) {
    const std::string stopper_name = it->stopper->Name();
    logger_.Debug("%s stopping %s", name_, stopper_name);
    failures.Append(it->stopper->Stop(ctx));
    logger_.Debug("%s stopped %s", name_, stopper_name);
  }

  logger_.Debug("%s sequence finished", name_);
  return failures.AsResult();
}

}  // namespace fq::runtime
