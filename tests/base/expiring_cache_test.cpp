/*
 * Drives a string cache whose entries expire, using a fake clock so that no test waits for real
 * expiry times. The fixture builds a cache with a one-minute default lifetime and a ten-second
 * sweep, and its eviction callback records keys in a mutex-guarded list. Tests then move the clock
 * and look at what reads, updates, pattern deletes, Stop and the sweep do to the entries and to
 * that list.
 */
#include "fq/base/expiring_cache.h"

#include <gtest/gtest.h>

#include <set>

namespace fq {
namespace {

using namespace std::chrono_literals;
using StrCache = cache::ExpiringCache<std::string, std::string>;

struct Evictions {
  std::mutex mu;
  std::vector<std::string> keys;
  void Add(const std::string& k) {
    std::lock_guard l(mu);
    keys.push_back(k);
  }
  // Returns a sorted copy, so tests need not depend on eviction order. The list itself is kept,
  // and a later call sees the earlier keys too.
  std::vector<std::string> Take() {
    std::lock_guard l(mu);
    auto out = keys;
    std::sort(out.begin(), out.end());
    return out;
  }
};

class ExpiringCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = StrCache::NewCache(
        1min, 10s,
        [this](const std::string& k, const cache::Item<std::string>&) { evicted.Add(k); }, clock);
    // A fatal failure in SetUp makes the framework skip the test body, so no test runs with a null
    // cache.
    ASSERT_TRUE(c) << c.error().message();
    cache = std::move(*c);
    // Waits until a timer is armed on the clock. Without this, a test could advance the time
    // before the sweeper had begun to wait.
    ASSERT_TRUE(clock.WaitForArmed(1));
  }
  // The order matters: members are destroyed in reverse, so the cache goes first while the clock
  // and the list used by its callback still exist.
  FakeClock clock;
  Evictions evicted;
  std::unique_ptr<StrCache> cache;
};

// Five seconds lie past the entry's one-second lifetime but short of the ten-second sweep. Get and
// Size still count the entry, so callers must accept expired values until a sweep has run.
TEST_F(ExpiringCacheTest, GetIgnoresExpiryUntilTheSweep) {
  cache->Put("a", "1");
  EXPECT_EQ(cache->Get("a"), "1");
  EXPECT_FALSE(cache->Get("missing"));
  cache->PutWithExpire("short", "x", 1s);
  clock.Advance(5s);  // expired, but not swept yet
  EXPECT_EQ(cache->Get("short"), "x");
  EXPECT_EQ(cache->Size(), 2u);
}

TEST_F(ExpiringCacheTest, ComputeIfAbsentAndUpsert) {
  int calls = 0;
  auto made = cache->ComputeIfAbsent("k", [&]() -> Result<std::optional<std::string>> {
    ++calls;
    return std::optional<std::string>("v");
  });
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, "v");
  auto again = cache->ComputeIfAbsent("k", [&]() -> Result<std::optional<std::string>> {
    ++calls;
    return std::optional<std::string>("other");
  });
  EXPECT_EQ(*again, "v");
  EXPECT_EQ(calls, 1);

  auto nil = cache->ComputeIfAbsent(
      "n", []() -> Result<std::optional<std::string>> { return std::nullopt; });
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().message(), "function provided for key \"n\" generated nil value");
  auto failed = cache->ComputeIfAbsent(
      "f", []() -> Result<std::optional<std::string>> { return Errorf("boom"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "boom");
  // Only "k" is stored: neither the empty value for "n" nor the error for "f" left an entry
  // behind.
  EXPECT_EQ(cache->Size(), 1u);

  cache->UpsertWithFn("u", [](const std::optional<std::string>& old) {
    EXPECT_FALSE(old);
    return std::optional<std::string>("1");
  });
  auto added = cache->Delete("u");
  ASSERT_TRUE(added);
  cache->PutWithExpire("u", "1", 1s);
  clock.Advance(5s);
  // The entry expired four seconds ago but has not been swept, so the function still receives "1"
  // and can dereference it.
  cache->UpsertWithFn("u", [](const std::optional<std::string>& old) {
    return std::optional<std::string>(*old + "2");
  });
  auto item = cache->Delete("u");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->Data, "12");
  // The upsert renewed the lifetime from the current time with the one-minute default, dropping
  // the earlier one-second setting. Added, by contrast, still holds a time before the clock moved.
  EXPECT_EQ(item->Expire, clock.Now() + 1min);
  EXPECT_LT(item->Added, clock.Now());
}

TEST_F(ExpiringCacheTest, DelByPatternRemovesMatchesWithoutCallback) {
  cache->Put("src:a", "1");
  cache->Put("src:b", "2");
  cache->Put("other", "3");
  auto removed = cache->DelByPattern("src:*");
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 2);
  EXPECT_EQ(cache->Size(), 1u);
  // An unclosed bracket is a malformed pattern. It is reported as an error and removes nothing.
  auto bad = cache->DelByPattern("[");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "1 errors occurred:\n\t- syntax error in pattern\n");
  EXPECT_EQ(cache->Size(), 1u);
  EXPECT_TRUE(evicted.Take().empty());
}

TEST_F(ExpiringCacheTest, StopEvictsEverythingThroughTheCallback) {
  cache->Put("a", "1");
  cache->Put("b", "2");
  cache->Put("c", "3");
  cache->Stop();
  // The keys are compared without waiting, so Stop must have finished every callback before it
  // returns.
  EXPECT_EQ(evicted.Take(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(cache->Size(), 0u);
  cache->Stop();  // a second stop returns
}

TEST(ExpiringCache, SweepRemovesExpiredEntriesOnly) {
  FakeClock clock;
  // The mutex, condition variable and list are declared before the cache, so they outlive it and a
  // late callback still finds them.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> evicted;
  auto c = StrCache::NewCache(
      1min, 10s,
      [&](const std::string& k, const cache::Item<std::string>&) {
        std::lock_guard l(mu);
        evicted.push_back(k);
        cv.notify_all();
      },
      clock);
  ASSERT_TRUE(c);
  auto& cache = **c;
  cache.PutWithExpire("short", "x", 1s);
  cache.Put("long", "y");
  ASSERT_TRUE(clock.WaitForArmed(1));
  // At ten seconds the sweep is due: "short" ran out at one second, while "long" has the default
  // minute and must stay.
  clock.Advance(10s);
  {
    std::unique_lock l(mu);
    // The limit is in real time, since the sweep runs apart from this thread. The predicate also
    // covers a callback that fired before the wait began.
    ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return !evicted.empty(); }));
  }
  EXPECT_EQ(evicted, std::vector<std::string>{"short"});
  EXPECT_FALSE(cache.Get("short"));
  EXPECT_EQ(cache.Get("long"), "y");
}

TEST(ExpiringCache, RefusesNonPositiveSweepInterval) { EXPECT_FALSE(StrCache::NewCache(1min, 0s)); }

}  // namespace
}  // namespace fq
