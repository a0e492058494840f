#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include "fq/base/format.h"
#include "fq/output/outputbuffer/client.h"
#include "output/outputbuffer_fixture.h"
#include "support/capture_logger.h"
#include "support/small_fs.h"
#include "support/temp_dir.h"

namespace fq::output::outputbuffer {
namespace {

using namespace std::chrono_literals;

int SegmentFiles(const std::string& dir) {
  int n = 0;
  for (const auto& f : std::filesystem::directory_iterator(dir)) {
    if (f.path().extension() == ".seg") ++n;
  }
  return n;
}

using test_support::Fixture;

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

// Records taken leave the disk: once the last live record of the oldest segments is taken, their
// files go, and an empty buffer holds no segment at all.
TEST(OutputBuffer, TakenRecordsLeaveTheDisk) {
  Fixture f;
  test::TempDir dir("obgc");
  // A small limit makes small segments, so the records spread over several.
  Config cfg{.Path = dir.Path("s"), .TTL = 1h, .MaxSize = 1 << 20};
  auto c = f.Make(cfg);
  const std::string value(10'000, 'v');
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(c->Save(Sprintf("p#%03d", i), value, 1h));
  EXPECT_GE(SegmentFiles(cfg.Path), 3);
  EXPECT_EQ(c->Count(), 60);
  for (int i = 0; i < 30; ++i) {
    auto got = c->PopMin("p#", "p#z");
    ASSERT_TRUE(got && *got && (*got)->value);
  }
  const int64_t half = c->DiskSize();
  EXPECT_LT(half, 45 * 10'000) << "the segments taken are gone";
  while (true) {
    auto got = c->PopMin("p#", "p#z");
    ASSERT_TRUE(got);
    if (!*got) break;
  }
  EXPECT_EQ(c->Count(), 0);
  EXPECT_EQ(c->TotalSize(), 0);
  EXPECT_EQ(c->DiskSize(), 0);
  EXPECT_EQ(SegmentFiles(cfg.Path), 0);
}

// What Save accepted is found again by the next client, what was taken is not; a record cut
// short by a crash is dropped without hiding the records before it, and the folder is held by
// one client at a time.
TEST(OutputBuffer, AReopenedStoreHoldsWhatWasSavedAndNotWhatWasTaken) {
  Fixture f;
  test::TempDir dir("obreopen");
  Config cfg{.Path = dir.Path("s"), .TTL = 1h, .MaxSize = 0};
  {
    auto c = f.Make(cfg);
    ASSERT_TRUE(c->Save("p#1", "one", 1h));
    ASSERT_TRUE(c->Save("p#2", "two", 1h));
    ASSERT_TRUE(c->Save("p#3", "three", 1h));
    ASSERT_TRUE(c->Save("p#4", "short-lived", 1min));
    ASSERT_TRUE(c->Delete("p#2"));
    auto peeked = c->PeekMin("p#", "p#z");
    ASSERT_TRUE(peeked && *peeked);
    EXPECT_EQ((*peeked)->value, "one");
    Config other = cfg;
    auto second = New(f.log.logger, "S-Streamer", other, f.clock);
    ASSERT_TRUE(second);
    auto refused = (*second)->Start();
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message(), ::testing::HasSubstr("failed to open the underlying"));
    // The client writes nothing at its end (each Save was on disk when it returned), so what
    // follows is what a crash leaves, with a record torn by it.
  }
  for (const auto& file : std::filesystem::directory_iterator(cfg.Path)) {
    if (file.path().extension() != ".seg") continue;
    std::ofstream(file.path(), std::ios::binary | std::ios::app) << std::string("\x20\0\0", 3);
  }
  f.clock.Advance(2min);
  Config again = cfg;
  auto c = f.Make(again);
  std::vector<std::string> expired;
  c->OnExpired([&](const std::string& key, const std::string& value) {
    expired.push_back(key + "=" + value);
  });
  auto purged = c->PurgeExpired();
  ASSERT_TRUE(purged);
  EXPECT_EQ(*purged, 1);
  EXPECT_EQ(expired, std::vector<std::string>{"p#4=short-lived"})
      << "what expired while no client ran is handed to the owner";
  EXPECT_EQ(c->Count(), 2) << "p#1 and p#3; p#2 was taken";
  auto first = c->PopMin("p#", "p#z");
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->value, "one");
  auto second = c->PopMin("p#", "p#z");
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->value, "three");
  ASSERT_TRUE(c->Save("p#5", "after the tear", 1h));
  ASSERT_TRUE(c->Stop());
  auto last = f.Make(again);
  auto got = last->PopMin("p#", "p#z");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->value, "after the tear");
}

// The segment files of a store, oldest first.
std::vector<std::filesystem::path> Segments(const std::string& dir) {
  std::vector<std::filesystem::path> out;
  for (const auto& f : std::filesystem::directory_iterator(dir)) {
    if (f.path().extension() == ".seg") out.push_back(f.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// `n` bytes that read as nothing, the same in every run.
std::string Garbage(size_t n) {
  std::mt19937 random(7);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(random());
  return out;
}

void Overwrite(const std::filesystem::path& file, size_t at, std::string_view bytes) {
  std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(static_cast<std::streamoff>(at));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Damage on disk found at the next start: each damaged record is skipped on its own, named (key
// and note) to the owner unless a later record took it, and warned about with its segment; the
// records around it are read as usual. The last record of a store that was not closed (a crash)
// may have been cut short while it was written: that one was never kept and is not reported.
TEST(OutputBuffer, DamagedRecordsAreSkippedOneByOneAndReported) {
  namespace fs = std::filesystem;
  using Segs = std::vector<fs::path>;
  struct Case {
    std::string name;
    std::function<void(const Segs&)> damage;
    std::vector<std::string> damaged;  // the keys reported
    int64_t live;
    std::string warning;
    std::string taken = "";  // a key taken before the stop
    bool crashed = false;    // the store was not closed
    // The first record kept again under a new key (the same origin) and then taken.
    bool copied = false;
  };
  constexpr int kRecords = 18;
  const Case cases[] = {
      {"the newest segment cut by 100 bytes",
       [](const Segs& s) { fs::resize_file(s.back(), fs::file_size(s.back()) - 100); },
       {"p#017"},
       kRecords - 1,
       "1 damaged records are lost"},
      {"4 KiB of garbage over the end of one record and the start of the next",
       [](const Segs& s) { Overwrite(s[0], 9'000, Garbage(4096)); },
       {"p#000", "p#001"},
       kRecords - 2,
       "2 damaged records are lost"},
      {"garbage after the last record of a segment",
       [](const Segs& s) {
         std::ofstream(s[1], std::ios::binary | std::ios::app) << Garbage(4096);
       },
       {},
       kRecords,
       "4096 bytes that hold no readable record"},
      {"an emptied segment",
       [](const Segs& s) { fs::resize_file(s[1], 0); },
       {},
       kRecords - 6,
       "is empty: the records it held are lost"},
      {"a damaged record that was taken before the stop",
       [](const Segs& s) { Overwrite(s[0], 3'000, Garbage(100)); },
       {},
       kRecords - 1,
       "0 damaged records are lost, their lines counted as dropped; 1 were taken before",
       "p#000"},
      {"the last record cut short by a crash",
       [](const Segs& s) { fs::resize_file(s.back(), fs::file_size(s.back()) - 100); },
       {},
       kRecords - 1,
       "left unfinished; it had not been kept",
       "",
       true},
      {"a damaged copy of a record whose removal the damage took",
       [](const Segs& s) { fs::resize_file(s.back(), fs::file_size(s.back()) - 400); },
       {},
       kRecords,
       "0 damaged records are lost, their lines counted as dropped; 1 were taken",
       "",
       false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    test::TempDir dir("obdamage");
    // 64 KiB segments of six records each.
    Config cfg{.Path = dir.Path("s"), .TTL = 1h, .MaxSize = 256 << 10};
    {
      auto client = f.Make(cfg);
      for (int i = 0; i < kRecords; ++i) {
        const std::string key = Sprintf("p#%03d", i);
        ASSERT_TRUE(client->Save(key, std::string(10'000, 'a' + i % 26), 1h, key,
                                 Sprintf("log=%d", 100 + i)));
      }
      if (c.copied) {
        ASSERT_TRUE(client->Save("p#900", std::string(10'000, 'a'), 1h, "p#000", "log=100"));
        ASSERT_TRUE(client->Delete("p#000"));
      }
      if (!c.taken.empty()) {
        ASSERT_TRUE(client->Delete(c.taken));
      }
      ASSERT_TRUE(client->Stop());
    }
    if (c.crashed) fs::remove(fs::path(cfg.Path) / "CLOSED");
    const Segs segs = Segments(cfg.Path);
    ASSERT_EQ(segs.size(), c.copied ? 4u : 3u);
    c.damage(segs);
    Config again = cfg;
    auto made = New(f.log.logger, "S-Streamer", again, f.clock);
    ASSERT_TRUE(made);
    std::vector<std::string> reported;
    (*made)->OnDamaged([&](const std::string& key, const std::string& note, const Error& why) {
      reported.push_back(key);
      EXPECT_EQ(note, Sprintf("log=%d", 100 + std::stoi(key.substr(2)) % 900));
      EXPECT_THAT(why.message(), ::testing::HasSubstr(".seg"));
    });
    ASSERT_TRUE((*made)->Start());
    EXPECT_EQ(reported, c.damaged);
    EXPECT_EQ((*made)->Count(), c.live);
    EXPECT_TRUE(f.log.Has(c.warning)) << ::testing::PrintToString(f.log.Messages());
    // What is live reads whole, oldest first.
    int64_t read = 0;
    while (true) {
      auto got = (*made)->PopMin("p#", "p#z");
      ASSERT_TRUE(got) << got.error().message();
      if (!*got) break;
      ASSERT_TRUE((*got)->value);
      EXPECT_EQ((*got)->value->size(), 10'000u);
      ++read;
    }
    EXPECT_EQ(read, c.live);
  }
}

// On a full disk a Save fails and leaves nothing half written; the store goes on serving what it
// holds, and takes writes again once there is room.
TEST(OutputBuffer, AFullDiskRefusesSavesUntilThereIsRoomAgain) {
  test::SmallFs fs("obfull", 1 << 20);
  if (!fs.ok()) GTEST_SKIP() << fs.error();
  Fixture f;
  Config cfg{.Path = fs.Path("s"), .TTL = 1h, .MaxSize = 0};
  auto c = f.Make(cfg);
  fs.Fill(200 << 10);
  const std::string value(20'000, 'v');
  int saved = 0;
  std::optional<Error> refused;
  for (int i = 0; i < 40 && !refused; ++i) {
    auto r = c->Save(Sprintf("p#%03d", i), value, 1h);
    if (r) {
      ++saved;
    } else {
      refused = r.error();
    }
  }
  ASSERT_TRUE(refused) << "the disk never filled";
  EXPECT_THAT(refused->message(), ::testing::HasSubstr("No space left on device"));
  EXPECT_GT(saved, 0);
  EXPECT_EQ(c->Count(), saved);
  EXPECT_FALSE(c->Save("p#zzz", value, 1h)) << "still full";
  auto oldest = c->PeekMin("p#", "p#z");
  ASSERT_TRUE(oldest && *oldest);
  EXPECT_EQ((*oldest)->value, value);
  // Taking records needs no room: a removal that cannot be written still frees the segments
  // whose records are all taken.
  for (int i = 0; i < saved / 2; ++i) (void)c->PopMin("p#", "p#z");
  fs.Unfill();
  ASSERT_TRUE(c->Save("p#900", "back", 1h));
  const int64_t kept = c->Count();
  ASSERT_TRUE(c->Stop());
  Config again = cfg;
  auto reopened = f.Make(again);
  EXPECT_EQ(reopened->Count(), kept) << "every record Save accepted, none it refused";
}

}  // namespace
}  // namespace fq::output::outputbuffer
