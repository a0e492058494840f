/*
 * Starts tasks with a failure handler that logs the crash and its stack at fatal level.
 */
#include "fq/runtime/start_task.h"

namespace fq::runtime {

TaskFailureHandler FatalOnFailure(Logger& logger) {
  // Holds the logger by reference, so the logger must outlive each copy of the handler.
  return [&logger](std::string_view task, std::string_view failure, std::string_view stack) {
    std::string_view trimmed = stack;
    while (!trimmed.empty() && trimmed.back() == '\n') trimmed.remove_suffix(1);
    logger.Fatal("%s panicked with err: %v, stack trace:\n%s", task, failure, trimmed);
  };
}

Task StartTask(Logger& logger, std::string name, std::function<void()> fn) {
  return StartNamedTask(std::move(name), std::move(fn), FatalOnFailure(logger));
}

}  // namespace fq::runtime
