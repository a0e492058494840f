/*
 * Runs the configuration check on a task of its own and sends each outcome to a channel. Loop
 * waits for the stop request, the regular tick or the single early tick, and Deliver does one
 * check and hand-over. The stop context belongs to the poller and is separate from the context
 * given to Start, which only reaches the check.
 */
#include "fq/agent/runner/poller.h"

#include "fq/runtime/logger.h"
#include "fq/runtime/start_task.h"

namespace fq::agent {

Poller::Poller(runtime::Logger& logger, Channel<PollResult>& results, Duration period,
               Duration onboarding_period, PollCheck check, Options options)
    : logger_(logger),
      results_(results),
      period_(period),
      onboarding_period_(onboarding_period),
      check_(std::move(check)),
      options_(std::move(options)) {
  if (options_.clock == nullptr) options_.clock = &SystemClock();
  auto [ctx, cancel] = WithCancel(Background());
  stop_ctx_ = ctx;
  request_stop_ = cancel;
}

Poller::~Poller() {
  // The task uses this object, so it must have ended before the members go.
  request_stop_();
  if (task_.joinable()) task_.Join();
}

void Poller::Start(const Context& ctx) {
  // A second Start while the task exists does nothing.
  if (task_.joinable()) return;
  task_ = runtime::StartTask(logger_, "agent.Poller", [this, ctx] { Loop(ctx); });
}

bool Poller::Deliver(const Context& ctx) {
  PollResult outcome;
  // Must be read before the check: if the count goes from 4 to 5 while the check runs, the outcome
  // still carries 4 and shows as outdated.
  if (options_.baseline) outcome.baseline = options_.baseline();
  auto r = check_(ctx);
  if (r) {
    outcome.result = std::move(*r);
  } else {
    outcome.err = r.error();
  }
  // Waiting on the stop request too: a runner that is stopping no longer takes results.
  return results_.Send(stop_ctx_, std::move(outcome)).has_value();
}

void Poller::Loop(Context ctx) {
  logger_.Debug("Poller started with period %v", period_);
  Clock& clock = *options_.clock;
  auto main_ticker = clock.NewTicker(period_);
  if (!main_ticker) {
    logger_.Error("Poller cannot tick with period %v, err: %v", period_, main_ticker.error());
    // Without a ticker the task idles until the stop request.
    stop_ctx_.Done().Wait();
    return;
  }
  std::unique_ptr<Timer> onboarding;
  // If the timer cannot be made, only the early check is lost.
  if (auto t = clock.NewTimer(onboarding_period_); t) onboarding = std::move(*t);
  std::optional<WallTime> tick;
  std::optional<WallTime> early;
  while (true) {
    int fired;
    if (onboarding) {
      // The returned index is the position in this list: 0 stop, 1 regular tick, 2 early tick.
      // Reordering the cases breaks the tests below.
      fired = Select({DoneCase(stop_ctx_), RecvCase((*main_ticker)->C(), tick),
                      RecvCase(onboarding->C(), early)});
    } else {
      fired = Select({DoneCase(stop_ctx_), RecvCase((*main_ticker)->C(), tick)});
    }
    if (fired == 0) break;
    if (fired == 2) {
      // The early check happens at most once, and only while onboarding.
      onboarding.reset();
      if (options_.onboarding && options_.onboarding()) {
        if (!Deliver(ctx)) break;
      }
      continue;
    }
    if (!Deliver(ctx)) break;
  }
  (*main_ticker)->Stop();
}

void Poller::Stop() {
  logger_.Info("Poller stopping.");
  // This does not cancel the context the check runs with, so the join waits for a check in
  // progress to return.
  request_stop_();
  if (task_.joinable()) task_.Join();
  logger_.Info("Poller stopped.");
}

void StopPollerAndDrainResults(Poller& poller, Channel<PollResult>& results) {
  // Stopping comes first, since a running loop could refill the queue behind the drain.
  poller.Stop();
  while (results.TryReceive()) {
  }
}

}  // namespace fq::agent
