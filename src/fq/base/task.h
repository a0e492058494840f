// Named long-lived tasks: threads whose names show in `top -H` and in the process-wide list
// of running tasks that the fatal path prints.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fq {

// What to do when a task's function throws: gets the task name, the failure's text and the
// stack of the failing thread. The default writes
// "<name> panicked with err: <failure>, stack trace:\n<stack>" to stderr and ends the process
// with exit code 1; a handler that returns lets the task end quietly.
using TaskFailureHandler =
    std::function<void(std::string_view name, std::string_view failure, std::string_view stack)>;

// A started task. Destroying a joinable Task joins it (as std::jthread does); Detach() lets
// it run on its own.
class [[nodiscard]] Task {
 public:
  Task() = default;
  Task(Task&&) noexcept = default;
  Task& operator=(Task&& other) noexcept;
  ~Task();

  const std::string& name() const { return name_; }
  bool joinable() const { return thread_.joinable(); }
  void Join();
  void Detach();

 private:
  friend Task StartNamedTask(std::string name, std::function<void()> fn,
                             TaskFailureHandler on_failure);
  std::string name_;
  std::thread thread_;
};

// Starts `fn` on a new thread named `name` (the kernel keeps the first 15 bytes).
Task StartNamedTask(std::string name, std::function<void()> fn,
                    TaskFailureHandler on_failure = nullptr);

struct RunningTask {
  std::string name;
  long thread_id = 0;  // the kernel's id, as `top -H` shows it
  std::chrono::system_clock::time_point started;
};

// The named tasks running now, oldest first.
std::vector<RunningTask> RunningTasks();
// Where named tasks were started since the process began: one record per distinct stack of the
// starting thread (StartNamedTask at its top), with how many tasks it started ("fq/base/stack.h").
struct StackRecord;
std::vector<StackRecord> TaskCreationStacks();
// One line per running task: "<name> (tid <id>)".
std::string DescribeRunningTasks();

// The calling thread's stack, one frame a line.
std::string CurrentStackTrace(int skip_frames = 0);
// Inside a catch block: the text of the exception being handled.
std::string DescribeCurrentException();

}  // namespace fq
