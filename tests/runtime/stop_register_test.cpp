/*
 * Tests the register that shuts parts down in a fixed order, logs each step and gathers failures
 * into one error. Fake stoppers write their names to a shared journal, which gives the real order
 * of the calls, while a memory writer behind the default logger keeps the messages. Time comes
 * from a fake clock, so the timeout test runs Stop on a second thread and moves the clock from the
 * first.
 */
#include "fq/runtime/stop_register.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <latch>
#include <mutex>
#include <thread>

#include "fq/base/clock.h"
#include "support/capture_logger.h"

namespace fq::runtime {
namespace {

using namespace std::chrono_literals;
using fq::test::MemoryWriter;
using ::testing::ElementsAre;

// Locked because a test may read the names while a stopper on another thread adds one; Get returns
// a copy for the same reason.
struct Journal {
  std::mutex mu;
  std::vector<std::string> stopped;
  void Add(const std::string& name) {
    std::lock_guard lock(mu);
    stopped.push_back(name);
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return stopped;
  }
};

class FakeStopper final : public Stopper {
 public:
  FakeStopper(std::string name, Journal& journal, std::string failure = "")
      : name_(std::move(name)), journal_(journal), failure_(std::move(failure)) {}
  std::string Name() const override { return name_; }
  Result<void> Stop(const Context&) override {
    // Recorded before the failure is returned, so a failing stopper still shows in the order.
    journal_.Add(name_);
    if (!failure_.empty()) return Error(failure_);
    return Ok();
  }

 private:
  std::string name_;
  Journal& journal_;
  std::string failure_;
};

// Signals completion at once, or, when `release` is given, only after it is counted down
// (then twice, to show a late signal never blocks).
class FakeBlockingStopper final : public BlockingStopper {
 public:
  FakeBlockingStopper(std::string name, Journal& journal, std::latch* release = nullptr,
                      std::latch* finished = nullptr, std::latch* entered = nullptr)
      : name_(std::move(name)),
        journal_(journal),
        release_(release),
        finished_(finished),
        entered_(entered) {}
  std::string Name() const override { return name_; }
  void Stop(StopCompletion done) override {
    // The name is added before entered is counted down, so a test that has waited on entered will
    // find it in the journal.
    journal_.Add(name_);
    if (entered_ != nullptr) entered_->count_down();
    if (release_ != nullptr) {
      release_->wait();
      done.Done();
    }
    done.Done();
    // Counted down only after the last Done has returned, which proves that neither signal
    // blocked.
    if (finished_ != nullptr) finished_->count_down();
  }

 private:
  std::string name_;
  Journal& journal_;
  std::latch* release_;
  std::latch* finished_;
  std::latch* entered_;
};

class StopRegisterTest : public ::testing::Test {
 protected:
  StopRegisterTest() {
    DefaultLoggerOptions options;
    options.writer = writer_;
    options.vars = &vars_;
    logger_ = NewDefaultLogger(options);
    logger_->SetLevel(Level::kDebug);
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& line : writer_->lines()) {
      // Keeps the text after the last tab and drops the final newline. For "x\tmsg\n" the size is
      // 6 and tab is 1, so 6 - 1 - 2 = 3 characters remain: "msg". A message with a tab in it
      // would lose its front part.
      auto tab = line.rfind('\t');
      out.push_back(line.substr(tab + 1, line.size() - tab - 2));
    }
    return out;
  }

  std::shared_ptr<MemoryWriter> writer_ = std::make_shared<MemoryWriter>();
  Vars vars_;
  // Holds a pointer to vars_, so it is declared after it and destroyed before it.
  std::unique_ptr<DefaultLogger> logger_;
  Journal journal_;
  FakeClock clock_;
};

TEST_F(StopRegisterTest, EmptyRegisterLogsStartAndFinish) {
  auto reg = NewStopRegister("RunConfig-Stopper", 10s, *logger_);
  EXPECT_TRUE(reg->Stop(Background(clock_)));
  EXPECT_THAT(Messages(), ElementsAre("RunConfig-Stopper sequence started",
                                      "RunConfig-Stopper sequence finished"));
}

TEST_F(StopRegisterTest, ChildrenThenBlockingNewestFirstThenByPriority) {
  auto reg = NewStopRegister("run", 10s, *logger_);
  StopRegister& child = NewChildStopRegister(*reg, "watchers", 10s, *logger_);
  // Only the parent is stopped below, so K in the journal shows that the parent stops its
  // children.
  child.Add(std::make_shared<FakeStopper>("K", journal_));
  reg->Add(std::make_shared<FakeStopper>("A", journal_), WithPriority(5));
  reg->Add(std::make_shared<FakeStopper>("B", journal_));
  reg->Add(std::make_shared<FakeStopper>("C", journal_), WithPriority(-1));
  reg->Add(std::make_shared<FakeStopper>("D", journal_));
  reg->Add(std::make_shared<FakeStopper>("E", journal_), WithPriority(5));
  reg->AddBlocking(std::make_shared<FakeBlockingStopper>("X", journal_));
  reg->AddBlocking(std::make_shared<FakeBlockingStopper>("Y", journal_));
  EXPECT_TRUE(reg->Stop(Background(clock_)));
  // The child's K comes first, then the blocking stoppers, newest first: Y, X. The rest go from
  // high to low priority, newest first among equals: D and B have the default, which is the
  // largest 64-bit value, then E and A with 5, then C with -1.
  EXPECT_THAT(journal_.Get(), ElementsAre("K", "Y", "X", "D", "B", "E", "A", "C"));
  const auto messages = Messages();
  EXPECT_EQ(messages[0], "Adding stopper: K with priority: 9223372036854775807");
  EXPECT_EQ(messages[1], "Adding stopper: A with priority: 5");
  EXPECT_EQ(messages[6], "Adding blocking stopper: X");
  // The eight "Adding" lines take indexes 0 to 7, so the stop sequence starts at 8.
  EXPECT_THAT(std::vector<std::string>(messages.begin() + 8, messages.begin() + 16),
              ElementsAre("run sequence started", "watchers sequence started",
                          "watchers stopping K", "watchers stopped K", "watchers sequence finished",
                          "run stopping Y", "run stopped Y", "run stopping X"));
  EXPECT_EQ(messages.back(), "run sequence finished");
}

TEST_F(StopRegisterTest, TimedOutBlockingStopperAndFailuresMakeOneError) {
  auto reg = NewStopRegister("RunConfigV3-Stopper", 500ms, *logger_);
  std::latch release(1), finished(1), entered(1);
  reg->Add(std::make_shared<FakeStopper>("graph", journal_, "failed to stop graph"),
           WithPriority(-1));
  reg->Add(std::make_shared<FakeStopper>("pusher", journal_, "failed to stop pusher"));
  reg->AddBlocking(
      std::make_shared<FakeBlockingStopper>("watcher", journal_, &release, &finished, &entered));

  Result<void> result = Ok();
  std::thread stopping([&] { result = reg->Stop(Background(clock_)); });
  // The timer must be armed before the clock moves; an earlier Advance would not count towards the
  // 500ms, and Stop would go on waiting. entered then makes sure that "watcher" is in the journal.
  ASSERT_TRUE(clock_.WaitForArmed(1));
  entered.wait();
  clock_.Advance(499ms);
  EXPECT_THAT(journal_.Get(), ElementsAre("watcher"));  // still waiting
  clock_.Advance(1ms);
  stopping.join();

  ASSERT_FALSE(result);
  // A timeout does not end the sequence: pusher and graph are still stopped, and the failures are
  // listed in stop order.
  EXPECT_EQ(result.error().message(),
            "3 errors occurred:\n"
            "\t- RunConfigV3-Stopper timed out after 500ms while waiting to stop watcher\n"
            "\t- failed to stop pusher\n"
            "\t- failed to stop graph\n");
  EXPECT_THAT(journal_.Get(), ElementsAre("watcher", "pusher", "graph"));
  const auto messages = Messages();
  // A stopper that returned an error is still logged as stopped, but one that timed out is not.
  EXPECT_THAT(messages, ::testing::Contains("RunConfigV3-Stopper stopped graph"));
  EXPECT_THAT(messages, ::testing::Not(::testing::Contains("RunConfigV3-Stopper stopped watcher")));

  // the late completion (signalled twice) does not keep the stopper's task waiting
  release.count_down();
  // The stopper uses the latches through pointers to locals of this test, so the test waits for
  // its last use of release.
  finished.wait();
}

TEST_F(StopRegisterTest, SingleFailureStillCountsInErrorsWord) {
  auto reg = NewStopRegister("run", 1s, *logger_);
  reg->Add(std::make_shared<FakeStopper>("a", journal_, "boom"));
  auto result = reg->Stop(Background(clock_));
  ASSERT_FALSE(result);
  // The plural is fixed wording, even for a count of 1.
  EXPECT_EQ(result.error().message(), "1 errors occurred:\n\t- boom\n");
}

}  // namespace
}  // namespace fq::runtime
