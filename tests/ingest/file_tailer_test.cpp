#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>

#include "fq/base/task.h"
#include "fq/ingest/cursor/provider.h"
#include "fq/ingest/file/paths.h"
#include "fq/ingest/file/seeker.h"
#include "fq/ingest/file/tailer.h"
#include "fq/ingest/framing/separator.h"
#include "fq/model/completion.h"
#include "ingest/tailing_fakes.h"
#include "support/health_summary.h"

namespace fq::ingest::file {
namespace {

using namespace std::chrono_literals;
using ingest::testing::AppendFile;
using ingest::testing::CountingIngester;
using ingest::testing::Numbered;
using ingest::testing::SetAge;
using ingest::testing::TempDir;
using ingest::testing::WriteFile;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

struct Fixture {
  TempDir dir{"tailer"};
  ingest::testing::Run run;
  std::shared_ptr<CountingIngester> sink = std::make_shared<CountingIngester>();
  std::shared_ptr<cursor::Provider> store;

  model::SourceDef Source(std::string path, bool persisting = false) {
    model::SourceDef s;
    s.Type = "File";
    s.Path = std::move(path);
    s.EnablePersistingCursor = persisting;
    return s;
  }
  std::shared_ptr<cursor::Provider> OpenStore(std::string folder = "") {
    if (folder.empty()) folder = dir.path().string();
    auto p = cursor::NewProvider(folder, "cursor.json", 10s, run.run.log.logger, run.run.clock);
    EXPECT_TRUE(p);
    return *p;
  }
  std::shared_ptr<Tailer> Make(const model::SourceDef& source,
                               std::vector<TailerOption> options = {}) {
    return NewTailer(run.View(), sink, store, nullptr, nullptr, source, false, false, options);
  }
  // One read cycle of the polling task, done in the test's thread.
  static void Cycle(Tailer& t) { t.PollOnce(); }
  static void Drain(Tailer& t, int cycles = 8) {
    for (int i = 0; i < cycles; ++i) Cycle(t);
  }
};

TEST(Seeker, InitialPosition) {
  struct Case {
    const char* name;
    std::string age_limit;
    Duration age;
    int64_t lookback;
    int64_t want;
    const char* log = "";
  };
  const Case cases[] = {
      {"existing content is skipped", "", 1h, 0, 10'000},
      {"look-back", "", 1h, 4096, 5'904},
      {"look-back beyond the start", "", 1h, 20'000, 0},
      {"a fresh file is read from its start", "10m", 2min, 0, 0,
       "File is fresh so seeker will start cursor from 0"},
      {"an old file is not", "10m", 20min, 0, 10'000},
      {"an invalid age limit", "ten", 0s, 0, 10'000,
       "FQ_FRESH_FILE_AGE_LIMIT: \"ten\" is not valid duration. will use default age limit 0s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const auto path = f.dir.Path("app.log");
    WriteFile(path, std::string(10'000, 'x'));
    SetAge(path, f.run.run.clock.Now(), c.age);
    f.run.vars.Set("FQ_FRESH_FILE_AGE_LIMIT", c.age_limit);
    std::vector<TailerOption> options;
    if (c.lookback > 0) options.push_back(WithInitialLookBack(c.lookback));
    auto t = f.Make(f.Source(path), options);
    EXPECT_EQ(t->GetSeeker().position(), c.want);
    EXPECT_EQ(t->GetSeeker().initial_skip(), c.want);
    if (*c.log) {
      EXPECT_TRUE(f.run.run.log.Has(c.log));
    }
  }
}

TEST(Seeker, StoredCursors) {
  Fixture f;
  f.store = f.OpenStore();
  const auto path = f.dir.Path("app.log");
  WriteFile(path, Numbered(0, 10));
  auto unknown = f.Make(f.Source(path, /*persisting=*/true));
  EXPECT_EQ(unknown->GetSeeker().position(), 0) << "a file the store does not know starts at 0";

  f.store->SetCursorPosition(path, "File", -1);
  auto at_end = f.Make(f.Source(path, true));
  auto chunk = at_end->GetSeeker().Seek();
  ASSERT_TRUE(chunk);
  EXPECT_TRUE(chunk->empty()) << "-1 moves to the end without reading";
  EXPECT_EQ(at_end->GetSeeker().position(), 120);
}

// A stored position that is none in its file is damaged state: a warning names the cursor file
// and the value, the file is read as one the store does not hold (from its start), and the bad
// value is replaced at once, so it is never written back.
TEST(Seeker, AStoredPositionOutsideItsFileIsRefused) {
  struct Case {
    const char* name;
    int64_t stored;
    const char* why;
  };
  const Case cases[] = {
      {"negative", -5, "which is negative"},
      {"the lowest", INT64_MIN, "which is negative"},
      {"beyond the end", 121, "which is beyond the end of the file (120 bytes)"},
      {"far beyond the end", INT64_MAX, "which is beyond the end of the file (120 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.store = f.OpenStore();
    const auto path = f.dir.Path("app.log");
    WriteFile(path, Numbered(0, 10));
    f.store->SetCursorPosition(path, "File", c.stored);
    auto t = f.Make(f.Source(path, /*persisting=*/true));
    EXPECT_EQ(t->GetSeeker().position(), 0);
    EXPECT_TRUE(f.run.run.log.Has(
        Sprintf("Cursor file %q holds position %d for %s, %s: the file is read from its start",
                f.store->save_path(), c.stored, path, c.why)))
        << ::testing::PrintToString(f.run.run.log.Lines());
    EXPECT_EQ(f.store->Snapshot().at(path).CursorLocation, 0) << "the bad value is gone";
    Fixture::Drain(*t);
    EXPECT_EQ(f.sink->Lines().size(), 10u) << "every line of the file";
  }
  Fixture f;
  f.store = f.OpenStore();
  const auto path = f.dir.Path("app.log");
  WriteFile(path, Numbered(0, 10));
  f.store->SetCursorPosition(path, "File", 120);
  auto at_end = f.Make(f.Source(path, true));
  EXPECT_EQ(at_end->GetSeeker().position(), 120) << "the end itself is a position in the file";
  EXPECT_FALSE(f.run.run.log.Has("Cursor file"));
}

TEST(FileTailer, FollowsAppendsRotationAndTruncation) {
  Fixture f;
  const auto path = f.dir.Path("app.log");
  WriteFile(path, "old\n");
  auto t = f.Make(f.Source(path));
  AppendFile(path, Numbered(0, 3) + "partial");
  Fixture::Cycle(*t);
  EXPECT_THAT(f.sink->Lines(), ElementsAre("line-000000", "line-000001", "line-000002"));

  // copytruncate: the content is copied away and the file emptied, then written again.
  AppendFile(path, " end\n");
  std::filesystem::copy_file(path, path + ".1");
  std::filesystem::resize_file(path, 0);
  AppendFile(path, "after-truncate\n");
  f.sink->Clear();
  Fixture::Drain(*t);
  EXPECT_THAT(f.sink->Lines(), ElementsAre("partialafter-truncate"))
      << "the held partial line is joined with the file's new start in the same cycle";

  // rename and create.
  AppendFile(path, "last-of-old\n");
  Fixture::Cycle(*t);
  AppendFile(path, "written-after-last-read\n");
  std::filesystem::rename(path, path + ".2");
  WriteFile(path, "first-of-new\nsecond-of-new\n" + std::string(40, 'y') + "\n");
  f.sink->Clear();
  Fixture::Drain(*t);
  EXPECT_THAT(f.sink->Lines(), ElementsAre("written-after-last-read", "first-of-new",
                                           "second-of-new", std::string(40, 'y')))
      << "the renamed file is drained before the new one is read from its start";

  // deleted, then recreated larger than the old position.
  std::filesystem::remove(path);
  Fixture::Cycle(*t);
  EXPECT_THAT(t->Health().Metrics.Find("last_error")->String(), HasSubstr("No such file"));
  const int64_t kept = t->GetSeeker().position();
  EXPECT_GT(kept, 0) << "a vanished file keeps its position";
  WriteFile(path, Numbered(100, 110));
  f.sink->Clear();
  Fixture::Drain(*t);
  EXPECT_THAT(f.sink->Lines(), ElementsAreArray([] {
                std::vector<std::string> want;
                for (int i = 100; i < 110; ++i) want.push_back(Sprintf("line-%06d", i));
                return want;
              }()));
}

// A file cut in place below the read position (copytruncate) is read again from its start, with
// a warning that says how many bytes written before the cut were not read: at least those the
// last cycle saw past what it read.
TEST(FileTailer, ATruncationBelowThePositionIsSaidAloud) {
  Fixture f;
  const auto path = f.dir.Path("app.log");
  WriteFile(path, "");
  auto t = f.Make(f.Source(path));
  // Lines of 16 bytes, more than the first read's share (256,000 bytes: 16,000 lines).
  std::string lines;
  for (int i = 0; i < 20'000; ++i) lines += Sprintf("line-%010d\n", i);
  AppendFile(path, lines);
  Fixture::Cycle(*t);
  const int64_t read = t->GetSeeker().position();
  const int64_t size = static_cast<int64_t>(std::filesystem::file_size(path));
  ASSERT_LT(read, size);
  std::filesystem::resize_file(path, 0);
  AppendFile(path, "after-truncate\n");
  f.sink->Clear();
  Fixture::Drain(*t);
  EXPECT_THAT(f.sink->Lines(), ElementsAre("after-truncate"));
  const auto warned = f.run.run.log.Lines();
  EXPECT_EQ(std::count_if(warned.begin(), warned.end(),
                          [&](const std::string& l) {
                            return l == Sprintf(
                                            "WARN File %s was truncated to 15 bytes, below the "
                                            "read position %d: it is read again from its "
                                            "start, and at least %d bytes written before the "
                                            "truncation were not read",
                                            path, read, size - read);
                          }),
            1)
      << ::testing::PrintToString(warned);

  // A file renamed away and replaced is no truncation: it is drained and said nothing of.
  AppendFile(path, "last-of-old\n");
  Fixture::Cycle(*t);
  std::filesystem::rename(path, path + ".1");
  WriteFile(path, "new\n");
  Fixture::Drain(*t);
  EXPECT_EQ(f.run.run.log.Count("was truncated to"), 1u);
}

// A line still unfinished when it reaches the length limit is passed on cut, its rest as a line
// of its own, with one warning for the file however many lines it cuts.
TEST(FileTailer, ALineCutAtItsLengthLimitIsWarnedOncePerFile) {
  for (const bool persisting : {false, true}) {
    SCOPED_TRACE(persisting);
    Fixture f;
    f.run.run.settings.MaxIncompleteLineBufferSize = 100;
    if (persisting) f.store = f.OpenStore();
    const auto path = f.dir.Path("app.log");
    WriteFile(path, "");
    auto t = f.Make(f.Source(path, persisting));
    AppendFile(path, "short\n" + std::string(150, 'a'));
    Fixture::Cycle(*t);
    AppendFile(path, std::string(20, 'b') + "\n" + std::string(120, 'c'));
    Fixture::Cycle(*t);
    AppendFile(path, "\n");
    Fixture::Drain(*t);
    EXPECT_THAT(f.sink->Lines(), ElementsAre("short", std::string(150, 'a'), std::string(20, 'b'),
                                             std::string(120, 'c')));
    EXPECT_EQ(f.run.run.log.Count(Sprintf("%s-tailer reached its line length limit for file %q "
                                          "(100 bytes): a longer line is passed on in pieces",
                                          f.Source(path).Name(), path)),
              1u)
        << ::testing::PrintToString(f.run.run.log.Lines());
  }
}

// The read pace: a file quiet for a while is read in the smallest share (1 KiB a cycle), which
// grows by two fifths at every read that fills it. A writer of 4,000 lines of 100 bytes a second
// that starts on such a file is caught up after about 25 reads (one a second), with none of its
// lines lost, and far behind it in the first of them.
TEST(FileTailer, AQuietFileThatAWriterFillsIsCaughtUpAtThePacesRate) {
  Fixture f;
  const auto path = f.dir.Path("app.log");
  WriteFile(path, "");
  auto t = f.Make(f.Source(path));
  Fixture::Drain(*t, 12);  // quiet: the share falls to the smallest
  EXPECT_EQ(t->GetSeeker().last_share(), 1024);
  std::string second;  // what the writer writes in a second
  for (int i = 0; i < 4'000; ++i) second += Sprintf("seq=%06d %s\n", i, std::string(88, 'x'));
  ASSERT_EQ(second.size(), 400'000u);
  int cycles = 0;
  size_t after_13 = 0;
  do {
    AppendFile(path, second);
    Fixture::Cycle(*t);
    if (++cycles == 13) after_13 = f.sink->Lines().size();
  } while (t->GetSeeker().position() < static_cast<int64_t>(std::filesystem::file_size(path)) &&
           cycles < 60);
  EXPECT_EQ(cycles, 25);
  EXPECT_EQ(after_13, 2'004u) << "the first reads take a small part of what is written";
  EXPECT_EQ(f.sink->Lines().size(), size_t{4'000} * cycles) << "every line, caught up";
}

TEST(FileTailer, SymlinkRotationDrainsTheOldTarget) {
  Fixture f;
  const auto a = f.dir.Path("a.log"), b = f.dir.Path("b.log"), link = f.dir.Path("app.log");
  WriteFile(a, "");
  std::filesystem::create_symlink(a, link);
  auto t = f.Make(f.Source(link));
  AppendFile(a, Numbered(0, 2));
  Fixture::Cycle(*t);
  AppendFile(a, Numbered(2, 4));
  WriteFile(b, Numbered(4, 6));
  std::filesystem::remove(link);
  std::filesystem::create_symlink(b, link);
  Fixture::Drain(*t);
  std::vector<std::string> want;
  for (int i = 0; i < 6; ++i) want.push_back(Sprintf("line-%06d", i));
  EXPECT_THAT(f.sink->Lines(), ElementsAreArray(want));
  EXPECT_EQ(t->GetSeeker().Health().Metrics.Find("total_drained_bytes")->String(), "24");
}

TEST(FileTailer, AFileThatAppearsLater) {
  Fixture f;
  const auto path = f.dir.Path("later.log");
  auto t = f.Make(f.Source(path));
  EXPECT_EQ(t->GetSeeker().position(), 0);
  EXPECT_TRUE(f.run.run.log.Has("so cursor will start from 0"));
  Fixture::Cycle(*t);
  WriteFile(path, "hello\n");
  Fixture::Cycle(*t);
  EXPECT_THAT(f.sink->Lines(), ElementsAre("hello"));
}

// Stops and restarts (graceful, or abandoned right after a flush) at random points while a
// writer appends numbered lines in random pieces: every line arrives exactly once.
TEST(FileTailer, RestartsLoseAndRepeatNoLine) {
  for (bool graceful : {true, false}) {
    SCOPED_TRACE(graceful ? "graceful stop" : "abandoned after a flush");
    Fixture f;
    const auto path = f.dir.Path("app.log");
    WriteFile(path, "");
    std::mt19937 rng(graceful ? 7 : 11);
    const std::string all = Numbered(0, 3000);
    size_t written = 0;
    std::vector<std::string> got;
    for (int generation = 0; written < all.size() || generation < 3; ++generation) {
      f.store = f.OpenStore();
      auto sink = std::make_shared<CountingIngester>();
      f.sink = sink;
      auto t = f.Make(f.Source(path, true));
      for (int cycle = 0; cycle < 5; ++cycle) {
        const size_t piece = std::min(all.size() - written, size_t(rng() % 4000));
        AppendFile(path, std::string_view(all).substr(written, piece));
        written += piece;
        Fixture::Cycle(*t);
      }
      if (written == all.size()) Fixture::Drain(*t, 3);
      if (graceful) {
        ASSERT_TRUE(t->Stop(Context()));
        ASSERT_TRUE(f.store->Start(Background()));
        ASSERT_TRUE(f.store->Stop(Context()));
      } else {
        ASSERT_TRUE(f.store->Save());  // the last flush before the process is killed
      }
      for (auto& line : sink->Lines()) got.push_back(line);
    }
    std::vector<std::string> want;
    for (int i = 0; i < 3000; ++i) want.push_back(Sprintf("line-%06d", i));
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(got, want);
  }
}

TEST(FileTailer, LinesWithoutAFlushAreReadAgainNeverLost) {
  Fixture f;
  const auto path = f.dir.Path("app.log");
  WriteFile(path, "");
  f.store = f.OpenStore();
  auto t = f.Make(f.Source(path, true));
  AppendFile(path, Numbered(0, 5));
  Fixture::Cycle(*t);
  ASSERT_TRUE(f.store->Save());
  AppendFile(path, Numbered(5, 8));
  Fixture::Cycle(*t);  // handed over, but killed before the next flush
  f.store = f.OpenStore();
  auto sink = std::make_shared<CountingIngester>();
  f.sink = sink;
  auto again = f.Make(f.Source(path, true));
  Fixture::Cycle(*again);
  EXPECT_THAT(sink->Lines(), ElementsAre("line-000005", "line-000006", "line-000007"));
}

TEST(FileTailer, TheSweepKeepsTheCursorOfAQuietLiveFile) {
  Fixture f;
  const auto path = f.dir.Path("quiet.log");
  WriteFile(path, Numbered(0, 3));
  f.store = f.OpenStore();
  auto t = f.Make(f.Source(path, true));
  Fixture::Cycle(*t);
  for (int i = 0; i < 4; ++i) {
    f.run.run.clock.Advance(10min);
    Fixture::Cycle(*t);  // nothing new, but the file is still tailed
  }
  f.store->Sweep();
  ASSERT_EQ(f.store->Snapshot().count(path), 1u);
  EXPECT_EQ(f.store->Snapshot().at(path).CursorLocation, 36);
  f.run.run.clock.Advance(31min);  // no tailer polls any more
  f.store->Sweep();
  EXPECT_EQ(f.store->Snapshot().count(path), 0u);
}

TEST(FileTailer, IngestionTimestampAndEmptyLines) {
  Fixture f;
  const auto path = f.dir.Path("app.log");
  WriteFile(path, "");
  auto source = f.Source(path);
  source.AddIngestionTime = true;
  auto t = f.Make(source);
  AppendFile(path, "{\"a\": 1}\n\nnot json\n");
  Fixture::Cycle(*t);
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(f.run.run.clock.Now().time_since_epoch())
          .count();
  EXPECT_THAT(f.sink->Lines(),
              ElementsAre(Sprintf("{\"a\":1,\"fq_ingestion_timestamp\":%d}", secs)));
  EXPECT_TRUE(f.run.run.log.Has("this log raw message will be skipped, err: invalid character"));
  EXPECT_THAT(f.sink->Ids(), ElementsAre(source.GroupName()));
}

// A source with from-logs settings registers, for its group, what its first lines carry; every
// line is ingested as it is, whatever enrichment finds.
TEST(FileTailer, EnrichesItsSourceFromItsFirstLines) {
  Fixture f;
  ingest::testing::Attributes attributes(f.run);
  const auto path = f.dir.Path("app.log");
  WriteFile(path, "");
  const auto source = ingest::testing::WithFromLogs(f.Source(path), "user", R"(user=(\w+))");
  auto t = f.Make(source);
  AppendFile(path, "starting\nuser=ann logged in\n");
  Fixture::Cycle(*t);
  EXPECT_THAT(f.sink->Lines(), ElementsAre("starting", "user=ann logged in"));
  EXPECT_EQ(attributes.Tags(source.GroupName()),
            (std::map<std::string, std::string>{{"user", "ann"}}));
  // Enriched once: later lines change nothing.
  AppendFile(path, "user=bob logged in\n");
  Fixture::Cycle(*t);
  EXPECT_EQ(f.sink->Lines().size(), 3u);
  EXPECT_EQ(attributes.Tags(source.GroupName()).at("user"), "ann");
}

// An ingester that takes shared lines gets the same lines as one that takes copies: short ones,
// long ones side by side in one block, one longer than a block, one the framer joined across
// two reads. The shares outlive the tailer's later reads.
TEST(FileTailer, SharedLinesAreTheLinesCopiesHold) {
  Fixture copied, shared;
  shared.sink = std::make_shared<CountingIngester>(true);
  const std::string long_line(100, 'l'), huge(40000, 'h');
  std::string text = "short\n" + long_line + "1\n" + long_line + "2\n" + huge + "\n";
  for (int i = 0; i < 300; ++i) text += Sprintf("%s-%03d\n", long_line, i);
  text += "partial";
  std::vector<std::shared_ptr<Tailer>> tailers;
  for (Fixture* f : {&copied, &shared}) {
    const auto path = f->dir.Path("app.log");
    WriteFile(path, "");
    tailers.push_back(f->Make(f->Source(path)));
    AppendFile(path, text);
    Fixture::Cycle(*tailers.back());
    AppendFile(path, "-end\n" + long_line + "3\n");
    Fixture::Drain(*tailers.back());
  }
  const auto lines = shared.sink->Lines();
  ASSERT_EQ(lines.size(), 306u);
  EXPECT_EQ(lines, copied.sink->Lines());
  EXPECT_EQ(lines[304], "partial-end");
  EXPECT_EQ(lines[3], huge);

  const auto held = shared.sink->Held();
  ASSERT_EQ(held.size(), lines.size());
  for (size_t i = 0; i < held.size(); ++i) {
    ASSERT_EQ(held[i].AsBytesView(), lines[i]) << i;
  }
  // Neighbours of one read lie side by side in one block, their line feed between them.
  const std::string_view first = *held[1].AsBytesView(), second = *held[2].AsBytesView();
  EXPECT_EQ(second.data(), first.data() + first.size() + 1);
}

// The file is read into blocks that its lines share; the framer still frames its text as if
// cut only where the reads end. Generated lines of every length around a block's (inline ones,
// lines of one or several blocks, records of several lines), appended in pieces cut at random
// places and each read whole, reach a copying and a sharing ingester as one framer given the same
// pieces finds them, with and without a line pattern.
TEST(FileTailer, LinesAcrossReadBlocksAreTheLinesOfTheReads) {
  std::mt19937 rng(20261220);
  auto word = [&](size_t n) {
    std::string w(n, 'x');
    for (char& c : w) c = "abcdefghij0123456789"[rng() % 20];
    return w;
  };
  // with their four-byte lead and line feed: a block long, a byte more, past a block, 3 blocks
  constexpr size_t kB = kReadBlockBytes;
  const size_t lengths[] = {1, 23, 24, 25, 200, kB - 5, kB - 4, kB + 1, 3 * kB};
  std::string text;
  for (int i = 0; i < 300; ++i) {
    const size_t n = rng() % 4 == 0 ? lengths[rng() % std::size(lengths)] : 1 + rng() % 300;
    text += (rng() % 3 == 0 ? " at " : "REC ") + word(n) + "\n";
    if (rng() % 20 == 0) text += "\n";
  }
  text += "REC the last line, unfinished";
  std::vector<size_t> cuts;
  for (int i = 0; i < 12; ++i) cuts.push_back(rng() % text.size());
  cuts.push_back(text.size());
  std::sort(cuts.begin(), cuts.end());
  // Every read takes what was appended. A line held at the end of a read is passed on once it
  // reaches the incomplete-line limit (10000 bytes), so lines longer than that show where the
  // framer's text was cut.
  auto fixture = [] {
    auto f = std::make_unique<Fixture>();
    model::RunSettings& s = f->run.run.settings;
    s.TotalSeekCapacity = s.MaxSeekSize = s.MinSeekSize = s.InitialSeekSize = 8 << 20;
    return f;
  };

  for (const std::string pattern : {"", "^REC"}) {
    std::vector<std::string> expected;
    {
      auto made = fixture();
      auto framer = framing::GetSeparator(*made->run.View(), pattern, true, true, false, false,
                                          false, framing::ContainerOptions{}, std::nullopt);
      size_t at = 0;
      for (const size_t cut : cuts) {
        if (cut == at) continue;
        const auto piece = framer->Process(std::string_view(text).substr(at, cut - at));
        for (std::string_view line : piece.Lines) {
          if (!line.empty()) expected.emplace_back(line);
        }
        at = cut;
      }
    }
    // every line but the unfinished one (and the parts of long ones cut by a read), or records
    // of several lines
    if (pattern.empty()) {
      ASSERT_GE(expected.size(), 300u);
    } else {
      ASSERT_LT(expected.size(), 250u);
    }
    for (const bool shared : {false, true}) {
      SCOPED_TRACE(Sprintf("pattern %q, shared %v", pattern, shared));
      auto made = fixture();
      Fixture& f = *made;
      f.sink = std::make_shared<CountingIngester>(shared);
      const auto path = f.dir.Path("app.log");
      WriteFile(path, "");
      auto source = f.Source(path);
      source.LinePattern = pattern;
      auto t = f.Make(source);
      size_t at = 0;
      for (const size_t cut : cuts) {
        AppendFile(path, std::string_view(text).substr(at, cut - at));
        at = cut;
        Fixture::Cycle(*t);
        ASSERT_FALSE(t->GetSeeker().Behind());
      }
      const auto lines = f.sink->Lines();
      ASSERT_EQ(lines.size(), expected.size());
      for (size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(lines[i], expected[i]) << i;
      if (!shared) continue;
      const auto held = f.sink->Held();
      ASSERT_EQ(held.size(), lines.size());
      for (size_t i = 0; i < held.size(); ++i) ASSERT_EQ(held[i].AsBytesView(), lines[i]) << i;
    }
  }
}

class FakeMetrics final : public model::InputMetricManager {
 public:
  Result<void> SendMetric(std::string_view name, std::string_view stat, WallTime,
                          double value) override {
    std::lock_guard lock(mu);
    sent.push_back(Sprintf("%s/%s=%v", name, stat, value));
    return Ok();
  }
  std::mutex mu;
  std::vector<std::string> sent;
};

TEST(FileTailer, RunsOnTheTriggerAndRegistersItsHealth) {
  Fixture f;
  const auto path = f.dir.Path("app.log");
  WriteFile(path, "skipped\n");
  auto metrics = std::make_shared<FakeMetrics>();
  auto t = NewTailer(f.run.View(), f.sink, nullptr, nullptr, metrics, f.Source(path), false,
                     /*forwarding=*/true, {});
  ASSERT_TRUE(t->Start(Background()));
  ASSERT_TRUE(t->Start(Background()));
  auto registered = f.run.run.health->Reporters();
  EXPECT_EQ(registered.count("scheduled-trigger"), 1u);
  EXPECT_EQ(registered.count("seeker-" + path), 1u);
  EXPECT_EQ(registered.count(t->Name()), 1u);
  EXPECT_EQ(t->Name(), f.Source(path).Name() + "-tailer");

  AppendFile(path, Numbered(0, 2));
  ASSERT_TRUE(f.run.run.clock.WaitForArmed(2));  // the trigger's and the lag ticker
  f.run.run.clock.Advance(1s);
  ASSERT_TRUE(f.sink->Wait(2));

  const auto health = t->Health();
  EXPECT_EQ(health.Status, "ok");
  for (const char* key :
       {"running", "component", "docker_mode", "last_error", "initial_skipped_count",
        "buffer_log_size", "buffer_byte_size", "error.count", "error.count.ten_minutes"}) {
    EXPECT_TRUE(health.Metrics.Contains(key)) << key;
  }
  EXPECT_EQ(health.Metrics.Find("last_error")->String(), "<nil>");
  // No error yet (the counters are made with the first): both counts read 0.
  EXPECT_EQ(*health.Metrics.Find("error.count"), Value(0.0));
  EXPECT_EQ(*health.Metrics.Find("error.count.ten_minutes"), Value(0.0));
  const auto seeker = t->GetSeeker().Health();
  EXPECT_EQ(seeker.Metrics.size(), 13u);
  for (const char* key :
       {"avg_file_growth_per_seek", "avg_seek_share", "component", "file_size",
        "fulfilled_seek_count", "incoming_bytes_lag", "initial_skipped", "initialized_at",
        "running", "seek_count", "sofar", "total_drained_bytes", "total_seeked_bytes"}) {
    EXPECT_TRUE(seeker.Metrics.Contains(key)) << key;
  }
  EXPECT_EQ(seeker.Metrics.Find("component")->String(), "seeker");
  // The properties are written in the maps' order, which must be byte order.
  for (const auto* metrics : {&health.Metrics, &seeker.Metrics}) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : *metrics) keys.push_back(key);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << ::testing::PrintToString(keys);
  }
  EXPECT_EQ(seeker.Metrics.Find("running")->AsBool(), true);
  // Each registered reporter's summary tells what its health does, running and stopped.
  auto summaries = [&] {
    std::vector<std::string> told;
    for (auto& [name, reporter] : registered) {
      EXPECT_EQ(fq::test::SummaryOf(*reporter), fq::test::SummaryFromHealth(*reporter)) << name;
      told.push_back(fq::test::SummaryOf(*reporter));
    }
    return told;
  };
  EXPECT_THAT(summaries(), UnorderedElementsAre("ok file-seek-trigger", "ok seeker", "ok tailer"));

  // Written after the last signal: the last read at stop still picks it up.
  AppendFile(path, Numbered(2, 3));
  ASSERT_TRUE(t->Stop(Context()));
  EXPECT_THAT(summaries(),
              UnorderedElementsAre("nok file-seek-trigger", "ok seeker", "nok tailer"));
  ASSERT_TRUE(t->Stop(Context()));
  EXPECT_THAT(f.sink->Lines(), ElementsAre("line-000000", "line-000001", "line-000002"));
  EXPECT_TRUE(f.run.run.health->Reporters().empty()) << "deregistered at stop";
  EXPECT_EQ(f.sink->stops(), 1);
  std::lock_guard lock(metrics->mu);
  EXPECT_THAT(metrics->sent, IsEmpty()) << "no lag, nothing sent";
}

TEST(FileTailer, ReportsItsLagAndSkipsTheLastReadWhenTheAgentStops) {
  Fixture f;
  bool stopping = false;
  f.run.hooks.is_agent_stopping = [&] { return stopping; };
  const auto path = f.dir.Path("app.log");
  WriteFile(path, "");
  auto metrics = std::make_shared<FakeMetrics>();
  auto t =
      NewTailer(f.run.View(), f.sink, nullptr, nullptr, metrics, f.Source(path), false, false, {});
  ASSERT_TRUE(t->Start(Background()));
  AppendFile(path, Numbered(0, 50'000));  // 600,000 bytes, more than the first share
  ASSERT_TRUE(f.run.run.clock.WaitForArmed(2));
  f.run.run.clock.Advance(1s);
  ASSERT_TRUE(f.sink->Wait(256'000 / 12));
  stopping = true;
  ASSERT_TRUE(t->Stop(Context()));
  EXPECT_EQ(f.sink->Lines().size(), 256'000u / 12) << "no last read while the agent stops";
  std::lock_guard lock(metrics->mu);
  EXPECT_THAT(metrics->sent, ElementsAre("incoming_bytes_lag/count=344000"));
}

// Stopped for a reload (the agent keeps running), a tailer with a persisted cursor reads no more:
// the graph behind it is stopping and could drop what it hands over. The next tailer resumes
// from the cursor, so the lines written last are read once, by it.
TEST(FileTailer, AReloadedPersistedTailerLeavesTheLastLinesToItsSuccessor) {
  Fixture f;
  f.store = f.OpenStore();
  const auto path = f.dir.Path("app.log");
  WriteFile(path, "");
  auto old_sink = std::make_shared<CountingIngester>();
  auto old = NewTailer(f.run.View(), old_sink, f.store, nullptr, nullptr, f.Source(path, true),
                       false, false, {});
  ASSERT_TRUE(old->Start(Background()));
  AppendFile(path, Numbered(0, 2));
  ASSERT_TRUE(f.run.run.clock.WaitForArmed(2));
  f.run.run.clock.Advance(1s);
  ASSERT_TRUE(old_sink->Wait(2));
  AppendFile(path, Numbered(2, 3));  // after the last signal
  ASSERT_TRUE(old->Stop(Context()));
  EXPECT_THAT(old_sink->Lines(), ElementsAre("line-000000", "line-000001"));

  auto successor = f.Make(f.Source(path, true));
  Fixture::Drain(*successor, 2);
  EXPECT_THAT(f.sink->Lines(), ElementsAre("line-000002"));
}

// A reload without persisted cursors: the old run's tailer leaves its position to the next
// run's (which would otherwise start at the end of the old file), whatever else of the source
// the reload changed, so the lines written while the runs changed are read once; with a different
// file at the path the new one is read from its start after the old one's rest. The agent's own
// stop leaves nothing.
TEST(FileTailer, AReloadHandsThePositionToTheNextRunsTailer) {
  for (const bool rotated : {false, true}) {
    SCOPED_TRACE(rotated ? "rotated between the runs" : "the same file");
    Fixture f;
    f.run.hooks.hand_over = std::make_shared<HandOver>();
    const auto path = f.dir.Path("app.log");
    WriteFile(path, Numbered(0, 3));
    SetAge(path, f.run.run.clock.Now(), 2h);  // old: a fresh tailer would start at its end
    auto old_sink = std::make_shared<CountingIngester>();
    auto old = NewTailer(f.run.View(), old_sink, nullptr, nullptr, nullptr, f.Source(path), false,
                         false, {});
    AppendFile(path, Numbered(3, 5));
    Fixture::Drain(*old, 2);
    ASSERT_TRUE(old->Start(Background()));
    ASSERT_TRUE(old->Stop(Context()));
    EXPECT_THAT(old_sink->Lines(), ElementsAre("line-000003", "line-000004"));
    EXPECT_EQ(f.run.hooks.hand_over->size(), 1u);

    AppendFile(path, Numbered(5, 7));  // while the runs change
    if (rotated) {
      std::filesystem::rename(path, path + ".1");
      WriteFile(path, Numbered(7, 8));
    }
    // The next run may change anything but the file: the position is found by the path.
    model::SourceDef changed = f.Source(path);
    changed.Tag = "another-tag";
    auto next = f.Make(changed);
    EXPECT_EQ(f.run.hooks.hand_over->size(), 0u) << "taken once";
    Fixture::Drain(*next, 4);
    if (rotated) {
      EXPECT_THAT(f.sink->Lines(), ElementsAre("line-000005", "line-000006", "line-000007"));
    } else {
      EXPECT_THAT(f.sink->Lines(), ElementsAre("line-000005", "line-000006"));
    }
  }
  Fixture f;
  f.run.hooks.hand_over = std::make_shared<HandOver>();
  bool stopping = true;
  f.run.hooks.is_agent_stopping = [&stopping] { return stopping; };
  const auto path = f.dir.Path("app.log");
  WriteFile(path, Numbered(0, 2));
  auto t = f.Make(f.Source(path));
  ASSERT_TRUE(t->Start(Background()));
  ASSERT_TRUE(t->Stop(Context()));
  EXPECT_EQ(f.run.hooks.hand_over->size(), 0u) << "the agent's stop hands nothing over";
}

// Holds the acknowledgement of every line it is handed, as a graph still sending them would.
class HoldingIngester final : public model::Ingester {
 public:
  void Ingest(const model::Message& message) override {
    std::lock_guard lock(mu_);
    if (!passing_) held_.push_back(message.Ack);
    ++seen_;
    cv_.notify_all();
  }
  // Lets every line held go and holds none from now on.
  void Pass() {
    std::vector<model::CompletionRef> out;
    {
      std::lock_guard lock(mu_);
      passing_ = true;
      out.swap(held_);
    }
  }
  // Blocks (at most `most`) until `n` lines were ingested.
  bool WaitForSeen(size_t n, std::chrono::milliseconds most) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, most, [&] { return seen_ >= n; });
  }
  std::string Name() const override { return "holding"; }
  // Lines ingested so far, held or released.
  size_t Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Lines held so far.
  size_t Held() const {
    std::lock_guard lock(mu_);
    return held_.size();
  }
  // Blocks (at most 20 s) until `n` lines are held.
  bool WaitForHeld(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return held_.size() >= n; });
  }
  Result<void> Stop(const Context&) override { return Ok(); }
  // Lets the acknowledgements of the first `n` lines go, abandoning them when asked.
  void Release(size_t n, bool abandon = false) {
    std::vector<model::CompletionRef> out;
    {
      std::lock_guard lock(mu_);
      n = std::min(n, held_.size());
      out.assign(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(n));
      held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(n));
    }
    if (abandon) model::AbandonAll(out);
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<model::CompletionRef> held_;
  size_t seen_ = 0;
  bool passing_ = false;
};

// The stored cursor is the end of the longest run of chunks whose every line the graph has let
// go of, in order; a chunk given up at a stop keeps it before that chunk for good.
TEST(FileTailer, TheCursorFollowsWhatTheGraphHasFinishedWith) {
  Fixture f;
  f.store = f.OpenStore();
  auto holding = std::make_shared<HoldingIngester>();
  const auto path = f.dir.Path("app.log");
  WriteFile(path, "");
  auto t = NewTailer(f.run.View(), holding, f.store, nullptr, nullptr, f.Source(path, true), false,
                     false, {});
  const std::string first = Numbered(0, 2), second = Numbered(2, 4), third = Numbered(4, 6);
  auto stored = [&] { return f.store->GetCursor(CleanPath(path), "File").position; };
  AppendFile(path, first);
  Fixture::Cycle(*t);
  AppendFile(path, second);
  Fixture::Cycle(*t);
  EXPECT_EQ(stored(), 0) << "nothing finished yet";
  EXPECT_EQ(t->InFlight().first, 2u);
  holding->Release(1);  // one line of the first chunk
  EXPECT_EQ(stored(), 0);
  holding->Release(1);
  EXPECT_EQ(stored(), static_cast<int64_t>(first.size()));
  AppendFile(path, third);
  Fixture::Cycle(*t);
  holding->Release(2, /*abandon=*/true);  // the second chunk, given up at a stop
  holding->Release(2);
  EXPECT_EQ(stored(), static_cast<int64_t>(first.size())) << "not past what was given up";
  EXPECT_EQ(t->InFlight(), (std::pair<size_t, int64_t>{0, 0}));
}

// Within one read share the cursor moves with the lines finished, a read block at a time: lines
// finished at the start of a share that spans several blocks move it to at most one block
// before them, and lines given up at a stop keep it before their own block, not before the
// share.
TEST(FileTailer, TheCursorMovesWithTheLinesFinishedWithinAShare) {
  Fixture f;
  f.store = f.OpenStore();
  f.run.run.settings.InitialSeekSize = 1 << 20;
  auto holding = std::make_shared<HoldingIngester>();
  const auto path = f.dir.Path("app.log");
  WriteFile(path, "");
  auto t = NewTailer(f.run.View(), holding, f.store, nullptr, nullptr, f.Source(path, true), false,
                     false, {});
  constexpr int kLines = 6000;
  const auto line = static_cast<int64_t>(Numbered(0, 1).size());
  AppendFile(path, Numbered(0, kLines));
  Fixture::Cycle(*t);
  ASSERT_EQ(holding->Held(), static_cast<size_t>(kLines)) << "one share of several blocks";
  EXPECT_EQ(t->InFlight().first, 1u);
  auto stored = [&] { return f.store->GetCursor(CleanPath(path), "File").position; };
  EXPECT_EQ(stored(), 0);

  holding->Release(2000);
  const int64_t finished = 2000 * line;
  EXPECT_LE(stored(), finished);
  EXPECT_GT(stored(), finished - static_cast<int64_t>(kReadBlockBytes)) << "at most a block behind";
  const int64_t before_stop = stored();
  holding->Release(1000, /*abandon=*/true);  // given up at a stop
  holding->Release(kLines - 3000);
  EXPECT_EQ(stored(), before_stop) << "not past the block given up";
  EXPECT_EQ(t->InFlight(), (std::pair<size_t, int64_t>{0, 0}));
}

// A framer of records gets a read's blocks as slices of the read: a record goes with the
// acknowledgement of the slice that closes it, so the cursor moves with the records finished,
// at most a block and a record behind them, never by a whole share; the record still open
// holds it before its first line.
TEST(FileTailer, TheCursorMovesWithTheRecordsAMultilineFramerFinished) {
  Fixture f;
  f.store = f.OpenStore();
  f.run.run.settings.InitialSeekSize = 1 << 20;
  auto holding = std::make_shared<HoldingIngester>();
  const auto path = f.dir.Path("app.log");
  WriteFile(path, "");
  auto source = f.Source(path, true);
  source.LinePattern = "rec-";
  auto t = NewTailer(f.run.View(), holding, f.store, nullptr, nullptr, source, false, false, {});
  constexpr int kRecords = 2000;
  auto record = [](int i) {
    return Sprintf("rec-%06d begins\n  its first detail\n  and its second\n", i);
  };
  const auto size = static_cast<int64_t>(record(0).size());
  std::string text;
  for (int i = 0; i < kRecords; ++i) text += record(i);
  ASSERT_GT(static_cast<int64_t>(text.size()), 6 * static_cast<int64_t>(kReadBlockBytes));
  AppendFile(path, text);
  Fixture::Cycle(*t);
  ASSERT_EQ(holding->Held(), static_cast<size_t>(kRecords - 1)) << "the last record is open";
  EXPECT_EQ(t->InFlight().first, 1u) << "one share";
  auto stored = [&] { return f.store->GetCursor(CleanPath(path), "File").position; };
  EXPECT_EQ(stored(), 0);

  for (const int finished : {500, 1201}) {
    SCOPED_TRACE(Sprintf("%d records finished", finished));
    holding->Release(static_cast<size_t>(finished) - (kRecords - 1 - holding->Held()));
    const int64_t next = finished * size;  // the first record not finished
    EXPECT_LE(stored(), next) << "not past a record the graph still holds";
    EXPECT_GT(stored(), next - static_cast<int64_t>(kReadBlockBytes) - size)
        << "at most a block and a record behind";
    EXPECT_EQ(stored() % size, 0) << "at a record's first line";
  }
  holding->Release(kRecords);
  EXPECT_EQ(stored(), (kRecords - 1) * size) << "before the open record's first line";
  EXPECT_EQ(t->InFlight(), (std::pair<size_t, int64_t>{0, 0}));
}

// The back-pressure window: the graph holds the first share, larger than the 2 MiB window (an
// output's item buffer waiting for more lines before it sends), and the tailer still reads the
// next one, whose lines would let the buffer go on; with two shares held past the window it
// waits for its outputs, and reads again once they finish.
TEST(FileTailer, OneShareLargerThanTheWindowNeverWaitsForItself) {
  Fixture f;
  constexpr int64_t kShare = 3 << 20;
  f.run.run.settings.InitialSeekSize = kShare;
  f.run.run.settings.MaxSeekSize = kShare;
  f.run.run.settings.TotalSeekCapacity = 4 * kShare;
  auto holding = std::make_shared<HoldingIngester>();
  const auto path = f.dir.Path("app.log");
  WriteFile(path, "");
  auto t =
      NewTailer(f.run.View(), holding, nullptr, nullptr, nullptr, f.Source(path), false, false, {});
  ASSERT_TRUE(t->Start(Background()));
  const size_t line = Numbered(0, 1).size();
  const size_t per_share = kShare / line;
  AppendFile(path, Numbered(0, static_cast<int>(4 * per_share)));
  auto& clock = f.run.run.clock;
  ASSERT_TRUE(clock.WaitForArmed(2));  // the trigger's and the lag ticker
  clock.Advance(1s);
  ASSERT_TRUE(holding->WaitForHeld(per_share)) << holding->Held();
  clock.Advance(1s);
  ASSERT_TRUE(holding->WaitForHeld(2 * per_share))
      << "the second share is read: " << holding->Held();
  EXPECT_EQ(t->InFlight().first, 2u);
  const size_t two_shares = holding->Held();
  clock.Advance(1s);
  bool said = false;
  for (int i = 0; i < 400 && !said; ++i) {
    said = f.run.run.log.Has("waits for its outputs");
    if (!said) std::this_thread::sleep_for(50ms);  // polling for the outcome, not synchronising
  }
  EXPECT_TRUE(said) << "two shares past the window hold the next read back";
  EXPECT_EQ(holding->Held(), two_shares);
  holding->Release(two_shares);
  clock.Advance(1s);
  EXPECT_TRUE(holding->WaitForHeld(1)) << "reading again once the outputs finished";
  ASSERT_TRUE(t->Stop(Context()));
}

// Tailers share one window of what they have read and the graph has not finished with. Once it
// is full, a tailer with lines in the graph waits for them before it reads again, so busy files
// wait on disk rather than in memory (each tailer's own window would let every file have two
// shares in the graph); once they finish, every file reads on and every line arrives once.
TEST(FileTailer, AFullSharedWindowHoldsEveryTailersNextReadBack) {
  Fixture f;
  constexpr int64_t kShare = 256 << 10;
  constexpr int kTailers = 3, kShares = 4;
  f.run.run.settings.InitialSeekSize = kShare;
  f.run.run.settings.MaxSeekSize = kShare;
  f.run.run.settings.TotalSeekCapacity = 64 * kShare;
  // Room for the first reads of all three (each takes its share's room before it reads).
  auto window = std::make_shared<ReadWindow>(5 * kShare / 2);
  const size_t per_share = kShare / Numbered(0, 1).size();
  const size_t per_file = per_share * kShares;
  std::vector<std::shared_ptr<HoldingIngester>> sinks;
  std::vector<std::shared_ptr<Tailer>> tailers;
  for (int i = 0; i < kTailers; ++i) {
    const auto path = f.dir.Path("app" + std::to_string(i) + ".log");
    WriteFile(path, "");
    sinks.push_back(std::make_shared<HoldingIngester>());
    tailers.push_back(NewTailer(f.run.View(), sinks.back(), nullptr, nullptr, nullptr,
                                f.Source(path), false, false, {WithReadWindow(window)}));
    ASSERT_TRUE(tailers.back()->Start(Background()));
    AppendFile(path, Numbered(0, static_cast<int>(per_file)));
  }
  auto& clock = f.run.run.clock;
  ASSERT_TRUE(clock.WaitForArmed(2 * kTailers));
  clock.Advance(1s);
  for (auto& sink : sinks) ASSERT_TRUE(sink->WaitForHeld(per_share)) << sink->Held();
  // Every mark of the reads but perhaps the last is counted once its lines are handed over.
  EXPECT_GE(window->InFlight(), kTailers * (kShare - static_cast<int64_t>(kReadBlockBytes)));
  clock.Advance(1s);
  bool all_wait = false;
  for (int i = 0; i < 400 && !all_wait; ++i) {
    all_wait = f.run.run.log.Count("waits for its outputs") >= kTailers;
    if (!all_wait) std::this_thread::sleep_for(50ms);  // polling for the outcome, not synchronising
  }
  ASSERT_TRUE(all_wait) << "the full window holds every second read back";
  for (auto& sink : sinks) EXPECT_LT(sink->Held(), 2 * per_share) << "one share each";
  // The graph finishes with every line from now on: the files are read on, to their ends.
  for (auto& sink : sinks) sink->Pass();
  auto all_read = [&] {
    return std::ranges::all_of(sinks, [&](auto& sink) { return sink->Seen() >= per_file; });
  };
  // Bounded by the outcome, not by a number of steps: under a slow build a step can pass before
  // the tailers have taken their turns.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!all_read() && std::chrono::steady_clock::now() < until) {
    clock.Advance(1s);
    for (auto& sink : sinks) (void)sink->WaitForSeen(std::min(per_file, sink->Seen() + 1), 100ms);
  }
  for (auto& sink : sinks) EXPECT_EQ(sink->Seen(), per_file) << "every line once";
  for (auto& t : tailers) ASSERT_TRUE(t->Stop(Context()));
  EXPECT_EQ(window->InFlight(), 0);
}

// A tailer with nothing in the graph is not held back for good by a window others fill with
// lines that never finish (an output holding them until more come): it reads once none of the
// window's lines has finished for a while.
TEST(FileTailer, AFileWithNothingInTheGraphReadsPastAStillWindow) {
  Fixture f;
  constexpr int64_t kShare = 64 << 10;
  f.run.run.settings.InitialSeekSize = kShare;
  f.run.run.settings.MaxSeekSize = kShare;
  f.run.run.settings.TotalSeekCapacity = 64 * kShare;
  // Full once the first file's marks but its last are counted.
  auto window = std::make_shared<ReadWindow>(kShare / 2);
  const size_t per_share = kShare / Numbered(0, 1).size();
  auto& clock = f.run.run.clock;
  auto start = [&](const std::string& name, std::shared_ptr<HoldingIngester> sink) {
    const auto path = f.dir.Path(name);
    WriteFile(path, "");
    auto t = NewTailer(f.run.View(), std::move(sink), nullptr, nullptr, nullptr, f.Source(path),
                       false, false, {WithReadWindow(window)});
    EXPECT_TRUE(t->Start(Background()));
    AppendFile(path, Numbered(0, static_cast<int>(2 * per_share)));
    return t;
  };
  auto holding = std::make_shared<HoldingIngester>();
  auto first = start("first.log", holding);
  ASSERT_TRUE(clock.WaitForArmed(2));
  clock.Advance(1s);
  ASSERT_TRUE(holding->WaitForHeld(per_share));
  ASSERT_GE(window->InFlight(), window->limit()) << "the first file's lines fill the window";
  auto other = std::make_shared<HoldingIngester>();
  auto second = start("second.log", other);
  ASSERT_TRUE(clock.WaitForArmed(4));
  clock.Advance(1s);
  EXPECT_TRUE(other->WaitForHeld(per_share)) << "the second file is read all the same";
  holding->Release(holding->Held());
  other->Release(other->Held());
  ASSERT_TRUE(first->Stop(Context()));
  ASSERT_TRUE(second->Stop(Context()));
}

// A reload frees the old run while its graph still finishes lines: their acknowledgements move
// the stored cursor and the position left to the next run after the tailer is gone, and stop
// moving either once the next run's tailer has taken the position.
TEST(FileTailer, LinesFinishedAfterTheTailerIsGoneStillMoveWhatItLeaves) {
  Fixture f;
  f.store = f.OpenStore();
  f.run.hooks.hand_over = std::make_shared<HandOver>();
  auto holding = std::make_shared<HoldingIngester>();
  const auto path = f.dir.Path("app.log");
  WriteFile(path, "");
  auto old = NewTailer(f.run.View(), holding, f.store, nullptr, nullptr, f.Source(path, true),
                       false, false, {});
  const std::string first = Numbered(0, 2), second = Numbered(2, 4), third = Numbered(4, 6);
  for (const auto& part : {first, second, third}) {
    AppendFile(path, part);
    Fixture::Cycle(*old);
  }
  ASSERT_TRUE(old->Start(Background()));
  ASSERT_TRUE(old->Stop(Context()));
  std::weak_ptr<Tailer> gone = old;
  old.reset();
  EXPECT_TRUE(gone.expired()) << "nothing in flight keeps the tailer";
  EXPECT_EQ(f.run.hooks.hand_over->size(), 1u);

  auto stored = [&] { return f.store->GetCursor(CleanPath(path), "File").position; };
  holding->Release(2);
  EXPECT_EQ(stored(), static_cast<int64_t>(first.size()));
  holding->Release(2);
  const auto two = static_cast<int64_t>(first.size() + second.size());
  EXPECT_EQ(stored(), two);

  auto next = f.Make(f.Source(path, true));
  EXPECT_EQ(f.run.hooks.hand_over->size(), 0u);
  EXPECT_EQ(next->GetSeeker().position(), two) << "where the old run's graph had got to";
  holding->Release(2);  // too late: the next run reads these lines again
  EXPECT_EQ(stored(), two) << "the next run's tailer owns the cursor now";
  EXPECT_EQ(f.run.hooks.hand_over->size(), 0u) << "nothing left for a later run";
  Fixture::Drain(*next, 2);
  EXPECT_THAT(f.sink->Lines(), ElementsAre("line-000004", "line-000005"));
}

// What the agent finds at a file's path when it starts again decides where reading resumes:
// the stored cursor carries the file's identity, so a different file is read from its start
// (after the rest of the old one, when rotation left it in the folder).
TEST(FileTailer, AStoredCursorResumesOnlyTheFileItWasStoredFor) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> while_stopped;
    std::vector<int> want;
    bool strip_identity = false;  // a cursor file written before identities were kept
  };
  auto range = [](int from, int to) {
    std::vector<int> out;
    for (int i = from; i < to; ++i) out.push_back(i);
    return out;
  };
  auto concat = [](std::vector<int> a, const std::vector<int>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Case cases[] = {
      {"the same file grew", [](auto& p) { AppendFile(p, Numbered(10, 15)); }, range(10, 15)},
      {"renamed away and a new file written",
       [](auto& p) {
         AppendFile(p, Numbered(10, 12));
         std::filesystem::rename(p, p + ".1");
         WriteFile(p, Numbered(100, 130));
       },
       concat(range(10, 12), range(100, 130))},
      {"deleted and a longer file written",
       [](auto& p) {
         std::filesystem::remove(p);
         WriteFile(p, Numbered(100, 130));
       },
       range(100, 130)},
      {"rewritten in place, longer than before", [](auto& p) { WriteFile(p, Numbered(200, 230)); },
       range(200, 230)},
      {"a cursor without identity resumes its position",
       [](auto& p) { AppendFile(p, Numbered(10, 12)); }, range(10, 12), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const auto path = f.dir.Path("app.log");
    WriteFile(path, Numbered(0, 10));
    f.store = f.OpenStore();
    {
      auto first = f.Make(f.Source(path, true));
      Fixture::Drain(*first, 2);
      ASSERT_EQ(f.sink->Lines().size(), 10u);
      ASSERT_TRUE(f.store->Save());
    }
    f.store.reset();
    if (c.strip_identity) {
      WriteFile(
          f.dir.Path("cursor.json"),
          Sprintf(R"({%q:{"cursor_location":120,"last_access":1,"source_type":"File"}})", path));
    }
    c.while_stopped(path);
    f.store = f.OpenStore();
    auto sink = std::make_shared<CountingIngester>();
    f.sink = sink;
    auto again = f.Make(f.Source(path, true));
    Fixture::Drain(*again, 4);
    std::vector<std::string> want;
    for (int i : c.want) want.push_back(Sprintf("line-%06d", i));
    EXPECT_THAT(sink->Lines(), ElementsAreArray(want));
  }
}

// A source with a line pattern holds its last record until the next one starts. The stored
// cursor stays before it, so an agent that stops (or is killed) meanwhile reads it again.
TEST(FileTailer, APersistedCursorNeverPassesARecordTheFramerHolds) {
  Fixture f;
  const auto path = f.dir.Path("app.log");
  WriteFile(path, "");
  f.store = f.OpenStore();
  auto source = f.Source(path, true);
  source.LinePattern = "line-";
  {
    auto first = f.Make(source);
    AppendFile(path, Numbered(0, 3));
    Fixture::Cycle(*first);
    EXPECT_THAT(f.sink->Lines(), ElementsAre("line-000000", "line-000001"));
    ASSERT_TRUE(f.store->Save());
  }  // gone before its framer released line 2
  auto sink = std::make_shared<CountingIngester>();
  f.sink = sink;
  auto again = f.Make(source);
  Fixture::Cycle(*again);
  f.run.run.clock.Advance(1s);  // the framer's time-out releases the record it holds
  Fixture::Cycle(*again);
  EXPECT_THAT(sink->Lines(), ElementsAre("line-000002"));
}

// A FIFO at the path would block an open for reading until a writer came: the tailer neither
// waits nor reads it, and logs the refusal once per interval with a count, not every second.
TEST(FileTailer, AFifoIsNeverWaitedForAndItsErrorIsLoggedOncePerInterval) {
  Fixture f;
  const auto path = f.dir.Path("pipe.log");
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto t = f.Make(f.Source(path));
  EXPECT_TRUE(f.run.run.log.Has("is a FIFO, not a regular file, and is not read"));
  for (int i = 0; i < 4; ++i) Fixture::Cycle(*t);
  const std::string refusal = Sprintf("open %s: %s is a FIFO, not a regular file", path, path);
  EXPECT_EQ(f.run.run.log.Count(refusal), 1u) << "the first time only";
  f.run.run.clock.Advance(kRepeatedErrorLogInterval);
  Fixture::Cycle(*t);
  EXPECT_TRUE(f.run.run.log.Has("(repeated 4 times in the last 1m0s)"));
  EXPECT_EQ(f.run.run.log.Count(refusal), 2u);
  const auto health = t->Health();
  EXPECT_EQ(*health.Metrics.Find("error.count"), Value(5.0)) << "every failure is counted";
  EXPECT_NE(health.Metrics.Find("error.count.ten_minutes"), nullptr);
  EXPECT_EQ(health.Metrics.size(), 9u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : health.Metrics) keys.push_back(key);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << ::testing::PrintToString(keys);
  std::filesystem::remove(path);
  WriteFile(path, "now a file\n");
  f.sink->Clear();
  Fixture::Drain(*t, 2);
  EXPECT_THAT(f.sink->Lines(), ElementsAre("now a file"));
}

// A tailer costs one task: its trigger ticks on the clock's thread and its lag is reported from
// its polling task.
// Tailers have no task of their own: their loops run on the shared "tailer-poll" threads, at
// most ReadThreads() however many files are tailed, and each still reads at its signal.
TEST(FileTailer, ManyTailersRunOnTheBoundedSharedPool) {
  Fixture f;
  auto tasks = [] {
    std::map<std::string, int> out;
    for (const auto& t : RunningTasks()) {
      if (t.name.starts_with("tailer") || t.name.starts_with("scheduled")) ++out[t.name];
    }
    return out;
  };
  const size_t n = 3 * ReadThreads();
  std::vector<std::string> paths;
  std::vector<std::shared_ptr<Tailer>> tailers;
  for (size_t i = 0; i < n; ++i) {
    paths.push_back(f.dir.Path("app" + std::to_string(i) + ".log"));
    WriteFile(paths.back(), "");
    tailers.push_back(f.Make(f.Source(paths.back())));
    ASSERT_TRUE(tailers.back()->Start(Background()));
  }
  // Every tailer's trigger and lag ticker: all running.
  ASSERT_TRUE(f.run.run.clock.WaitForArmed(2 * n));
  for (const auto& path : paths) AppendFile(path, "one\n");
  f.run.run.clock.Advance(1s);
  ASSERT_TRUE(f.sink->Wait(n));
  const auto during = tasks();
  ASSERT_EQ(during.size(), 1u) << DescribeRunningTasks();
  EXPECT_EQ(during.begin()->first, "tailer-poll");
  EXPECT_GE(during.begin()->second, 1);
  EXPECT_LE(static_cast<size_t>(during.begin()->second), ReadThreads());
  EXPECT_EQ(f.sink->Lines().size(), n);
  for (auto& t : tailers) ASSERT_TRUE(t->Stop(Context()));
}

TEST(FileTailer, AFailedStartUndoesItselfAndCanBeRetried) {
  Fixture f;
  const auto path = f.dir.Path("missing.log");
  auto t = NewTailer(f.run.View(), f.sink, nullptr, nullptr, nullptr, f.Source(path),
                     /*notifications=*/true, false, {});
  auto started = t->Start(Background());
  ASSERT_FALSE(started);
  EXPECT_TRUE(f.run.run.log.Has("Failed to start trigger, err:"));
  EXPECT_EQ(t->Health().Metrics.Find("running")->String(), "false");
  EXPECT_EQ(fq::test::SummaryOf(*t), "nok tailer");
  EXPECT_TRUE(f.run.run.health->Reporters().empty());
  WriteFile(path, "");
  ASSERT_TRUE(t->Start(Background())) << "started again once the file exists";
  for (auto& [name, reporter] : f.run.run.health->Reporters()) {
    EXPECT_EQ(fq::test::SummaryOf(*reporter), fq::test::SummaryFromHealth(*reporter)) << name;
  }
  AppendFile(path, "via inotify\n");
  ASSERT_TRUE(f.sink->Wait(1));
  EXPECT_THAT(f.sink->Lines(), ElementsAre("via inotify"));
  ASSERT_TRUE(t->Stop(Context()));
}

}  // namespace
}  // namespace fq::ingest::file

namespace fq::ingest::file {
namespace {

// A tailer in a child process that is killed with SIGKILL at random points and started again:
// no numbered line is ever missing, and a line comes again only when it was handed over after
// the last save.
TEST(FileTailer, KilledAndRestartedProcessesLoseNoLine) {
  TempDir dir("killed");
  const auto path = dir.Path("app.log");
  const auto out = dir.Path("received.txt");
  const std::string all = Numbered(0, 20'000);
  WriteFile(path, all.substr(0, 5'000));
  WriteFile(out, "");
  std::mt19937 rng(3);
  size_t written = 5'000;
  for (int round = 0; round < 6; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      Fixture f;
      f.store = f.OpenStore(dir.path().string());
      struct Appender final : model::Ingester {
        std::string file;
        void Ingest(const model::Message& m) override {
          std::string line(m.Data.begin(), m.Data.end());
          line += '\n';
          AppendFile(file, line);
        }
        std::string Name() const override { return "appender"; }
        Result<void> Stop(const Context&) override { return Ok(); }
      };
      auto sink = std::make_shared<Appender>();
      sink->file = out;
      auto t = NewTailer(f.run.View(), sink, f.store, nullptr, nullptr, f.Source(path, true), false,
                         false, {});
      for (;;) {
        t->PollOnce();
        (void)f.store->Save();
        const char one = 1;
        if (::write(ready[1], &one, 1) != 1) ::_exit(1);
      }
    }
    ::close(ready[1]);
    const int cycles = 1 + static_cast<int>(rng() % 5);
    char byte;
    for (int i = 0; i < cycles; ++i) ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    const size_t piece = std::min(all.size() - written, size_t(rng() % 60'000));
    AppendFile(path, std::string_view(all).substr(written, piece));
    written += piece;
  }
  // The last process reads to the end and stops properly.
  {
    Fixture f;
    f.store = f.OpenStore(dir.path().string());
    AppendFile(path, std::string_view(all).substr(written));
    auto t = f.Make(f.Source(path, true));
    Fixture::Drain(*t, 12);
    for (const auto& line : f.sink->Lines()) AppendFile(out, line + "\n");
  }
  std::istringstream lines(ingest::testing::ReadFile(out));
  int expected = 0, repeats = 0;
  for (std::string line; std::getline(lines, line);) {
    const int n = std::stoi(line.substr(5));
    ASSERT_LE(n, expected) << "line " << expected << " is missing";
    if (n < expected) ++repeats;
    expected = std::max(expected, n + 1);
  }
  EXPECT_EQ(expected, 20'000);
  // At most the lines of one cycle per kill: those handed over after the last save.
  EXPECT_LE(repeats, 6 * 256'000 / 12) << "only what followed the last save is read again";
}

}  // namespace
}  // namespace fq::ingest::file
