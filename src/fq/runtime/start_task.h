// Starting the agent's main long-lived tasks so that a crash inside one is logged with the
// task's name and stack and ends the process through the logger's fatal path.
#pragma once

#include <functional>
#include <string>

#include "fq/base/task.h"
#include "fq/runtime/logger.h"

namespace fq::runtime {

// Runs `fn` on a new named task. An exception escaping `fn` is logged through `logger` (which
// must outlive the task) at fatal level as "<name> panicked with err: <what>, stack
// trace:\n<stack>", and the process ends with exit code 1.
Task StartTask(Logger& logger, std::string name, std::function<void()> fn);
// What StartTask does with such an exception, for tasks started another way.
TaskFailureHandler FatalOnFailure(Logger& logger);

}  // namespace fq::runtime
