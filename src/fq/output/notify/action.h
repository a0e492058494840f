// The action notifier: runs a local program for every alert that reaches it. The program and its
// arguments come from the trigger's endpoint; nothing of the alert is handed to the program, and
// no shell is involved.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fq/model/notifier.h"
#include "fq/output/notify/view.h"

namespace fq::output::notify {

struct ActionLimits {
  int max_running = 4;                           // further alerts are dropped meanwhile
  Duration time_limit = std::chrono::minutes(5);  // a program still running then is killed
};

class ActionNotifier final : public model::StoppableNotifier {
 public:
  // The endpoint split at every single space, padded to three pieces: the program, the first
  // argument and the rest (joined with single spaces into the second argument).
  static std::shared_ptr<ActionNotifier> New(const IntegrationView& view, std::string_view endpoint,
                                             ActionLimits limits = {});

  std::string Name() const override { return "ActionNotifier"; }
  // Starts the action in a task of its own and returns at once, never with an error.
  model::NotifyResult Notify(const model::ObservationAttributes& attributes,
                             const std::vector<model::NotifyObject>& objects,
                             std::string_view title) override;
  // Actions already started run on.
  Result<void> Stop(const Context& deadline) override;

  const std::string& Command() const { return command_; }
  const std::string& File() const { return file_; }
  const std::vector<std::string>& Args() const { return args_; }
  // Alerts dropped because max_running actions were running.
  int64_t Dropped() const;
  // Actions running now.
  int Running() const;

  struct State;

 private:
  ActionNotifier() = default;
  std::string command_;
  std::string file_;
  std::vector<std::string> args_;
  std::shared_ptr<State> state_;
};

}  // namespace fq::output::notify
