/*
 * Checks how much a log reader may take in each cycle, and how read positions survive in a JSON
 * file. The adjuster tests feed the last share and the amount read of it back into GetSeekShare
 * and compare the answers with exact numbers. The store tests set positions in memory, write them
 * with Save or Stop, and then read the file itself or open a second provider on the same folder.
 * Tests that depend on timestamps or intervals move a fake clock by hand, so they don't sleep.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "fq/ingest/cursor/provider.h"
#include "fq/ingest/pace/adjuster.h"
#include "ingest/tailing_fakes.h"
#include "support/small_fs.h"

namespace fq::ingest {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// ---- pace adjuster ----------------------------------------------------------------------------

TEST(PaceAdjuster, ShareSequences) {
  struct Case {
    const char* name;
    // Each element is a number of cycles, so {10} is one round of ten calls and not ten rounds.
    // Starting from 256'000, the tenth share is the maximum of 4'194'304, which is where the
    // second case begins. A case with warmup rounds needs a read function, because the warmup loop
    // calls it without a check.
    std::vector<int64_t> warmup_reads;  // reads that use the whole share first
    std::function<int64_t(int64_t share)> read;
    // Shares are compared as exact integers, so a change in rounding fails too: 358'400 times 1.4
    // is 501'760, yet 501'759 is wanted. With nothing read, the later shares are 0.4 of the one
    // before, as in 1'497'965 to 599'186, until 2'454 would give 981 and the floor of 1024 holds.
    std::vector<int64_t> want;
  };
  const Case cases[] = {
      {"whole share every cycle",
       {},
       [](int64_t s) { return s; },
       {256'000, 358'400, 501'759, 702'462, 983'446, 1'376'824, 1'927'553, 2'698'574, 3'778'003,
        4'194'304, 4'194'304}},
      {"nothing read after the maximum",
       {10},
       [](int64_t) { return int64_t{0}; },
       {1'497'965, 599'186, 239'674, 95'869, 38'347, 15'338, 6'135, 2'454, 1024, 1024}},
      {"part of the first share", {}, nullptr, {256'000, 162'400}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fq::test::CaptureLogger log;
    // Zeros leave the sizes to their defaults. The first call then passes share 0 and read 0,
    // which stands for a reader that holds nothing yet and gets the initial 256'000.
    pace::PaceAdjuster adjuster(log, 0, 0, 0, 0);
    int64_t share = 0, read = 0;
    for (size_t i = 0; i < c.warmup_reads.size(); ++i) {
      for (int k = 0; k < c.warmup_reads[i]; ++k) {
        share = adjuster.GetSeekShare(share, read);
        read = share;
      }
      read = c.read(share);
    }
    std::vector<int64_t> got;
    for (size_t i = 0; i < c.want.size(); ++i) {
      // The previous share goes in and its replacement comes out, so the reader holds one share at
      // a time. That is why the single Unregister of the last share is enough to bring the total
      // to 0.
      share = adjuster.GetSeekShare(share, read);
      got.push_back(share);
      // Without a read function a cycle reads 100'000. For the third case the wanted second share
      // matches 0.4 of the old share plus 0.6 of the amount read: 102'400 + 60'000 = 162'400.
      read = c.read ? c.read(share) : 100'000;
    }
    EXPECT_THAT(got, ElementsAreArray(c.want));
    adjuster.Unregister(share);
    EXPECT_EQ(adjuster.total(), 0) << "giving back the last share empties the total";
  }
}

TEST(PaceAdjuster, DefaultsBoundsAndOnboarding) {
  fq::test::CaptureLogger log;
  // The maximum is 512 and the minimum 2048, so both end at 2048. The initial size is still logged
  // as 256000, but the first share handed out is held to the maximum.
  pace::PaceAdjuster raised(log, 0, 512, 2048, 0);
  EXPECT_EQ(raised.GetSeekShare(0, 0), 2048) << "a minimum above the maximum raises the maximum";
  EXPECT_EQ(raised.GetSeekShare(2048, 2048), 2048);
  EXPECT_TRUE(
      log.Has("totalSeekCapacity: 5.24288e+06, maxSeekSize: 2048, minSeekSize: 2048, "
              "initialSeekSize: 256000"));

  testing::Run run;
  run.run.settings.IsOnboarding = true;
  bool onboarding = true;
  // The hook captures the flag by reference, so flipping it changes what later calls see. The
  // first adjuster is made while it is true and the last one after it turned false, which shows
  // that the kind is picked once, in NewAdjuster.
  run.hooks.is_onboarding = [&] { return onboarding; };
  auto view = run.View();
  auto fixed = pace::NewAdjuster(*view);
  onboarding = false;
  EXPECT_EQ(fixed->Name(), "NoOpAdjuster");
  EXPECT_EQ(fixed->GetSeekShare(0, 0), 4'194'304) << "keeps its kind after onboarding ends";
  EXPECT_EQ(pace::NewAdjuster(*view)->Name(), "pace-adjuster");
}

// ---- cursor store -----------------------------------------------------------------------------

struct Store {
  TempDir dir{"cursor"};
  fq::test::CaptureLogger log;
  FakeClock clock;
  // Each call builds a new provider on the same folder and file name. A test can therefore save
  // through one store and call Open again to see what a restarted agent would load.
  std::shared_ptr<cursor::Provider> Open() {
    auto p = cursor::NewProvider(dir.path().string(), "cursor.json", 10s, log.logger, clock);
    EXPECT_TRUE(p) << p.error().message();
    return *p;
  }
  std::string file() const { return dir.Path("cursor.json"); }
};

TEST(CursorStore, EntriesAndTheFileFormat) {
  Store s;
  auto store = s.Open();
  // Asking for an unknown key also creates its entry, which is why /b.log appears in the saved
  // file below although no position was ever set for it.
  EXPECT_EQ(store->GetCursorPosition("/b.log", "File"), 0) << "an unknown key starts at 0";
  store->SetCursorPosition("/a.log", "File", 42);
  // The second update moves the position to 43 but names another source type. The entry keeps the
  // type it was created with, so the file still says File.
  store->SetCursorPosition("/a.log", "cloudwatch", 43);
  ASSERT_TRUE(store->Save());
  // The fake clock has not moved since the store was opened, so one value in nanoseconds fits the
  // last_access of both entries.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(s.clock.Now().time_since_epoch())
          .count();
  EXPECT_EQ(ReadFile(s.file()),
            Sprintf("{\"/a.log\":{\"cursor_location\":43,\"last_access\":%d,\"source_type\":"
                    "\"File\"},\"/b.log\":{\"cursor_location\":0,\"last_access\":%d,"
                    "\"source_type\":\"File\"}}",
                    now, now));
  struct stat st {};
  ASSERT_EQ(::stat(s.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::vector<std::string> beside;
  for (const auto& e : std::filesystem::directory_iterator(s.dir.path())) {
    beside.push_back(e.path().filename().string());
  }
  // Directory iteration has no fixed order, so the names are sorted before they are compared with
  // an ordered list.
  std::sort(beside.begin(), beside.end());
  EXPECT_THAT(beside, ::testing::ElementsAre("cursor.json", "cursor.json.lock"))
      << "no temporary file is left beside it";

  auto reopened = s.Open();
  EXPECT_EQ(reopened->GetCursorPosition("/a.log", "File"), 43);
  EXPECT_EQ(reopened->Snapshot().at("/a.log").SourceType, "File");
}

// A full disk under the cursor folder refuses the writes: the file keeps the last positions
// written, the refusals are logged once per interval with their count, and the next flush with
// room writes again.
TEST(CursorStore, AFullDiskKeepsTheLastFileAndIsLoggedOncePerInterval) {
  fq::test::SmallFs disk("cursorfull", 256 << 10);
  if (!disk.ok()) GTEST_SKIP() << disk.error();
  fq::test::CaptureLogger log;
  FakeClock clock;
  auto made = cursor::NewProvider(disk.Path("cursors"), "cursor.json", 10s, log.logger, clock);
  ASSERT_TRUE(made) << made.error().message();
  auto store = *made;
  store->SetCursorPosition("/a.log", "File", 1);
  ASSERT_TRUE(store->Save());
  const std::string written = ReadFile(disk.Path("cursors/cursor.json"));
  disk.Fill(0);
  // Enough entries that the file no longer fits in what is left.
  for (int i = 0; i < 2000; ++i) store->SetCursorPosition(Sprintf("/f%04d.log", i), "File", i);
  // Five refusals give one log line: the first is reported and the other four are only counted.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(store->Save());
  EXPECT_EQ(ReadFile(disk.Path("cursors/cursor.json")), written);
  EXPECT_EQ(log.Count("Failed to write cursor mapping file"), 1u);
  clock.Advance(cursor::kFailureLogInterval);
  EXPECT_FALSE(store->Save());
  // The sixth refusal comes after the interval and reports the four silent ones plus itself, hence
  // 5. The line after recovery counts the whole run of failures, hence 6.
  EXPECT_TRUE(log.Has("(5 failed writes since the last report)"));
  disk.Unfill();
  ASSERT_TRUE(store->Save());
  EXPECT_TRUE(log.Has("Cursor mapping file written again after 6 failed writes"));
  EXPECT_NE(ReadFile(disk.Path("cursors/cursor.json")), written);
}

// A cursor file that cannot be used is damaged state: a warning names the file and the problem
// (a missing file, the first run's, is an info line) and the store starts without what it held.
TEST(CursorStore, BadFilesGiveAnEmptyStore) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path, const std::string& dir)> make;
    const char* line;     // "LEVEL message" begins so
    const char* problem;  // and names this problem
  };
  const Case cases[] = {
      {"missing", [](auto&, auto&) {}, "INFO Unable to find previous cursor file in", ""},
      {"null", [](auto& p, auto&) { WriteFile(p, "null"); }, "", ""},
      {"empty", [](auto& p, auto&) { WriteFile(p, ""); }, "WARN Failed to unmarshall contents",
       "err: "},
      {"truncated",
       [](auto& p, auto&) { WriteFile(p, R"({"/a.log":{"cursor_location":12,"last_acc)"); },
       "WARN Failed to unmarshall contents", "err: "},
      {"zeros", [](auto& p, auto&) { WriteFile(p, std::string(64, '\0')); },
       "WARN Failed to unmarshall contents", "err: "},
      {"not an object", [](auto& p, auto&) { WriteFile(p, "[1]"); },
       "WARN Failed to unmarshall contents", "the document is not a JSON object"},
      {"a text for a number",
       [](auto& p, auto&) { WriteFile(p, R"({"a":{"cursor_location":"x"}})"); },
       "WARN Failed to unmarshall the entry \"a\" of cursor file",
       "cannot decode \"x\" into CursorLocation"},
      {"a folder", [](auto& p, auto&) { std::filesystem::create_directory(p); },
       "WARN Failed to read contents from cursor file in", "err: "},
      {"a planted symlink",
       [](auto& p, auto& d) {
         // The target holds a valid entry, so a store that followed the link would load x at
         // position 7 and fail the check for an empty snapshot.
         WriteFile(d + "/elsewhere", R"({"x":{"cursor_location":7}})");
         std::filesystem::create_symlink(d + "/elsewhere", p);
       },
       "WARN Failed to read contents from cursor file in", "err: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Store s;
    // The bad file has to be in place before Open, or the store would just find the file missing.
    c.make(s.file(), s.dir.path().string());
    auto store = s.Open();
    EXPECT_TRUE(store->Snapshot().empty());
    const auto lines = s.log.Lines();
    const auto line = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find("cursor file") != std::string::npos;
    });
    // A case with no wanted line expects the log to say nothing about a cursor file. It has to
    // leave the loop here, since the checks below need a line to look at.
    if (*c.line == '\0') {
      // The message is built only when the check fails, which means a line was found, so the end
      // iterator is not dereferenced.
      EXPECT_EQ(line, lines.end()) << *line;
      continue;
    }
    ASSERT_NE(line, lines.end()) << ::testing::PrintToString(lines);
    EXPECT_THAT(*line, ::testing::StartsWith(c.line));
    EXPECT_THAT(*line, HasSubstr(Sprintf("%q", s.file()))) << "the line names the file";
    EXPECT_THAT(*line, HasSubstr(c.problem));
  }
}

// An entry that does not read is left out on its own: the others keep their positions.
TEST(CursorStore, AnEntryThatDoesNotReadLeavesTheOthers) {
  Store s;
  // The position of /a.log is the quoted text "12" and not a number. It isn't converted, so the
  // entry is dropped, while /b.log keeps 42.
  WriteFile(s.file(), R"({"/a.log":{"cursor_location":"12","last_access":1,"source_type":"File"},)"
                      R"("/b.log":{"cursor_location":42,"last_access":1,"source_type":"File"}})");
  auto store = s.Open();
  const auto kept = store->Snapshot();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept.at("/b.log").CursorLocation, 42);
  EXPECT_TRUE(s.log.Has(
      Sprintf("Failed to unmarshall the entry %q of cursor file %q", "/a.log", s.file())));
}

TEST(CursorStore, AMissingFolderIsCreatedPrivateAndOneThatCannotBeIsNamed) {
  Store s;
  const std::string nested = s.dir.Path("var/lib/agent");
  auto made = cursor::NewProvider(nested, "cursor.json", 10s, s.log.logger);
  ASSERT_TRUE(made) << made.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(nested.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(s.log.Has(Sprintf("Created persisting cursor directory %q with mode 0700", nested)));

  WriteFile(s.dir.Path("plain"), "");
  struct Case {
    std::string dir;
    std::string error;
  };
  // The first path exists but is a regular file, so it is refused by type. The second lies below
  // that file, so creating the folder fails and the system's own reason ends up in the error.
  const Case cases[] = {
      {s.dir.Path("plain"),
       Sprintf("persisting cursor path %q is not a directory", s.dir.Path("plain"))},
      {s.dir.Path("plain/sub"),
       Sprintf("failed to create persisting cursor directory %q, err: Not a directory",
               s.dir.Path("plain/sub"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    auto refused = cursor::NewProvider(c.dir, "cursor.json", 10s, s.log.logger);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), c.error);
  }
}

TEST(CursorStore, FileIdentitiesAreAddedBesideTheOldMembers) {
  Store s;
  // A file written before identities were kept reads as it did.
  WriteFile(s.file(), R"({"/old.log":{"cursor_location":7,"last_access":1,"source_type":"File"}})");
  auto store = s.Open();
  auto old = store->GetCursor("/old.log", "File");
  EXPECT_EQ(old.position, 7);
  EXPECT_FALSE(old.file.known());

  const cursor::FileIdentity id{
      .Device = 2049, .Inode = 77, .Fingerprint = "00ff", .FingerprintSize = 3};
  store->SetCursor("/new.log", "File", {12, id});
  // This call carries no identity. It must change 12 to 13 and leave the device, inode and
  // fingerprint stored by SetCursor alone.
  store->SetCursorPosition("/new.log", "File", 13);
  ASSERT_TRUE(store->Save());
  const std::string text = ReadFile(s.file());
  // Cuts one entry out of the JSON text, from its key to the first closing brace. This works
  // because an entry holds no nested object. A missing key gives an empty string, so the substring
  // checks fail instead of reading out of range.
  const auto entry = [&](std::string_view key) {
    const size_t at = text.find(Sprintf("%q:{", key));
    return at == std::string::npos ? std::string() : text.substr(at, text.find('}', at) - at + 1);
  };
  EXPECT_THAT(entry("/new.log"), HasSubstr("\"cursor_location\":13,"));
  EXPECT_THAT(entry("/new.log"), HasSubstr("\"source_type\":\"File\",\"device\":2049,\"inode\":77,"
                                           "\"fingerprint\":\"00ff\",\"fingerprint_size\":3}"))
      << "a plain position update keeps the identity";
  EXPECT_THAT(entry("/old.log"), HasSubstr("\"source_type\":\"File\"}"))
      << "an entry without an identity keeps its three members only";
  auto reopened = s.Open();
  auto again = reopened->GetCursor("/new.log", "File");
  EXPECT_EQ(again.position, 13);
  EXPECT_EQ(again.file, id);
}

// Another process pointed at the same cursor file is refused while a store holds it, with the
// file and the holder named; stores of one process share the file; after Stop it is free.
TEST(CursorStore, ASecondAgentIsRefusedNamingTheFileAndTheHolder) {
  Store s;
  auto store = s.Open();
  ASSERT_TRUE(store->Start(Background()));
  auto same_process = cursor::NewProvider(s.dir.path().string(), "cursor.json", 10s, s.log.logger);
  EXPECT_TRUE(same_process) << "a reload's next store is not refused";
  // Assigning an error drops the second provider, so the first store is the only holder left when
  // the child process tries the file.
  same_process = std::unexpected(Error("released"));

  auto other_process = [&] {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    // A real second process is needed, because stores within one process share the file and would
    // not be refused.
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(out[0]);
      fq::test::CaptureLogger log;
      auto p = cursor::NewProvider(s.dir.path().string(), "cursor.json", 10s, log.logger);
      // The child can't report through the test framework of its parent, so it sends its result as
      // text over the pipe. It then leaves with _exit, which skips the exit handlers and buffered
      // output copied from the parent.
      const std::string said = p ? std::string("locked") : p.error().message();
      (void)!::write(out[1], said.data(), said.size());
      ::_exit(0);
    }
    ::close(out[1]);
    std::string said;
    char buf[512];
    // The loop ends when read returns 0, and that happens only once every write end is closed. The
    // parent therefore closes its own copy first, and the child's goes away when it exits.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
      said.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    ::waitpid(child, nullptr, 0);
    return said;
  };
  EXPECT_EQ(other_process(),
            Sprintf("cursor file %q is in use by another agent (process %d); two agents must not "
                    "share one cursor file",
                    s.file(), ::getpid()));
  ASSERT_TRUE(store->Stop(Context()));
  EXPECT_EQ(other_process(), "locked") << "free once the holder stopped";
}

TEST(CursorStore, SaveNeverFollowsASymlinkAndReplacesAtomically) {
  Store s;
  const std::string victim = s.dir.Path("victim");
  WriteFile(victim, "keep me");
  // The link is in place before the store opens. After Save the name must be a regular file with
  // the new position, and the link's target must be unchanged, so the link itself was replaced and
  // not written through.
  std::filesystem::create_symlink(victim, s.file());
  auto store = s.Open();
  store->SetCursorPosition("/a.log", "File", 1);
  ASSERT_TRUE(store->Save());
  EXPECT_EQ(ReadFile(victim), "keep me");
  EXPECT_FALSE(std::filesystem::is_symlink(s.file()));
  EXPECT_THAT(ReadFile(s.file()), HasSubstr("\"cursor_location\":1"));
}

TEST(CursorStore, SweepKeepsEntriesTouchedWithinTheIdleLimit) {
  Store s;
  auto store = s.Open();
  store->SetCursorPosition("/idle.log", "File", 5);
  store->SetCursorPosition("/edge.log", "File", 6);
  store->SetCursorPosition("/live.log", "File", 7);
  // One nanosecond separates the two sides of the limit. At the sweep /idle.log is 30 minutes and
  // 1 ns old and goes, /edge.log is exactly 30 minutes old and stays, and /live.log has just been
  // touched.
  s.clock.Advance(1ns);
  store->SetCursorPosition("/edge.log", "File", 6);
  s.clock.Advance(30min);
  store->Touch("/live.log");
  store->Sweep();
  auto left = store->Snapshot();
  EXPECT_EQ(left.count("/idle.log"), 0u) << "idle for more than 30 minutes";
  EXPECT_EQ(left.count("/edge.log"), 1u) << "touched exactly 30 minutes ago";
  EXPECT_EQ(left.count("/live.log"), 1u);
}

TEST(CursorStore, LifecycleSavesAtStopAndAtEachFlush) {
  Store s;
  auto store = s.Open();
  EXPECT_TRUE(store->Stop(Context())) << "Stop without Start does nothing";
  EXPECT_FALSE(std::filesystem::exists(s.file()));
  ASSERT_TRUE(store->Start(Background()));
  // A second Start on a running store succeeds without doing anything more, which the single start
  // line in the log shows.
  ASSERT_TRUE(store->Start(Background()));
  EXPECT_EQ(
      s.log.Count("Cursor provided started with full path: " + s.file() + ", flush interval: 10s"),
      1u);
  store->SetCursorPosition("/a.log", "File", 3);
  // Both timers must be armed before the clock moves. Otherwise the advance could pass before the
  // flush timer exists, and no flush would come.
  ASSERT_TRUE(s.clock.WaitForArmed(2));
  s.clock.Advance(10s);  // a flush
  // This update comes after the flush and no later tick follows, so only the final save in Stop
  // can bring 4 into the file.
  store->SetCursorPosition("/a.log", "File", 4);
  ASSERT_TRUE(store->Stop(Context()));
  ASSERT_TRUE(store->Stop(Context()));
  EXPECT_THAT(ReadFile(s.file()), HasSubstr("\"cursor_location\":4"))
      << "the final save holds every update made before Stop";
}

}  // namespace
}  // namespace fq::ingest
