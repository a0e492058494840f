// The asynchronous retry queue on the fake clock: what one sender task sends together, when it
// retries, what it drops and counts, and that adding never waits.
#include "fq/net/async_retry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "fq/model/health.h"
#include "support/capture_logger.h"

namespace fq::net {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using Batch = std::vector<int>;

int64_t Counter(const fq::Health& h, const char* key) {
  const Value* v = h.Metrics.Find(key);
  return v == nullptr ? -1 : v->AsInt64().value_or(-1);
}

// The queue with a send function the test scripts: each call records its items and takes the
// next scripted answer (success when none is left); `Hold` makes calls wait until `Release`.
class Harness {
 public:
  using Answer = std::function<ProcessOutcome<int>(std::vector<DataAndExpiration<int>>)>;

  explicit Harness(Duration max_retry = 1s)
      : logger_(std::make_shared<test::CaptureLogger>()),
        retry_(
            "test", model::NoOpHealthManager(), logger_, max_retry,
            [this](std::vector<DataAndExpiration<int>> batch) { return Send(std::move(batch)); },
            Options()) {}

  AsyncRetry<int>& retry() { return retry_; }
  FakeClock& clock() { return clock_; }
  test::CaptureLogger& log() { return *logger_; }

  void Add(int v, WallTime expiry = {}) { retry_.Add(std::make_shared<const int>(v), expiry); }
  void Script(Answer a) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(a));
  }
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  // Waits (real time, bounded) until `n` calls have started.
  bool WaitCalls(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return calls_.size() >= n; });
  }
  // Waits until `n` calls have returned.
  bool WaitDone(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return done_ >= n; });
  }
  std::vector<Batch> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The queue's counters once its task has done everything it can do now.
  fq::Health Settled(size_t calls_done) {
    EXPECT_TRUE(WaitDone(calls_done));
    return retry_.Health();
  }

  static Answer Fail() {
    return [](std::vector<DataAndExpiration<int>> b) {
      return ProcessOutcome<int>{std::move(b), Error("aggregator unreachable")};
    };
  }

 private:
  AsyncRetryOptions Options() {
    AsyncRetryOptions o;
    o.clock = &clock_;
    o.random = [] { return 0.0; };  // the shortest pause of each step: 25 ms first
    return o;
  }

  ProcessOutcome<int> Send(std::vector<DataAndExpiration<int>> batch) {
    std::unique_lock lock(mu_);
    Batch items;
    for (const auto& e : batch) items.push_back(*e.Data);
    calls_.push_back(items);
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_; });
    Answer a;
    if (!script_.empty()) {
      a = std::move(script_.front());
      script_.pop_front();
    }
    lock.unlock();
    ProcessOutcome<int> out = a ? a(std::move(batch)) : ProcessOutcome<int>{};
    lock.lock();
    ++done_;
    cv_.notify_all();
    return out;
  }

  FakeClock clock_;
  std::shared_ptr<test::CaptureLogger> logger_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Batch> calls_;
  size_t done_ = 0;
  std::deque<Answer> script_;
  bool held_ = false;
  AsyncRetry<int> retry_;
};

TEST(AsyncRetry, SendsAtOnceWhenIdleAndTogetherWhileBusy) {
  Harness h;
  ASSERT_TRUE(h.retry().Start(Background()));
  fq::Health before = h.retry().Health();
  EXPECT_EQ(before.Status, "ok");
  EXPECT_EQ(before.Metrics.Find("avg_latency_ms")->AsFloat64().value_or(-1), 0);

  h.Hold();
  h.Add(1);
  ASSERT_TRUE(h.WaitCalls(1));
  h.Add(2);  // while the first send is in progress
  h.Add(3);
  h.Release();
  ASSERT_TRUE(h.WaitCalls(2));
  EXPECT_THAT(h.Calls(), ElementsAre(Batch{1}, Batch{2, 3}));
  fq::Health health = h.Settled(2);
  EXPECT_EQ(Counter(health, "num_data"), 3);
  EXPECT_EQ(Counter(health, "num_requests"), 2);
  EXPECT_EQ(Counter(health, "num_dropped_data"), 0);
  EXPECT_EQ(health.Metrics.Find("component")->AsText().value_or(""), "async_retry");
  ASSERT_TRUE(h.retry().Stop(Background()));
  EXPECT_EQ(h.retry().Health().Status, "nok");
}

TEST(AsyncRetry, RetriesWithBackoffAndJoinsNewItemsToTheWait) {
  Harness h;
  ASSERT_TRUE(h.retry().Start(Background()));
  h.Script(Harness::Fail());
  h.Add(1);
  ASSERT_TRUE(h.WaitDone(1));
  ASSERT_TRUE(h.clock().WaitForArmed(1)) << "the retry timer";
  h.Add(2);  // joins the waiting batch, not sent before the timer fires
  h.clock().Advance(24ms);
  EXPECT_EQ(h.Calls().size(), 1u);
  h.clock().Advance(1ms);  // 25 ms after the failure
  ASSERT_TRUE(h.WaitCalls(2));
  EXPECT_THAT(h.Calls(), ElementsAre(Batch{1}, Batch{1, 2}));
  fq::Health health = h.Settled(2);
  EXPECT_EQ(Counter(health, "num_failed_requests"), 1);
  EXPECT_EQ(Counter(health, "num_retry_failures"), 0);
  EXPECT_EQ(Counter(health, "num_dropped_data"), 0);
}

TEST(AsyncRetry, RetriesOnlyWhatTheSendReturns) {
  Harness h;
  for (int i = 0; i < 5; ++i) h.Add(i);  // kept while stopped, sent together at the start
  h.Script([](std::vector<DataAndExpiration<int>> b) {
    std::vector<DataAndExpiration<int>> failed;
    for (auto& e : b) {
      if (*e.Data % 2 == 0) failed.push_back(e);
    }
    return ProcessOutcome<int>{failed, Error("the even ones failed")};
  });
  ASSERT_TRUE(h.retry().Start(Background()));
  ASSERT_TRUE(h.clock().WaitForArmed(1));
  h.clock().Advance(25ms);
  ASSERT_TRUE(h.WaitCalls(2));
  EXPECT_THAT(h.Calls(), ElementsAre(Batch{0, 1, 2, 3, 4}, Batch{0, 2, 4}));
}

TEST(AsyncRetry, DropsExpiredItemsFromTheFront) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, Duration>> items;  // value, expiry from the start (0: never)
    Batch sent;                                   // every item sent, the last added one included
    int64_t dropped;
  };
  const Case cases[] = {
      {"expired ones before a live one go; one behind it stays",
       {{1, 10ms}, {2, 10ms}, {3, 1h}, {4, 10ms}},
       {3, 4, 99},
       2},
      {"expiring now counts as expired", {{1, 25ms}, {2, 26ms}}, {2, 99}, 1},
      {"the zero time never expires", {{1, 0ms}, {2, 10ms}}, {1, 2, 99}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // Kept while stopped; the clock passes 25 ms before the first attempt.
    for (const auto& [v, in] : c.items) {
      h.Add(v, in == Duration::zero() ? WallTime{} : h.clock().Now() + in);
    }
    h.clock().Advance(25ms);
    ASSERT_TRUE(h.retry().Start(Background()));
    h.Add(99);  // with the others or after them: either way the last item sent
    Batch sent;
    for (size_t n = 1; sent.empty() || sent.back() != 99; ++n) {
      ASSERT_TRUE(h.WaitCalls(n));
      sent = {};
      for (const auto& call : h.Calls()) sent.insert(sent.end(), call.begin(), call.end());
    }
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(Counter(h.retry().Health(), "num_dropped_data"), c.dropped);
  }
}

TEST(AsyncRetry, GivesUpAfterTheBudgetAndStartsAfreshWithTheNextItem) {
  Harness h(100ms);
  for (int i = 0; i < 4; ++i) h.Script(Harness::Fail());
  ASSERT_TRUE(h.retry().Start(Background()));
  h.Add(1);
  ASSERT_TRUE(h.WaitDone(1));
  // Failures at 0, 25, 62.5 and 118.75 ms (pauses of 25, 37.5, 56.25 ms): the last one is past
  // the 100 ms budget, and the item is given up.
  for (size_t done = 2; done <= 4; ++done) {
    ASSERT_TRUE(h.clock().WaitForArmed(1));
    ASSERT_TRUE(h.clock().AdvanceToNext());
    ASSERT_TRUE(h.WaitDone(done));
  }
  h.Add(2);  // taken once the give-up is done: a fresh attempt at once
  ASSERT_TRUE(h.WaitCalls(5));
  EXPECT_THAT(h.Calls(), ElementsAre(Batch{1}, Batch{1}, Batch{1}, Batch{1}, Batch{2}));
  fq::Health health = h.Settled(5);
  EXPECT_EQ(Counter(health, "num_retry_failures"), 1);
  EXPECT_EQ(Counter(health, "num_dropped_data"), 1);
  EXPECT_EQ(Counter(health, "num_failed_requests"), 4);
  size_t logged = 0;
  for (const auto& line : h.log().Lines()) {
    logged += line.starts_with("ERROR ") &&
              line.find(
                  "Failed to process async_sender.test, retries: 3, err: aggregator "
                  "unreachable") != std::string::npos;
  }
  EXPECT_EQ(logged, 1u);
}

TEST(AsyncRetry, AFailureWithNothingToRetryIsCountedOnly) {
  Harness h;
  h.Script([](std::vector<DataAndExpiration<int>>) {
    return ProcessOutcome<int>{{}, Error("rejected for good")};
  });
  ASSERT_TRUE(h.retry().Start(Background()));
  h.Add(1);
  ASSERT_TRUE(h.WaitDone(1));
  h.Add(2);
  ASSERT_TRUE(h.WaitCalls(2)) << "no retry is waiting: the next item goes at once";
  EXPECT_THAT(h.Calls(), ElementsAre(Batch{1}, Batch{2}));
  EXPECT_EQ(Counter(h.Settled(2), "num_failed_requests"), 1);
}

TEST(AsyncRetry, AddNeverWaitsAndKeepsAtMostTheLimit) {
  Harness h;
  // Not started: items are kept without a signal, the oldest beyond the limit dropped.
  for (int i = 0; i < static_cast<int>(kAsyncRetryMaxPending) + 5; ++i) h.Add(i);
  fq::Health stopped = h.retry().Health();
  EXPECT_EQ(stopped.Status, "nok");
  EXPECT_EQ(Counter(stopped, "num_dropped_data"), 5);
  EXPECT_EQ(Counter(stopped, "num_data"), static_cast<int64_t>(kAsyncRetryMaxPending) + 5);
  ASSERT_TRUE(h.retry().Start(Background()));
  ASSERT_TRUE(h.WaitCalls(1)) << "kept items go at the start";
  const Batch first = h.Calls()[0];
  ASSERT_EQ(first.size(), kAsyncRetryMaxPending);
  EXPECT_EQ(first.front(), 5);
}

TEST(AsyncRetry, StopDropsWhatIsQueuedAndIsIdempotent) {
  Harness h;
  EXPECT_TRUE(h.retry().Stop(Background())) << "never started";
  ASSERT_TRUE(h.retry().Start(Background()));
  ASSERT_TRUE(h.retry().Start(Background()));
  h.Script(Harness::Fail());
  h.Add(1);
  ASSERT_TRUE(h.WaitDone(1));
  ASSERT_TRUE(h.clock().WaitForArmed(1));
  ASSERT_TRUE(h.retry().Stop(Background()));
  ASSERT_TRUE(h.retry().Stop(Background()));
  h.clock().Advance(1min);
  EXPECT_EQ(h.Calls().size(), 1u) << "nothing is sent after Stop";
  EXPECT_EQ(Counter(h.retry().Health(), "num_dropped_data"), 0) << "nor counted";
}

}  // namespace
}  // namespace fq::net
