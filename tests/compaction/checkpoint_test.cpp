// The checkpoint handler: loading and cleaning the data folder, cutting torn tails, refusing
// foreign paths, the order of adds and removes, and the file's atomic replacement.
#include "fq/compaction/server/checkpoint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "compaction/fixtures.h"
#include "support/capture_logger.h"
#include "support/temp_dir.h"

namespace fq::compaction::server {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using compaction::testing::Eventually;

// A directory is listed in no particular order, so the names are sorted to let ElementsAre compare
// them in sequence. Subfolders are not entered.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The tests tell items apart by path, and by raw length where two items share a path. The item
// only names the file; a test that needs it on disk writes it itself.
FileItem Item(const std::string& path, int64_t raw = 10) {
  FileItem f;
  f.APIKey = "3fa9e1c0-7d2b-4e86-9c1a-0e5f7b9d2c64";
  f.FilePath = path;
  f.DestKey = "org-" + f.APIKey + "-d";
  f.DestPath = "p";
  f.RawDataLen = raw;
  return f;
}

// gtest builds a new fixture for each test, so each one starts with an empty folder and an empty
// log. The order of the members matters: logger is initialised from log and must stay below it.
class Checkpoint : public ::testing::Test {
 protected:
  test::CaptureLogger log{{.trace = true}};
  std::shared_ptr<runtime::Logger> logger = log.logger;
  test::TempDir dir{"compact-ckpt"};
  std::string Path(std::string_view name) const { return dir.Path(name); }
  std::string CheckpointFile() const { return Path(kCheckpointFileName); }
};

TEST_F(Checkpoint, WithoutAFileNothingIsLoadedAndNothingRemoved) {
  // No checkpoint exists here, which is not the same as an empty one: the unlisted data file has
  // to stay, while the next test expects it to go.
  test::WriteFile(Path("a.avro"), "x");
  auto h = CheckpointHandler::New(dir.path().string(), logger);
  EXPECT_TRUE(h->GetLastCheckpoint().empty());
  EXPECT_THAT(Names(dir.path()), ElementsAre("a.avro"));
  EXPECT_TRUE(log.Has("does not exist"));
}

TEST_F(Checkpoint, EmptyListsRemoveOnlyOurOwnDataFiles) {
  // Both texts are valid and list nothing, so a.avro counts as left over and is deleted. The files
  // are written anew in each pass because the first pass removes a.avro.
  for (std::string_view content : {"[]", "null"}) {
    SCOPED_TRACE(content);
    test::WriteFile(Path("a.avro"), "x");
    test::WriteFile(Path("notes.txt"), "not ours");
    test::WriteFile(CheckpointFile(), content);
    auto h = CheckpointHandler::New(dir.path().string(), logger);
    EXPECT_TRUE(h->GetLastCheckpoint().empty());
    EXPECT_THAT(Names(dir.path()), ElementsAre(std::string(kCheckpointFileName), "notes.txt"));
  }
}

TEST_F(Checkpoint, ListedFilesSurviveWrittenWithRedundantSeparators) {
  test::WriteFile(Path("keep.avro"), "k");
  test::WriteFile(Path("drop.avro"), "d");
  // The path names keep.avro but differs from its plain spelling by "//./". Comparing raw strings
  // would miss the match and delete a file that is listed.
  const std::string odd = dir.path().string() + "//./keep.avro";
  test::WriteFile(CheckpointFile(), EncodeFileItems({Item(odd)}));
  auto h = CheckpointHandler::New(dir.path().string(), logger);
  ASSERT_EQ(h->GetLastCheckpoint().size(), 1u);
  EXPECT_THAT(Names(dir.path()), ElementsAre(std::string(kCheckpointFileName), "keep.avro"));
}

TEST_F(Checkpoint, EntriesOutsideTheFolderAreRefused) {
  test::TempDir other("compact-other");
  test::WriteFile(other.Path("victim.avro"), "v");
  // One entry lies in another folder, one leaves the folder through "..", and one is inside but
  // has no .avro name. Each is refused with the same log line, hence the count of 3 below.
  test::WriteFile(CheckpointFile(), EncodeFileItems({Item(other.Path("victim.avro")),
                                                     Item(Path("../x/escape.avro")),
                                                     Item(Path("not-avro.json"))}));
  auto h = CheckpointHandler::New(dir.path().string(), logger);
  EXPECT_TRUE(h->GetLastCheckpoint().empty());
  // A refused entry must not lead to any change of the file it names.
  EXPECT_TRUE(fs::exists(other.Path("victim.avro")));
  EXPECT_EQ(log.Count("refused checkpoint entry outside the data folder"), 3u);
}

TEST_F(Checkpoint, ATornTailIsCutBackToTheLastDurableSize) {
  // The file has 14 bytes and its entry records 10 as durable, so loading drops the last four,
  // "torn".
  test::WriteFile(Path("a.avro"), "0123456789torn");
  FileItem f = Item(Path("a.avro"));
  f.LastCheckpointSize = 10;
  test::WriteFile(CheckpointFile(), EncodeFileItems({f}));
  auto h = CheckpointHandler::New(dir.path().string(), logger);
  EXPECT_EQ(test::ReadFile(Path("a.avro")), "0123456789");
}

TEST_F(Checkpoint, AnUndecodableFileLeavesTheFolderAlone) {
  test::WriteFile(Path("a.avro"), "x");
  // The JSON breaks off in the middle. What it listed is unknown, so nothing may be treated as
  // left over, unlike with a readable empty list.
  test::WriteFile(CheckpointFile(), "[{\"FilePath\":");
  auto h = CheckpointHandler::New(dir.path().string(), logger);
  EXPECT_TRUE(h->GetLastCheckpoint().empty());
  EXPECT_TRUE(fs::exists(Path("a.avro")));
  EXPECT_TRUE(log.Has("compactor: Failed to unmarshal pending uploads"));
}

TEST_F(Checkpoint, AddsAndRemovesRewriteTheFileAndTheLastRemovalDeletesIt) {
  auto h = CheckpointHandler::New(dir.path().string(), logger);
  EXPECT_TRUE(h->Start(Background()));
  h->Add({Item(Path("a.avro"), 1), Item(Path("b.avro"), 2)});
  // The handler's own task writes the file some time after Add returns, so the test polls instead
  // of looking once.
  ASSERT_TRUE(Eventually([&] { return fs::exists(CheckpointFile()); }));
  struct stat st {};
  ASSERT_EQ(::stat(CheckpointFile().c_str(), &st), 0);
  // The file may be read and written by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  h->Add({Item(Path("a.avro"), 5)});  // the same path: the newer item replaces the older
  // An earlier version of the file may still be there, so the condition decodes it again on each
  // look until the raw length turns from 1 to 5. Two items at the end show that a.avro was
  // replaced in place and not appended.
  ASSERT_TRUE(Eventually([&] {
    auto items = DecodeFileItems(test::ReadFile(CheckpointFile()));
    return items && items->size() == 2 && (*items)[0].RawDataLen == 5;
  }));
  // These items carry the default raw length of 10, while 5 and 2 are stored, so the removal has
  // to match by path.
  h->Remove({Item(Path("a.avro")), Item(Path("b.avro"))});
  ASSERT_TRUE(Eventually([&] { return !fs::exists(CheckpointFile()); }));
  EXPECT_TRUE(h->Stop(Context()));
  EXPECT_FALSE(fs::exists(CheckpointFile()));
  // Replacing the file goes through a temporary name, and none may be left behind.
  EXPECT_FALSE(fs::exists(CheckpointFile() + ".tmp"));
}

// Whoever waits for a listing hears of it once the written file lists the items; an add refused
// after the stop never answers.
TEST_F(Checkpoint, AnAddIsAnsweredOnceTheFileListsItsItems) {
  auto h = CheckpointHandler::New(dir.path().string(), logger);
  EXPECT_TRUE(h->Start(Background()));
  Channel<bool> answers{10};
  bool listed_when_answered = false;
  // The callback holds references to locals of this test. It reads the file before it sends its
  // answer, and the test looks at listed_when_answered only after receiving that answer.
  h->AddThen({Item(Path("a.avro"), 7)}, [&](bool saved) {
    auto items = DecodeFileItems(test::ReadFile(CheckpointFile()));
    listed_when_answered = items && items->size() == 1 && (*items)[0].RawDataLen == 7;
    (void)answers.TrySend(saved);
  });
  // A handler that never answers fails the test after a minute instead of hanging it.
  auto saved = answers.ReceiveFor(std::chrono::seconds(60));
  ASSERT_TRUE(saved);
  EXPECT_TRUE(*saved);
  EXPECT_TRUE(listed_when_answered);
  EXPECT_TRUE(h->Stop(Context()));
  bool answered_late = false;
  h->AddThen({Item(Path("late.avro"))}, [&](bool) { answered_late = true; });
  EXPECT_FALSE(answered_late);
}

TEST_F(Checkpoint, QueuedChangesReachTheFinalWrite) {
  auto h = CheckpointHandler::New(dir.path().string(), logger);
  // Queued before the task runs; what the task has not taken, Stop applies (adds first).
  h->Remove({Item(Path("a.avro"))});
  // a.avro is in both queues and b.avro only in this one, so b.avro is the entry whose fate does
  // not depend on the order.
  h->Add({Item(Path("a.avro")), Item(Path("b.avro"))});
  EXPECT_TRUE(h->Start(Background()));
  EXPECT_TRUE(h->Stop(Context()));
  // No polling is needed: Stop returns only after the final write.
  auto items = DecodeFileItems(test::ReadFile(CheckpointFile()));
  ASSERT_TRUE(items);
  std::vector<std::string> paths;
  for (const auto& i : *items) paths.push_back(i.FilePath);
  // Either order of the two queues leaves b; a survives only when the remove came first.
  EXPECT_THAT(paths, ::testing::Contains(Path("b.avro")));

  // A new handler finds the entries although no data file was ever created in this test, so a
  // listed file that is missing does not empty the list.
  auto again = CheckpointHandler::New(dir.path().string(), logger);
  EXPECT_FALSE(again->GetLastCheckpoint().empty());
}

TEST_F(Checkpoint, StopWithoutStartWritesNothingAndLateCallsAreRefused) {
  auto h = CheckpointHandler::New(dir.path().string(), logger);
  // A stop before any start succeeds, leaves no file and does not prevent the start and stop that
  // follow.
  EXPECT_TRUE(h->Stop(Context()));
  EXPECT_FALSE(fs::exists(CheckpointFile()));
  EXPECT_TRUE(h->Start(Background()));
  EXPECT_TRUE(h->Stop(Context()));
  h->Add({Item(Path("late.avro"))});
  // The log is checked right after Add, so the refusal has to happen within the call and not later
  // on the handler's task.
  EXPECT_TRUE(log.Has("checkpoint handler is stopped"));
}

}  // namespace
}  // namespace fq::compaction::server
