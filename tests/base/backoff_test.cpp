/*
 * Checks how retry pauses are drawn and when retrying stops, with both chance and time under the
 * tests' control. A fixed list of draws stands in for the random source, and a fake clock moves
 * only when told to. The policy is first asked for pauses directly; then whole retry loops run, on
 * a second thread wherever they have to wait, while the test thread waits for the armed timer and
 * moves the clock or cancels the context. The last test covers errors that must not be retried,
 * which the operation has to notice for itself.
 */
#include "fq/base/backoff.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "fq/base/format.h"

namespace fq {
namespace {

using namespace std::chrono_literals;

// Draws a fixed sequence, then repeats the last value.
RandomSource Fixed(std::vector<double> draws) {
  // The position lives behind a shared pointer, so copies of the source continue one sequence. The
  // list must not be empty, as size() - 1 would wrap around.
  auto i = std::make_shared<size_t>(0);
  return [draws = std::move(draws), i] {
    double v = draws[std::min(*i, draws.size() - 1)];
    ++*i;
    return v;
  };
}

TEST(BackoffPolicy, IntervalsGrowToTheCap) {
  FakeClock clock;
  BackoffPolicy policy(clock, Fixed({0.5}));
  policy.initial_interval = 1s;
  // Zero means no time limit here, so the draws can go on at the cap.
  policy.max_elapsed_time = 0s;
  // Makes the policy start from the fields just set.
  policy.Reset();
  // Nominal intervals from 1s; r = 0.5 gives the interval itself, plus half a nanosecond.
  const double nominal_ms[] = {1000,          1500,      2250,       3375,        5062.5,
                               7593.75,       11390.625, 17085.9375, 25628.90625, 38443.359375,
                               57665.0390625, 60000,     60000};
  // Each interval is 1.5 times the one before. After 57665.04 ms the next would be about 86498 ms,
  // so the cap of 60000 ms takes over.
  for (double ms : nominal_ms) {
    SCOPED_TRACE(ms);
    auto pause = policy.Next();
    ASSERT_TRUE(pause);
    const double got_ms = std::chrono::duration<double, std::milli>(*pause).count();
    EXPECT_NEAR(got_ms, ms, 1e-5);
  }
}

TEST(BackoffPolicy, PausesSpreadAroundTheIntervalAndStopAfterTheBudget) {
  FakeClock clock;
  BackoffPolicy policy(clock, Fixed({0.0, 0.999999, 0.0}));
  policy.initial_interval = 200ms;
  policy.max_elapsed_time = 500ms;
  policy.Reset();
  auto first = policy.Next();  // [100ms, 300ms]
  ASSERT_TRUE(first);
  // A draw of 0 gives the low end: half of 200 ms. The next interval is 300 ms, and a draw close
  // to 1 comes close to its high end of 450 ms.
  EXPECT_EQ(*first, 100ms);
  auto second = policy.Next();  // [150ms, 450ms]
  ASSERT_TRUE(second);
  EXPECT_GT(*second, 449ms);
  EXPECT_LE(*second, 450ms);
  // The budget is measured on the clock, which Next does not move, so the two pauses drawn above
  // have used none of it. Exactly 500 ms still passes; one nanosecond more does not.
  clock.Advance(500ms);
  EXPECT_TRUE(policy.Next());  // not yet beyond the budget
  clock.Advance(1ns);
  EXPECT_FALSE(policy.Next());
  policy.Reset();
  EXPECT_EQ(policy.current_interval(), 200ms);
  EXPECT_TRUE(policy.Next());

  BackoffPolicy queue = NewExpBackoff(5s, clock);
  EXPECT_EQ(queue.current_interval(), 50ms);
  EXPECT_EQ(queue.max_elapsed_time, 5s);
}

TEST(DoWithExpBackoff, RetriesOnTheClockUntilSuccess) {
  FakeClock clock;
  int attempts = 0;
  Result<void> result;
  std::thread retry([&] {
    result = DoWithExpBackoff(
        [&]() -> Result<void> {
          if (++attempts < 3) return Errorf("attempt %d failed", attempts);
          return Ok();
        },
        100ms, 10s, clock, Fixed({0.5}));
  });
  for (int i = 0; i < 2; ++i) {
    // Without this wait the clock could be moved before the retry thread has armed its timer, and
    // that thread would then sleep on.
    ASSERT_TRUE(clock.WaitForArmed(1));
    clock.AdvanceToNext();
  }
  // The thread writes result and attempts without a lock, so they may be read only after the join.
  retry.join();
  EXPECT_TRUE(result);
  EXPECT_EQ(attempts, 3);
  // 100ms + 150ms of pauses, each the drawn length.
  EXPECT_EQ(clock.Now() - FakeClock().Now(), 250ms);
}

TEST(DoWithExpBackoff, FirstSuccessReturnsWithoutAPause) {
  FakeClock clock;
  int attempts = 0;
  EXPECT_TRUE(DoWithExpBackoff(
      [&]() -> Result<void> {
        ++attempts;
        return Ok();
      },
      1s, 10s, clock));
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(clock.Armed(), 0u);
}

TEST(DoWithExpBackoff, BudgetSpentReturnsTheLastError) {
  FakeClock clock;
  int attempts = 0;
  Result<void> result;
  std::thread retry([&] {
    result =
        DoWithExpBackoff([&]() -> Result<void> { return Errorf("attempt %d failed", ++attempts); },
                         200ms, 500ms, clock, Fixed({0.999}));
  });
  // Pauses of about 300ms and 450ms: the draw after the second pause is past the budget.
  for (int i = 0; i < 2; ++i) {
    // After the first pause some 300 ms are gone, still within 500 ms, so the second is taken in
    // full although it ends near 750 ms. The third attempt is then the last.
    ASSERT_TRUE(clock.WaitForArmed(1));
    clock.AdvanceToNext();
  }
  retry.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "attempt 3 failed");
  EXPECT_EQ(clock.Armed(), 0u);
}

TEST(DoWithExpBackoffC, ContextEndsTheRetry) {
  FakeClock clock;
  int attempts = 0;
  auto failing = [&]() -> Result<void> { return Errorf("attempt %d failed", ++attempts); };

  // Already ended: one attempt.
  auto [done, cancel_done] = WithCancel(Background(clock));
  cancel_done();
  auto r = DoWithExpBackoffC(done, failing, 1s, 0s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "attempt 1 failed");

  // A pause that would pass the deadline is not taken.
  attempts = 0;
  auto [near, cancel_near] = WithTimeout(Background(clock), 2s);
  // The 2s interval spreads over 1s to 3s, and 1s + 0.9 * 2s = 2.8s. The call runs on the test's
  // own thread, so taking the pause would hang: nobody moves the clock.
  r = DoWithExpBackoffC(near, failing, 2s, 0s, Fixed({0.9}));  // a pause of 2.8s, 2s left
  ASSERT_FALSE(r);
  EXPECT_EQ(attempts, 1);
  cancel_near();

  // Cancelled during a pause: no further attempt.
  attempts = 0;
  auto [ctx, cancel] = WithCancel(Background(clock));
  std::thread retry([&, ctx = ctx] { r = DoWithExpBackoffC(ctx, failing, 1s, 0s); });
  // Makes sure the cancellation falls into the pause. The clock stays still, so the cancel alone
  // can wake the retry.
  ASSERT_TRUE(clock.WaitForArmed(1));
  cancel();
  retry.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "attempt 1 failed");
  EXPECT_EQ(attempts, 1);
}

TEST(NonRetryableError, KeepsTheTextAndIsFoundAlongTheChain) {
  Error cause = Error::Sentinel("secret not found");
  Error marked = MarkNonRetryable(cause);
  EXPECT_EQ(marked.message(), "secret not found");
  Error chain = Errorf("lookup failed, err: %w", Errorf("fetch: %w", marked));
  auto found = FindNonRetryable(chain);
  ASSERT_TRUE(found);
  // What comes back is the marked cause itself, without the wrapping texts.
  EXPECT_TRUE(found->SameAs(cause));
  EXPECT_TRUE(chain.Is(cause));
  // Marking left cause unchanged; the mark is on the error that MarkNonRetryable returned.
  EXPECT_FALSE(FindNonRetryable(Errorf("plain: %w", cause)));

  // The operation ends the retry itself when it finds the mark.
  FakeClock clock;
  std::optional<Error> kept;
  int attempts = 0;
  auto r = DoWithExpBackoff(
      [&]() -> Result<void> {
        ++attempts;
        Error err = Errorf("request failed: %w", MarkNonRetryable(Error("403 Forbidden")));
        if (auto inner = FindNonRetryable(err)) {
          kept = *inner;
          // Ok ends the loop, so a true result does not mean that the request worked. The real
          // error leaves through kept, which the caller must check.
          return Ok();
        }
        return err;
      },
      1s, 10s, clock);
  EXPECT_TRUE(r);
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(kept->message(), "403 Forbidden");
}

}  // namespace
}  // namespace fq
