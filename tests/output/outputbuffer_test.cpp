#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fq/output/outputbuffer/client.h"
#include "support/capture_logger.h"
#include "support/temp_dir.h"

namespace fq::output::outputbuffer {
namespace {

using namespace std::chrono_literals;

struct Fixture {
  test::CaptureLogger log;
  FakeClock clock;
  std::unique_ptr<Client> Make(Config& cfg) {
    auto c = New(log.logger, "S-Streamer", cfg, clock);
    EXPECT_TRUE(c);
    auto started = (*c)->Start();
    EXPECT_TRUE(started) << started.error().message();
    return std::move(*c);
  }
};

TEST(OutputBuffer, NewDefaultsTTLAndMeasuresMissingDirAsZero) {
  Fixture f;
  Config cfg{.Path = "/nonexistent/fq-output-buffer", .TTL = 0s, .MaxSize = 0};
  auto c = New(f.log.logger, "S", cfg, f.clock);
  ASSERT_TRUE(c);
  EXPECT_EQ(cfg.TTL, kDefaultTTL);
  EXPECT_EQ((*c)->TotalSize(), 0);
  EXPECT_TRUE(f.log.Has("Error querying dir size for /nonexistent/fq-output-buffer"));
  EXPECT_EQ((*c)->Name(), "output-buffer-S");
}

TEST(OutputBuffer, PopMinTakesOldestWithinRangeOnce) {
  Fixture f;
  Config cfg;  // in memory
  auto c = f.Make(cfg);
  auto none = c->PopMin("p#", "p#z");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  ASSERT_TRUE(c->Save("p#2", "two", 1min));
  ASSERT_TRUE(c->Save("p#1", "one", 1min));
  ASSERT_TRUE(c->Save("q#0", "other", 1min));
  ASSERT_TRUE(c->Save("p#9", "late", 1min));

  auto first = c->PopMin("p#", "p#5");
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->key, "p#1");
  EXPECT_EQ((*first)->value, "one");
  auto second = c->PopMin("p#", "p#5");
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->key, "p#2");
  auto beyond = c->PopMin("p#", "p#5");
  ASSERT_TRUE(beyond && *beyond);
  EXPECT_EQ((*beyond)->key, "p#9");
  EXPECT_FALSE((*beyond)->value) << "a key beyond the end is reported, not taken";
  auto again = c->PopMin("p#", "p#z");
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->key, "p#9");
  EXPECT_EQ((*again)->value, "late");
}

TEST(OutputBuffer, ExpiredEntriesAreNeverReturnedAndLeaveTheEstimate) {
  Fixture f;
  Config cfg;
  auto c = f.Make(cfg);
  ASSERT_TRUE(c->Save("p#1", "short", 1s));
  ASSERT_TRUE(c->Save("p#2", "long", 1h));
  const int64_t before = c->TotalSize();
  EXPECT_EQ(before, 3 + 5 + 3 + 4);
  f.clock.Advance(2s);
  auto got = c->PopMin("p#", "p#z");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->key, "p#2") << "the expired p#1 is skipped";
  EXPECT_EQ(c->TotalSize(), 0);

  ASSERT_TRUE(c->Save("p#3", "x", 1s));
  f.clock.Advance(2s);
  auto purged = c->PurgeExpired();
  ASSERT_TRUE(purged);
  EXPECT_EQ(*purged, 1);
  EXPECT_EQ(c->TotalSize(), 0);
}

TEST(OutputBuffer, MaxSizeAndReopenAfterStop) {
  Fixture f;
  test::TempDir dir("ob");
  Config cfg{.Path = dir.Path("s"), .TTL = 1h, .MaxSize = 10};
  {
    auto c = f.Make(cfg);
    EXPECT_FALSE(c->ExceedMaxSize());
    ASSERT_TRUE(c->Save("p#1", "1234567", 1h));  // 3 + 7 = 10
    EXPECT_TRUE(c->ExceedMaxSize());
    ASSERT_TRUE(c->Stop());
    ASSERT_TRUE(c->Stop()) << "a second Stop does nothing";
    EXPECT_FALSE(c->Save("p#2", "x", 1h)) << "a closed store refuses writes";
  }
  Config again{.Path = dir.Path("s"), .TTL = 1h, .MaxSize = 0};
  auto c = f.Make(again);
  EXPECT_GT(c->TotalSize(), 0) << "the estimate starts from the files on disk";
  auto got = c->PopMin("p#", "p#z");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->value, "1234567");
}

}  // namespace
}  // namespace fq::output::outputbuffer
