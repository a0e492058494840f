// The periodic configuration check: runs the check on its own task at every period (and once
// early, while onboarding) and hands each outcome to the runner.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "fq/agent/runner/config_manager.h"
#include "fq/base/channel.h"
#include "fq/base/clock.h"
#include "fq/base/context.h"
#include "fq/base/duration.h"
#include "fq/base/task.h"

namespace fq::runtime {
class Logger;
}

namespace fq::agent {

// The outcome of one check: a configuration to reload with, or nothing; or the check's error.
struct PollResult {
  ConfigPtr result;
  std::optional<Error> err;
  // Options::baseline just before the check.
  uint64_t baseline = 0;
};

using PollCheck = std::function<Result<ConfigPtr>(const Context& ctx)>;

class Poller {
 public:
  struct Options {
    Clock* clock = nullptr;  // the system clock when absent
    // Whether the agent is onboarding at the early tick; no early check when absent.
    std::function<bool()> onboarding;
    // Read before each check and handed over with its outcome (the runner counts its starts, to
    // tell a check made against a configuration since replaced).
    std::function<uint64_t()> baseline;
  };
  Poller(runtime::Logger& logger, Channel<PollResult>& results, Duration period,
         Duration onboarding_period, PollCheck check, Options options);
  ~Poller();

  // Runs the loop on a task of its own until Stop; the check gets `ctx`.
  void Start(const Context& ctx);
  // Returns when the loop has ended. A check whose outcome the runner no longer takes does not
  // hold the stop up.
  void Stop();

 private:
  void Loop(Context ctx);
  // False when the hand-over was abandoned by a stop.
  bool Deliver(const Context& ctx);

  runtime::Logger& logger_;
  Channel<PollResult>& results_;
  Duration period_;
  Duration onboarding_period_;
  PollCheck check_;
  Options options_;
  Context stop_ctx_;
  CancelFunc request_stop_;
  Task task_;
};

// Stops the poller, then takes what is left in the queue without waiting.
void StopPollerAndDrainResults(Poller& poller, Channel<PollResult>& results);

}  // namespace fq::agent
