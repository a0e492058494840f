// What the three notify strategies do alike: the four counters, the last error, the running
// flag and health registration, and the send steps around a body each strategy builds.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fq/base/utils.h"
#include "fq/graph/outputs/notify/strategy.h"
#include "fq/graph/outputs/notify/web_notifier.h"
#include "fq/metrics/instruments.h"

namespace fq::graph::outputs::notify {

// Errors are logged while fewer than this many fell in the last ten minutes.
inline constexpr double kLoggedErrorsPerTenMinutes = 10;

struct CoreNames {
  const char* kind;       // "slack": the client's name part and the payload trace line
  const char* component;  // "slack_notify_strategy"
  const char* error_line;  // "Error in slack notifier: %s, err: %v"
};

class StrategyCore {
 public:
  static Result<std::unique_ptr<StrategyCore>> New(const NotifyStrategyView& view,
                                                   BaseNotifierStrategy base, CoreNames names);
  ~StrategyCore();

  const BaseNotifierStrategy& Base() const { return base_; }
  const NotifyStrategyView& View() const { return view_; }
  runtime::Logger& Logger() const { return view_.Logger(); }

  // The item as an alert; none for any other data type.
  std::unique_ptr<item::AlertItem> AlertOf(item::Item& item) const;

  // Posts `body` through `web` with `headers` and counts the outcome; a failed body (of the
  // legacy form when `legacy`) and an endpoint no request can be made for are recorded.
  void Send(WebNotifier& web, const item::AlertItem& alert, Result<std::string> body,
            const std::vector<std::pair<std::string, std::string>>& headers, bool legacy = false);

  // Stores, counts and (while the ten-minute count is below 10) logs an error.
  void RecordError(const Error& err);

  bool Running() const { return running_.load(); }
  // Registers `self` with the health manager under the strategy's name and marks it running;
  // with `require_name`, a strategy without an integration name fails instead.
  Result<void> Start(Strategy& self, bool require_name);
  // Clears the running flag and deregisters, whatever the flag was.
  void Stop();
  // Ends the ten-minute counter's upkeep.
  void StopErrorCounter();

  fq::Health Health() const;

 private:
  StrategyCore() = default;

  NotifyStrategyView view_;
  BaseNotifierStrategy base_;
  CoreNames names_{};
  std::atomic<bool> running_{false};
  utils::AtomicError last_err_;
  std::shared_ptr<metrics::Counter> errors_, processed_, suppressed_, hits_;
};

// A strategy's health as the health manager reads it.
class StrategyReporter final : public model::Reporter {
 public:
  explicit StrategyReporter(Strategy& s) : s_(s) {}
  model::Health Health() override { return s_.Health(); }

 private:
  Strategy& s_;
};

}  // namespace fq::graph::outputs::notify
