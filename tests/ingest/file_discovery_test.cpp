// File discovery over temporary trees: glob semantics, the per-glob limit, newest first, the
// forget-after cut-off, symbolic links, exclude patterns and literal paths.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "fq/base/format.h"
#include "fq/ingest/discovery/file_strategy.h"
#include "fq/ingest/file/seeker.h"
#include "fq/ingest/file/tick_wheel.h"
#include "ingest/tailing_fakes.h"
#include "support/capture_logger.h"

namespace fq::ingest::discovery {
namespace {

using testing::AppendFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::SetAge;
using testing::TempDir;
using testing::WriteFile;
using namespace std::chrono_literals;

struct Fixture {
  test::CaptureLogger log;
  FakeClock clock{std::chrono::system_clock::now()};
  TempDir dir{"discovery"};

  FileStrategyRuntime FactoryView(int64_t limit = kDefaultMaxFilesPerGlob,
                                  bool onboarding = false) {
    FileStrategyRuntime rt;
    rt.logger = log.logger;
    rt.clock = &clock;
    rt.max_files_per_glob = limit;
    rt.onboarding = onboarding;
    return rt;
  }
  // A file `age` old.
  std::string File(const std::string& rel, Duration age = 1min) {
    auto p = dir.Path(rel);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    WriteFile(p, "x\n");
    SetAge(p, clock.Now(), age);
    return p;
  }
  std::vector<std::string> List(const std::string& path, FileStrategyRuntime rt,
                                std::vector<std::string> excludes = {}) {
    model::SourceDef def;
    def.Type = "File";
    def.Path = path;
    def.Files.Exclude = std::move(excludes);
    auto s = NewFileStrategy(std::move(rt), def);
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    if (!s) return {};
    auto items = (*s)->List();
    EXPECT_TRUE(items) << (items ? "" : items.error().message());
    std::vector<std::string> out;
    if (items) {
      for (const auto& i : *items) out.push_back(i->ID());
    }
    return out;
  }
};

TEST(FileDiscovery, KeepsTheNewestFilesUpToTheLimitNewestFirst) {
  Fixture f;
  for (int i = 0; i < 150; ++i) f.File(Sprintf("dir/f%03d.log", i), std::chrono::seconds(i + 1));
  auto listed = f.List(f.dir.Path("dir/*.log"), f.FactoryView());
  ASSERT_EQ(listed.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(listed[i], f.dir.Path(Sprintf("dir/f%03d.log", i)));

  EXPECT_THAT(f.List(f.dir.Path("dir/*.log"), f.FactoryView(0)), IsEmpty()) << "a limit of 0";
}

TEST(FileDiscovery, ListsAFileAtTheCutOffAndNotOneANanosecondOlder) {
  Fixture f;
  auto at = f.File("at.log", kDefaultForgetFileAfter);
  f.File("older.log", kDefaultForgetFileAfter + 1ns);
  EXPECT_THAT(f.List(f.dir.Path("*.log"), f.FactoryView()), ElementsAre(at));

  // While onboarding the window is four hours, whatever the setting.
  auto rt = f.FactoryView(kDefaultMaxFilesPerGlob, /*onboarding=*/true);
  rt.forget_after = 1min;
  f.File("three_hours.log", 3h);
  f.File("five_hours.log", 5h);
  EXPECT_THAT(f.List(f.dir.Path("*.log"), rt),
              ElementsAre(at, f.dir.Path("older.log"), f.dir.Path("three_hours.log")));
}

TEST(FileDiscovery, FollowsSymbolicLinksAndSkipsDanglingOnesQuietly) {
  Fixture f;
  auto target = f.File("real/target.txt", 10min);
  f.File("logs/plain.log", 20min);
  ASSERT_EQ(::symlink(target.c_str(), f.dir.Path("logs/link.log").c_str()), 0);
  ASSERT_EQ(::symlink(f.dir.Path("gone").c_str(), f.dir.Path("logs/dangling.log").c_str()), 0);
  model::SourceDef def;
  def.Path = f.dir.Path("logs/*.log");
  auto s = NewFileStrategy(f.FactoryView(), def);
  ASSERT_TRUE(s);
  for (int i = 0; i < 3; ++i) {
    auto items = (*s)->List();
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 2u);
    EXPECT_EQ((*items)[0]->ID(), f.dir.Path("logs/link.log")) << "the target's newer time";
    EXPECT_EQ((*items)[1]->ID(), f.dir.Path("logs/plain.log"));
  }
  EXPECT_EQ(f.log.Count("Failed to get stats of path: \"" + f.dir.Path("logs/dangling.log")), 1u);
}

TEST(FileDiscovery, ExcludePatternsAreSearchedAnywhereInThePath) {
  struct Case {
    std::string name;
    std::vector<std::string> excludes;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases{
      {"none", {}, {"archive/a.log", "archive/a.log.gz", "live/b.log"}},
      {"anchored at the end", {R"(\.gz$)"}, {"archive/a.log", "live/b.log"}},
      {"a word in a folder name", {"archive"}, {"live/b.log"}},
      {"several", {"live", R"(\.gz$)"}, {"archive/a.log"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.File("archive/a.log", 3min);
    f.File("archive/a.log.gz", 2min);
    f.File("live/b.log", 1min);
    std::vector<std::string> want;
    for (const auto& k : c.kept) want.push_back(f.dir.Path(k));
    auto got = f.List(f.dir.Path("*/*"), f.FactoryView(), c.excludes);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
  }
}

TEST(FileDiscovery, AnExcludePatternThatDoesNotCompileFailsNamingIt) {
  Fixture f;
  model::SourceDef def;
  def.Path = f.dir.Path("*.log");
  def.Files.Exclude = {"ok", "(unclosed", "fine"};
  auto s = NewFileStrategy(f.FactoryView(), def);
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(),
              ::testing::HasSubstr("failed to compile exclude pattern \"(unclosed\""));
}

TEST(FileDiscovery, GlobSemantics) {
  Fixture f;
  f.File("g/.hidden.log");
  f.File("g/b.log");
  f.File("g/a.log");
  std::filesystem::create_directories(f.dir.Path("g/dir.log"));
  auto all = Glob(f.dir.Path("g/*"));
  ASSERT_TRUE(all);
  EXPECT_THAT(*all, ElementsAre(f.dir.Path("g/.hidden.log"), f.dir.Path("g/a.log"),
                                f.dir.Path("g/b.log"), f.dir.Path("g/dir.log")))
      << "a leading dot matches, lexical order";
  auto none = Glob(f.dir.Path("missing/*.log"));
  ASSERT_TRUE(none);
  EXPECT_THAT(*none, IsEmpty());
  auto nested = Glob(f.dir.Path("*/a.log"));
  ASSERT_TRUE(nested);
  EXPECT_THAT(*nested, ElementsAre(f.dir.Path("g/a.log"))) << "no recursive wildcard";
  EXPECT_FALSE(Glob(f.dir.Path("g/[a*.log"))) << "malformed";

  // Directories are never listed; a malformed pattern fails the strategy.
  EXPECT_THAT(f.List(f.dir.Path("g/*.log"), f.FactoryView()),
              ::testing::UnorderedElementsAre(f.dir.Path("g/.hidden.log"), f.dir.Path("g/a.log"),
                                              f.dir.Path("g/b.log")));
  model::SourceDef def;
  def.Path = f.dir.Path("g/[*.log");
  auto s = NewFileStrategy(f.FactoryView(), def);
  ASSERT_FALSE(s) << "refused when configured";
  EXPECT_EQ(s.error().message(),
            Sprintf("malformed glob pattern %q, err: syntax error in pattern", def.Path));
}

TEST(FileDiscovery, ALiteralPathIsOneItemOnceItIsAFile) {
  Fixture f;
  const auto path = f.dir.Path("app.log");
  model::SourceDef def;
  def.Type = "File";
  def.Path = path;
  def.Attributes = {{"globPath", "mine"}, {"team", "core"}};
  auto s = NewFileStrategy(f.FactoryView(), def);
  ASSERT_TRUE(s);
  EXPECT_THAT(*(*s)->List(), IsEmpty()) << "missing";
  std::filesystem::create_directories(path);
  EXPECT_THAT(*(*s)->List(), IsEmpty()) << "a directory";
  std::filesystem::remove(path);
  WriteFile(path, "x\n");
  SetAge(path, f.clock.Now(), 48h);  // no age limit for a literal path
  auto items = (*s)->List();
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  const auto& item = *(*items)[0];
  model::SourceDef filled = def;
  (*s)->PopulateSrcDef(filled, item);
  EXPECT_EQ(filled.Path, path);
  EXPECT_EQ(filled.GlobPath, "");
  auto attrs = (*s)->GetCustomAttributes(item);
  EXPECT_EQ(attrs.custom.at("logicalSource"), "File," + path);
  EXPECT_EQ(attrs.custom.at("globPath"), "") << "a predefined globPath never replaces it";
  EXPECT_EQ(attrs.custom.at("team"), "core");
  EXPECT_EQ(attrs.logical_source.at("team"), "core");
  EXPECT_THAT(attrs.hidden, IsEmpty());
  EXPECT_EQ((*s)->Name(), "FileWatcher:" + path);
}

TEST(FileDiscovery, AGlobItemCarriesItsPattern) {
  Fixture f;
  auto p = f.File("x/a.log");
  model::SourceDef def;
  def.Path = f.dir.Path("x/*.log");
  auto s = NewFileStrategy(f.FactoryView(), def);
  ASSERT_TRUE(s);
  auto items = (*s)->List();
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  model::SourceDef filled = def;
  (*s)->PopulateSrcDef(filled, *(*items)[0]);
  EXPECT_EQ(filled.Path, p);
  EXPECT_EQ(filled.GlobPath, def.Path);
  EXPECT_EQ((*s)->GetCustomAttributes(*(*items)[0]).custom.at("logicalSource"), "File," + def.Path);

  struct Foreign : WatchItem {
    std::string ID() const override { return "c1"; }
  } foreign;
  model::SourceDef untouched = def;
  (*s)->PopulateSrcDef(untouched, foreign);
  EXPECT_EQ(untouched.Path, def.Path);
  auto none = (*s)->GetCustomAttributes(foreign);
  EXPECT_THAT(none.custom, IsEmpty());
  EXPECT_TRUE(f.log.Has("Expected WatchItem to be of type item but got"));
}

// FIFOs and sockets are no log files (opening a FIFO would wait for a writer): left out, each
// named in one warning however often it is listed.
TEST(FileDiscovery, SkipsWhatIsNotARegularFileWithOneWarning) {
  Fixture f;
  const auto file = f.File("d/app.log");
  const auto fifo = f.dir.Path("d/pipe.log");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto sock = f.dir.Path("d/sock.log");
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  model::SourceDef def;
  def.Path = f.dir.Path("d/*.log");
  auto s = NewFileStrategy(f.FactoryView(), def);
  ASSERT_TRUE(s);
  for (int i = 0; i < 3; ++i) {
    auto items = (*s)->List();
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 1u);
    EXPECT_EQ((*items)[0]->ID(), file);
  }
  EXPECT_EQ(f.log.Count(Sprintf("skips %s: it is a FIFO, not a regular file", fifo)), 1u);
  EXPECT_EQ(f.log.Count(Sprintf("skips %s: it is a socket, not a regular file", sock)), 1u);
  ::close(fd);

  def.Path = fifo;  // a literal path too
  auto literal = NewFileStrategy(f.FactoryView(), def);
  ASSERT_TRUE(literal);
  EXPECT_THAT(*(*literal)->List(), IsEmpty());
  EXPECT_THAT(*(*literal)->List(), IsEmpty());
  EXPECT_EQ(f.log.Count(Sprintf("skips %s: it is a FIFO", fifo)), 2u) << "one more, for it";
}

TEST(FileDiscovery, NamesTheFilesTheLimitLeavesOutOnce) {
  Fixture f;
  for (int i = 0; i < 5; ++i) f.File(Sprintf("l/f%d.log", i), std::chrono::seconds(i + 1));
  model::SourceDef def;
  def.Path = f.dir.Path("l/*.log");
  auto s = NewFileStrategy(f.FactoryView(3), def);
  ASSERT_TRUE(s);
  ASSERT_EQ((*s)->List()->size(), 3u);
  ASSERT_EQ((*s)->List()->size(), 3u);
  const std::string warning = Sprintf(
      "FileWatcher:%s reads only the 3 most recently modified files of %q "
      "(FQ_MAX_FILES_PER_GLOB_PATH); left out: [%s %s]",
      def.Path, def.Path, f.dir.Path("l/f3.log"), f.dir.Path("l/f4.log"));
  EXPECT_EQ(f.log.Count(warning), 1u) << "once, not at every listing";
}

// The forget-after window decides what is picked up; a file a tailer is still behind on stays
// listed after it left the window, until the tailer has read to its end.
TEST(FileDiscovery, KeepsAFileItsTailerIsBehindOnUntilItIsReadToTheEnd) {
  Fixture f;
  const auto old = f.File("w/old.log", kDefaultForgetFileAfter + 1min);
  testing::WriteFile(old, std::string(100'000, 'x') + "\n");
  SetAge(old, f.clock.Now(), kDefaultForgetFileAfter + 1min);
  testing::Run run;
  auto view = run.View();
  auto progress = view->GetReadProgress();
  ASSERT_NE(progress, nullptr);
  auto seeker = std::make_shared<file::Seeker>(
      *view, old, false, nullptr,
      std::vector<file::SeekerOption>{file::WithInitialSeekLookback(100'001)});
  auto rt = f.FactoryView();
  rt.progress = progress;
  model::SourceDef def;
  def.Path = f.dir.Path("w/*.log");
  auto s = NewFileStrategy(rt, def);
  ASSERT_TRUE(s);
  EXPECT_THAT(*(*s)->List(), IsEmpty()) << "too old to be picked up";
  progress->Add(seeker);
  ASSERT_EQ((*s)->List()->size(), 1u) << "kept while its tailer is behind";
  while (seeker->Behind()) ASSERT_TRUE(seeker->Seek());
  EXPECT_THAT(*(*s)->List(), IsEmpty()) << "let go once read to the end";
  progress->Remove(*seeker);
}

// Sets a folder's modification time apart from every earlier one (`step` seconds after a base an
// hour back), as the kernel's stamps of two changes more than the granularity apart are.
void StampFolder(const std::string& folder, WallTime now, int step) {
  SetAge(folder, now, std::chrono::hours(1) - std::chrono::seconds(step));
}

std::vector<std::string> Ids(const WatchItems& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i->ID());
  return out;
}

// A file whose tailer's watch is parked is not looked at again while the kernel tells of no
// change: what the listing shows is the same as when every file is looked at each time. Each
// kind of change (written, its time set, replaced, deleted) reorders or drops it at once, and
// the forget-after window still lets an untouched file go as the clock moves on.
TEST(FileDiscovery, ParkedFilesListAsIfEachWereLookedAtEveryTime) {
  // Whether the folder is read at every listing (its stamps are recent) or its last read is
  // kept (they are older), in which case the wheel's answer for the same matches is kept too.
  for (const bool folder_kept : {false, true}) {
    SCOPED_TRACE(folder_kept ? "the folder's last read kept" : "the folder read every time");
    Fixture f;
    FakeClock stamps{std::chrono::system_clock::now() + 1h};
    int step = 0;
    auto folder_changed = [&] {
      if (folder_kept) StampFolder(f.dir.Path("p"), f.clock.Now(), ++step);
    };
    const auto a = f.File("p/a.log", 3min);
    const auto b = f.File("p/b.log", 2min);
    const auto c = f.File("p/c.log", 1min);
    folder_changed();
    auto wheel = file::TickWheel::For(f.clock);
    std::vector<std::shared_ptr<file::TickWheel::Watch>> watches;
    auto park = [&](const std::string& path) {
      auto w = wheel->NewWatch(path);
      ASSERT_TRUE(w->Park(static_cast<int64_t>(std::filesystem::file_size(path))));
      watches.push_back(std::move(w));
    };
    for (const auto& p : {a, b, c}) park(p);
    model::SourceDef def;
    def.Path = f.dir.Path("p/*.log");
    auto rt = f.FactoryView();
    if (folder_kept) rt.stamp_clock = &stamps;
    auto s = NewFileStrategy(rt, def);
    ASSERT_TRUE(s);
    auto list = [&] {
      std::vector<std::string> out;
      auto items = (*s)->List();
      EXPECT_TRUE(items);
      if (items) {
        for (const auto& i : *items) out.push_back(i->ID());
      }
      return out;
    };
    EXPECT_THAT(list(), ElementsAre(c, b, a));
    EXPECT_THAT(list(), ElementsAre(c, b, a)) << "unchanged";

    AppendFile(a, "y\n");  // written: the newest now
    EXPECT_THAT(list(), ElementsAre(a, c, b));
    park(a);
    EXPECT_THAT(list(), ElementsAre(a, c, b));

    SetAge(c, f.clock.Now(), -1min);  // its time set: the newest now
    EXPECT_THAT(list(), ElementsAre(c, a, b));
    park(c);

    // Replaced by an older file of the same name.
    const auto b2 = f.dir.Path("p/b.new");
    WriteFile(b2, "z\n");
    SetAge(b2, f.clock.Now(), 10min);
    std::filesystem::rename(b2, b);
    folder_changed();
    EXPECT_THAT(list(), ElementsAre(c, a, b));
    SetAge(b, f.clock.Now(), -2min);
    EXPECT_THAT(list(), ElementsAre(b, c, a)) << "the replacement's time, not the first file's";
    park(b);

    std::filesystem::remove(a);
    folder_changed();
    EXPECT_THAT(list(), ElementsAre(b, c));

    // Untouched and parked, they still leave the window as time passes.
    f.clock.Advance(kDefaultForgetFileAfter + 90s);
    EXPECT_THAT(list(), ElementsAre(b));
    f.clock.Advance(1min);
    EXPECT_THAT(list(), IsEmpty());
    if (folder_kept) {
      EXPECT_EQ(FolderReads(**s), 3u) << "read at the first listing and after its two changes";
    }
  }
}

// A folder whose stamps are those of its last read, made long enough before it, is not read
// again, and the listing then equals one that reads every folder every time: through files
// created, deleted and renamed into the folder, a nested folder added and removed (for one
// element's wildcard and for "**", which is one element's wildcard too), and a file's time
// changed in place. When nothing changed the very same items come back.
TEST(FileDiscovery, AnUnchangedFolderIsNotReadAgainAndTheListingIsTheSameAsReadingItEveryTime) {
  for (const std::string pattern : {"d/*.log", "d/*/*.log", "d/**/*.log"}) {
    SCOPED_TRACE(pattern);
    Fixture f;
    FakeClock stamps{std::chrono::system_clock::now() + 1h};
    auto rt = f.FactoryView();
    rt.stamp_clock = &stamps;
    model::SourceDef def;
    def.Path = f.dir.Path(pattern);
    auto cached = NewFileStrategy(rt, def);
    ASSERT_TRUE(cached);
    auto every_time = [&] {
      auto fresh = NewFileStrategy(rt, def);
      EXPECT_TRUE(fresh);
      auto items = (*fresh)->List();
      EXPECT_TRUE(items);
      return items ? Ids(*items) : std::vector<std::string>{};
    };
    const std::string d = f.dir.Path("d");
    f.File("d/a.log", 5min);
    f.File("d/b.log", 4min);
    f.File("d/sub/c.log", 3min);
    f.File("d/sub/x.txt", 2min);
    f.File("outside/moved.log", 1min);
    int step = 0;
    StampFolder(d, f.clock.Now(), ++step);
    StampFolder(d + "/sub", f.clock.Now(), ++step);
    struct Step {
      const char* what;
      std::function<void()> change;
      std::vector<std::string> touched;  // folders whose entries changed
    };
    const std::vector<Step> steps = {
        {"as created", [] {}, {}},
        {"unchanged", [] {}, {}},
        {"a file created", [&] { f.File("d/new.log", 30s); }, {"d"}},
        {"a file deleted", [&] { std::filesystem::remove(d + "/a.log"); }, {"d"}},
        {"a file renamed into the folder",
         [&] { std::filesystem::rename(f.dir.Path("outside/moved.log"), d + "/moved.log"); },
         {"d", "outside"}},
        {"a file created in the nested folder", [&] { f.File("d/sub/deep.log", 20s); }, {"d/sub"}},
        {"a nested folder added", [&] { f.File("d/sub2/e.log", 10s); }, {"d", "d/sub2"}},
        {"unchanged again", [] {}, {}},
        {"the nested folder removed", [&] { std::filesystem::remove_all(d + "/sub2"); }, {"d"}},
        {"a file's time changed in place", [&] { SetAge(d + "/b.log", f.clock.Now(), 1s); }, {}},
    };
    WatchItems last;
    for (const auto& st : steps) {
      SCOPED_TRACE(st.what);
      st.change();
      for (const auto& folder : st.touched) {
        StampFolder(f.dir.Path(folder), f.clock.Now(), ++step);
      }
      const size_t reads = FolderReads(**cached);
      auto items = (*cached)->List();
      ASSERT_TRUE(items);
      EXPECT_EQ(Ids(*items), every_time());
      if (std::string_view(st.what).starts_with("unchanged")) {
        EXPECT_EQ(FolderReads(**cached), reads) << "no folder read again";
        ASSERT_EQ(items->size(), last.size());
        for (size_t i = 0; i < last.size(); ++i) EXPECT_EQ((*items)[i].get(), last[i].get());
      } else if (!st.touched.empty() && (st.touched[0] == "d" || pattern != "d/*.log")) {
        EXPECT_GT(FolderReads(**cached), reads) << "a folder the pattern reads changed";
      }
      last = *items;
    }
  }
}

// A pattern over a folder that does not exist, or holds no match, lists nothing at every
// listing until a match appears; so does one whose folders stop matching.
TEST(FileDiscovery, AGlobThatMatchesNothingListsNothingUntilAMatchAppears) {
  for (const std::string pattern : {"none/*.log", "none/*/*.log"}) {
    SCOPED_TRACE(pattern);
    Fixture f;
    model::SourceDef def;
    def.Path = f.dir.Path(pattern);
    auto s = NewFileStrategy(f.FactoryView(), def);
    ASSERT_TRUE(s);
    for (int i = 0; i < 2; ++i) {
      auto items = (*s)->List();
      ASSERT_TRUE(items);
      EXPECT_THAT(*items, IsEmpty());
    }
    f.File("none/sub/other.txt");
    ASSERT_TRUE((*s)->List());
    EXPECT_THAT(Ids(*(*s)->List()), IsEmpty());
    const auto found = f.File(pattern == "none/*.log" ? "none/a.log" : "none/sub/a.log");
    EXPECT_THAT(Ids(*(*s)->List()), ElementsAre(found));
    std::filesystem::remove_all(f.dir.Path("none"));
    EXPECT_THAT(Ids(*(*s)->List()), IsEmpty());
    EXPECT_THAT(Ids(*(*s)->List()), IsEmpty());
  }
}

// A folder's stamps too close to the start of its read are not trusted: a change made just
// after the read may carry the same stamps, so the folder is read at every listing until its
// stamps are older than a listing's start by more than the granularity.
TEST(FileDiscovery, AFolderChangedWithinTheGranularityOfItsReadIsReadAgain) {
  Fixture f;
  f.File("r/a.log");
  const std::string r = f.dir.Path("r");
  StampFolder(r, f.clock.Now(), 0);
  struct stat st {};
  ASSERT_EQ(::stat(r.c_str(), &st), 0);
  // The listing's clock at the folder's change time, as when the change and the listing fall in
  // the same second.
  const WallTime changed = WallTime(std::chrono::duration_cast<WallTime::duration>(
      std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
  FakeClock stamps{changed + 100ms};
  auto rt = f.FactoryView();
  rt.stamp_clock = &stamps;
  model::SourceDef def;
  def.Path = f.dir.Path("r/*.log");
  auto s = NewFileStrategy(rt, def);
  ASSERT_TRUE(s);
  ASSERT_THAT(Ids(*(*s)->List()), ElementsAre(f.dir.Path("r/a.log")));
  EXPECT_EQ(FolderReads(**s), 1u);
  stamps.Advance(kFolderStampGranularity - 200ms);
  ASSERT_THAT(Ids(*(*s)->List()), ElementsAre(f.dir.Path("r/a.log")));
  EXPECT_EQ(FolderReads(**s), 2u) << "still within the granularity of the change";
  stamps.Advance(1s);
  ASSERT_TRUE((*s)->List());
  EXPECT_EQ(FolderReads(**s), 3u) << "the earlier reads were not trusted";
  ASSERT_TRUE((*s)->List());
  EXPECT_EQ(FolderReads(**s), 3u) << "read long enough after its change";
}

}  // namespace
}  // namespace fq::ingest::discovery
