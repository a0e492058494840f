#include "fq/ingest/file/tick_wheel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "fq/base/turn_pool.h"
#include "fq/ingest/file/seeker.h"
#include "fq/ingest/file/tailer.h"
#include "fq/ingest/file/trigger.h"
#include "fq/ingest/pace/adjuster.h"
#include "ingest/tailing_fakes.h"

namespace fq::ingest::file {
namespace {

using namespace std::chrono_literals;
using ingest::testing::AppendFile;
using ingest::testing::CountingIngester;
using ingest::testing::Numbered;
using ingest::testing::SetAge;
using ingest::testing::TempDir;
using ingest::testing::WriteFile;

// How many ticks are waiting in `ticks` (at most one: the queue drops the rest).
int Pending(TickWheel::Ticks& ticks) {
  int n = 0;
  while (ticks.C().TryReceive()) ++n;
  return n;
}

// A tick queue holds one tick and drops the rest; a receiver waiting in a Select, and a loop on
// a pool, are woken by the next tick, however many ticks came and went before.
TEST(TickQueue, HoldsOneTickAndWakesWhoWaits) {
  TickQueue queue;
  const WallTime t0 = WallTime() + 1s;
  EXPECT_FALSE(queue.TryReceive());
  EXPECT_FALSE(queue.ReceiveFor(1ms)) << "nothing offered";
  queue.Offer(t0);
  queue.Offer(t0 + 1s);
  EXPECT_EQ(queue.TryReceive(), t0) << "the first pending tick stays, the later is dropped";
  EXPECT_FALSE(queue.TryReceive());

  std::optional<WallTime> got;
  std::thread offer([&] { queue.Offer(t0 + 2s); });  // mostly while the receiver waits
  got = queue.ReceiveFor(60s);
  offer.join();
  EXPECT_EQ(got, t0 + 2s) << "a receiver already waiting is woken";

  TurnPool pool("tick-queue-test", 2);
  std::optional<WallTime> tick;
  Channel<int> seen(8);
  PooledLoop loop(pool, {queue.Case(tick), NoTicksCase()}, [&](int fired) {
    EXPECT_EQ(fired, 0) << "the case that never fires does not";
    (void)seen.TrySend(static_cast<int>((*tick - t0) / 1s));
    return *tick < t0 + 4s;
  });
  loop.Start();
  for (int i = 3; i <= 4; ++i) {
    queue.Offer(t0 + i * 1s);
    auto n = seen.ReceiveFor(60s);
    ASSERT_TRUE(n) << "tick " << i;
    EXPECT_EQ(*n, i);
  }
  loop.Join();
  EXPECT_TRUE(loop.ended());
}

// On an injected clock a parked read tick stays on the clock: it is held back while the file is
// unchanged and given at its own time once the file changed, a lag tick parked with it goes on.
TEST(TickWheel, AParkedReadTickWaitsForAChangeOfItsFile) {
  TempDir dir("wheel");
  FakeClock clock;
  const auto path = dir.Path("app.log");
  WriteFile(path, "one\n");
  auto wheel = TickWheel::For(clock);
  auto watch = wheel->NewWatch(path);
  auto reads = wheel->NewTicks(1s, watch, /*counted=*/true).value();
  auto lag = wheel->NewTicks(3s, watch, /*counted=*/false).value();
  EXPECT_EQ(clock.Armed(), 2u) << "a call for each, as the clock's tickers have";

  clock.Advance(1s);
  EXPECT_EQ(Pending(*reads), 1);
  EXPECT_FALSE(watch->Park(3)) << "the file is not the size read";
  ASSERT_TRUE(watch->Park(4));
  EXPECT_TRUE(watch->Park(4)) << "parked already";
  EXPECT_EQ(wheel->Parked(), 1u);
  for (int i = 0; i < 4; ++i) clock.Advance(1s);
  EXPECT_EQ(Pending(*reads), 0) << "nothing changed";
  EXPECT_EQ(Pending(*lag), 1) << "lag ticks are not held back on an injected clock";
  EXPECT_EQ(watch->TakeSkipped(), 4);
  EXPECT_EQ(watch->TakeSkipped(), 0);

  AppendFile(path, "two\n");
  EXPECT_EQ(Pending(*reads), 0) << "not before its time";
  clock.Advance(1s);
  EXPECT_EQ(Pending(*reads), 1) << "a write followed by a tick is read at that tick";
  EXPECT_FALSE(watch->parked());
  EXPECT_EQ(watch->TakeSkipped(), 0);
  clock.Advance(1s);
  EXPECT_EQ(Pending(*reads), 1);

  // A notice read after the last tick keeps the next park from happening: the file changed.
  AppendFile(path, "three\n");
  EXPECT_FALSE(watch->Park(14));
  EXPECT_TRUE(watch->Park(14));

  // Renamed away and replaced: the folder's notice about the path wakes it.
  std::filesystem::rename(path, path + ".1");
  clock.Advance(1s);
  EXPECT_EQ(Pending(*reads), 1);
  WriteFile(path, "");
  EXPECT_FALSE(watch->Park(14)) << "another file is at the path now";
  EXPECT_TRUE(watch->Park(0));
  WriteFile(dir.Path("other.log"), "x\n");
  clock.Advance(1s);
  EXPECT_EQ(Pending(*reads), 0) << "another file of the folder does not wake it";
  EXPECT_EQ(watch->TakeSkipped(), 1);

  // However long nothing changes, the file is looked at again after kParkedRecheck.
  for (int i = 2; i < 300; ++i) clock.Advance(1s);
  EXPECT_EQ(Pending(*reads), 0);
  clock.Advance(1s);
  EXPECT_EQ(Pending(*reads), 1);
  EXPECT_EQ(watch->TakeSkipped(), 298);
}

// A parked watch's stamp stays while the kernel tells of no change to its file and is gone at the
// first notice (read at the call itself, before the watch's next tick); a park gives a new one.
TEST(TickWheel, AParkStampHoldsUntilTheFileChanges) {
  TempDir dir("wheel");
  FakeClock clock;
  const auto path = dir.Path("app.log");
  const auto other = dir.Path("other.log");
  WriteFile(path, "one\n");
  WriteFile(other, "x\n");
  auto wheel = TickWheel::For(clock);
  auto watch = wheel->NewWatch(path);
  auto reads = wheel->NewTicks(1s, watch, /*counted=*/true).value();
  const std::vector<std::string> paths{path, other, dir.Path("none.log")};
  EXPECT_THAT(wheel->UnchangedSince(paths), ::testing::ElementsAre(0, 0, 0)) << "not parked";
  ASSERT_TRUE(watch->Park(4));
  const auto first = wheel->UnchangedSince(paths);
  ASSERT_NE(first[0], 0u);
  EXPECT_EQ(first[1], 0u) << "no watch of its own";
  AppendFile(other, "y\n");
  clock.Advance(1s);
  EXPECT_EQ(wheel->UnchangedSince(paths), first) << "another file of the folder";

  struct Change {
    const char* what;
    std::function<void()> make;
  };
  const std::vector<Change> changes{
      {"written", [&] { AppendFile(path, "two\n"); }},
      {"time set", [&] { SetAge(path, clock.Now(), 1h); }},
      {"renamed away", [&] { std::filesystem::rename(path, path + ".1"); }},
      {"replaced",
       [&] {
         WriteFile(path + ".new", "one\n");
         std::filesystem::rename(path + ".new", path);
       }},
      {"deleted", [&] { std::filesystem::remove(path); }},
  };
  uint64_t last = 0;
  for (const auto& change : changes) {
    if (!std::filesystem::exists(path)) WriteFile(path, "one\n");
    const auto size = static_cast<int64_t>(std::filesystem::file_size(path));
    (void)watch->Park(size);  // a notice of the re-creation may refuse the first
    if (!watch->parked()) {
      ASSERT_TRUE(watch->Park(size)) << change.what;
    }
    const uint64_t stamp = wheel->UnchangedSince(paths)[0];
    EXPECT_NE(stamp, 0u) << change.what;
    EXPECT_NE(stamp, last) << change.what << ": a new park, a new stamp";
    last = stamp;
    change.make();
    EXPECT_EQ(wheel->UnchangedSince(paths)[0], 0u) << change.what;
    clock.Advance(1s);
    (void)Pending(*reads);
  }
}

// On the process's clock parked ticks leave the wheel: no call is armed for them until the
// kernel's notice about the file, read by the wheel's thread, puts them back at their phase.
TEST(TickWheel, ParkedTicksLeaveTheWheelUntilTheFileChanges) {
  TempDir dir("wheel");
  FakeClock clock;
  const auto path = dir.Path("app.log");
  WriteFile(path, "");
  auto wheel = std::make_shared<TickWheel>(clock, /*parks_off_wheel=*/true);
  auto watch = wheel->NewWatch(path);
  auto reads = wheel->NewTicks(1s, watch, true).value();
  auto lag = wheel->NewTicks(1s, watch, false).value();
  EXPECT_EQ(clock.Armed(), 1u) << "one call for every tick";
  clock.Advance(1s + kTickGrid);  // phases are on the grid
  EXPECT_EQ(Pending(*reads), 1);
  EXPECT_EQ(Pending(*lag), 1);
  ASSERT_TRUE(watch->Park(0));
  EXPECT_EQ(wheel->Scheduled(), 0u);
  EXPECT_EQ(clock.Armed(), 1u) << "only the recheck";
  clock.Advance(10s);
  EXPECT_EQ(Pending(*reads), 0);
  EXPECT_EQ(Pending(*lag), 0);
  clock.Advance(500ms);  // half a period past the last tick due: none is given at the notice

  AppendFile(path, "one\n");
  for (int i = 0; i < 3000 && wheel->Scheduled() < 2; ++i) {
    std::this_thread::sleep_for(10ms);  // the wheel's thread reads the notice
  }
  ASSERT_EQ(wheel->Scheduled(), 2u);
  EXPECT_FALSE(watch->parked());
  EXPECT_EQ(watch->TakeSkipped(), 10) << "the ticks due while parked";
  clock.Advance(1s);
  EXPECT_EQ(Pending(*reads), 1) << "at its phase again";
  EXPECT_EQ(Pending(*lag), 1);
}

TEST(TickWheel, AFileThatCannotBeWatchedIsNotParked) {
  TempDir dir("wheel");
  FakeClock clock;
  auto wheel = TickWheel::For(clock);
  auto gone = wheel->NewWatch(dir.Path("missing.log"));
  EXPECT_FALSE(gone->Park(0));
  EXPECT_FALSE(wheel->NewTicks(0s, gone, true)) << "a period of 0 is refused";
}

// The read signals a parked tailer held back count in its seeker as the reads of an unchanged
// file they would have been: the shares shrink and the counters count, cycle for cycle.
// A started tailer of a one-line file, at the file's end, on the test's clock.
struct TailerOnTheWheel {
  TempDir dir{"wheel"};
  ingest::testing::Run run;
  const std::string path = dir.Path("app.log");
  std::shared_ptr<CountingIngester> sink = std::make_shared<CountingIngester>();
  std::shared_ptr<Tailer> t;
  std::shared_ptr<TickWheel::Watch> watch;

  // False when the tailer did not start with its two ticks and a watch to park with.
  bool Start() {
    WriteFile(path, "skipped\n");
    model::SourceDef source;
    source.Type = "File";
    source.Path = path;
    t = NewTailer(run.View(), sink, nullptr, nullptr, nullptr, source, false, false, {});
    if (!t->Start(Background()) || !run.run.clock.WaitForArmed(2)) return false;
    watch = t->GetTrigger().ParkingWatch();
    return watch != nullptr;
  }
};

TEST(TickWheel, AParkedTailerCountsTheReadsItHeldBack) {
  TailerOnTheWheel w;
  ASSERT_TRUE(w.Start());
  constexpr int kIdle = 12;
  for (int i = 0; i < kIdle; ++i) {
    w.run.run.clock.Advance(1s);
    // Each turn runs on the read pool: the next tick waits until it parked or read.
    for (int k = 0; k < 3000 && i == 0 && !w.watch->parked(); ++k) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(w.watch->parked());
  AppendFile(w.path, Numbered(0, 2));
  w.run.run.clock.Advance(1s);
  ASSERT_TRUE(w.sink->Wait(2));
  const auto health = w.t->GetSeeker().Health();  // the read is counted before its lines go on
  ASSERT_TRUE(w.t->Stop(Context()));

  // What the reads would have been: kIdle with nothing, then the one that found the lines.
  pace::PaceAdjuster adjuster(w.run.run.log, 0, 0, 0, 0);
  int64_t share = 0, total = 0;
  for (int i = 0; i < kIdle; ++i) {
    share = adjuster.GetSeekShare(share, 0);
    total += share;
  }
  total += adjuster.GetSeekShare(share, 0);
  EXPECT_EQ(health.Metrics.Find("seek_count")->AsInt64(), kIdle + 1);
  EXPECT_DOUBLE_EQ(*health.Metrics.Find("avg_seek_share")->AsFloat64(),
                   static_cast<double>(total) / (kIdle + 1));
  EXPECT_EQ(health.Metrics.Find("total_seeked_bytes")->AsInt64(), 24);
}

// A parked tailer keeps no read or framing room; the lines after the park are read whole: one
// appended, the first of a file rotated in while parked, and one written in two parts (the first
// part keeps the tailer from parking, so it is held across the reads in between).
TEST(TickWheel, AParkedTailerLetsGoOfItsRoomAndReadsTheNextLinesWhole) {
  TailerOnTheWheel w;
  ASSERT_TRUE(w.Start());
  // Ticks until `n` lines are in (each turn runs on the read pool, so each tick waits a little
  // for its outcome), or until the tailer parked with `n` lines in.
  auto tick_until = [&](size_t n, bool parked) {
    for (int i = 0; i < 60; ++i) {
      w.run.run.clock.Advance(1s);
      for (int k = 0; k < 200; ++k) {
        if (w.sink->Lines().size() >= n && (!parked || w.watch->parked())) return true;
        std::this_thread::sleep_for(5ms);
      }
    }
    return false;
  };
  AppendFile(w.path, Numbered(0, 300));
  ASSERT_TRUE(tick_until(300, /*parked=*/true));

  AppendFile(w.path, "written while parked\n");
  ASSERT_TRUE(tick_until(301, /*parked=*/true));
  EXPECT_EQ(w.sink->Lines().back(), "written while parked");

  std::filesystem::rename(w.path, w.path + ".1");
  WriteFile(w.path, "the first line of the new file\n");
  ASSERT_TRUE(tick_until(302, /*parked=*/true));
  EXPECT_EQ(w.sink->Lines().back(), "the first line of the new file");

  AppendFile(w.path, "a line written ");
  for (int i = 0; i < 3; ++i) w.run.run.clock.Advance(1s);
  AppendFile(w.path, "in two parts\n");
  ASSERT_TRUE(tick_until(303, /*parked=*/true));
  EXPECT_EQ(w.sink->Lines().back(), "a line written in two parts");
  ASSERT_TRUE(w.t->Stop(Context()));
  EXPECT_EQ(w.sink->Lines().size(), 303u) << "no line twice, none cut";
}

}  // namespace
}  // namespace fq::ingest::file
