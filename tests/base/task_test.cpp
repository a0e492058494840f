/*
 * Starts named tasks and checks what shows from outside: the thread's kernel name, the list of
 * running tasks and the outcome of a throwing function. Join marks the point after which a test
 * may read what the task or its failure handler wrote.
 */
#include "fq/base/task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <latch>
#include <stdexcept>

#include "fq/base/error.h"

namespace fq {
namespace {

using testing::HasSubstr;

bool Listed(std::string_view name) {
  for (const auto& t : RunningTasks()) {
    if (t.name == name) return true;
  }
  return false;
}

TEST(Task, NamesTheThreadAndListsItWhileRunning) {
  std::latch running(1);
  std::latch release(1);
  std::string kernel_name;
  Task task = StartNamedTask("pipeline-manager-worker-12", [&] {
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    kernel_name = buf;
    running.count_down();
    release.wait();
  });
  // From here the body is known to be running and held at release, so the list is read while the
  // task is certainly alive.
  running.wait();
  EXPECT_TRUE(Listed("pipeline-manager-worker-12"));
  EXPECT_THAT(DescribeRunningTasks(), HasSubstr("pipeline-manager-worker-12 (tid "));
  release.count_down();
  task.Join();
  // Linux limits a thread name to 16 bytes with its NUL, so the 26-character name is cut here,
  // while the list keeps it whole.
  EXPECT_EQ(kernel_name, "pipeline-manage");  // first 15 bytes
  EXPECT_FALSE(Listed("pipeline-manager-worker-12"));
}

TEST(Task, FailureHandlerGetsNameTextAndStack) {
  struct Case {
    std::function<void()> fn;
    std::string_view failure;
  };
  const Case cases[] = {
      {[] { throw std::runtime_error("index out of range"); }, "index out of range"},
      {[] { throw Error("failed to open file, err: denied"); }, "failed to open file, err: denied"},
      {[] { throw 42; }, "unknown exception"},
  };
  for (const auto& c : cases) {
    std::string name, failure, stack;
    StartNamedTask("streamer", c.fn,
                   [&](std::string_view n, std::string_view f, std::string_view s) {
                     // Copied into strings because the views need not outlive the handler call.
                     name = n;
                     failure = f;
                     stack = s;
                   })
        .Join();
    EXPECT_EQ(name, "streamer");
    EXPECT_EQ(failure, c.failure);
    EXPECT_FALSE(stack.empty());
    EXPECT_FALSE(Listed("streamer"));
  }
}

TEST(TaskDeathTest, UnhandledFailureEndsTheProcess) {
  // Runs the death test in a freshly executed child instead of a bare fork, which is unreliable
  // once threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT({ StartNamedTask("router", [] { throw std::runtime_error("boom"); }).Join(); },
              testing::ExitedWithCode(1), "router panicked with err: boom, stack trace:\n");
}

}  // namespace
}  // namespace fq
