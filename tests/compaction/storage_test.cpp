// The storage manager on a fake clock: files per destination and path, checkpoint steps, time
// and size flushes, versions of destination settings, failures, and the final checkpoint.
#include "fq/compaction/server/storage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "compaction/fixtures.h"
#include "fq/model/noop.h"
#include "support/capture_logger.h"
#include "support/temp_dir.h"

namespace fq::compaction::server {
namespace {

namespace fs = std::filesystem;
using compaction::testing::BlockCounts;
using compaction::testing::Eventually;
using compaction::testing::kKey;
using compaction::testing::Payloads;
using compaction::testing::RecordingCheckpoint;
using compaction::testing::RecordingUploads;



// The defaults leave credentials and version out; the two numbers pick the trigger under test. An
// interval of 3600 keeps age out of play and a limit of 1 << 30 keeps size out of play, so a file
// becomes ready for one known reason.
Destination Dest(std::string name, int32_t interval, int32_t limit) {
  Destination d;
  d.name = std::move(name);
  d.data_type = "ArchiveLogPayload";
  d.flush_interval_seconds = interval;
  d.flush_bytes_limit = limit;
  d.bucket = "b";
  return d;
}

// Builds one request with two entries for the same destination: the first carries n payloads for
// one path, the second has no path map and just announces the destination. raw is a claimed length
// that is not computed from the payloads, so a test can cross a byte threshold with a single
// record.
StorageItem Item(const Destination& d, const std::string& path, int from, int n, int64_t raw,
                 int64_t version = 1) {
  StorageItem item{"org", std::string(kKey), version, {}};
  // The map is optional, so it has to be created empty here before a path can be inserted through
  // it.
  DestinationData data{d, std::map<std::string, DestinationPathData>{}};
  (*data.pathDataMap)[path] = DestinationPathData{raw, Payloads(from, n)};
  item.storageData.push_back(std::move(data));
  // Adds the second of the two update-or-keep log lines an item brings, which is why WaitStored
  // expects 2 * n of them.
  item.storageData.push_back(DestinationData{d, std::nullopt});
  return item;
}

// The manager works on a task of its own, so the tests follow its progress through log lines and
// the recording checkpoint and uploads, and time moves when a test advances the clock.
class Storage : public ::testing::Test {
 protected:
  void SetUp() override {
    mgr = DefaultStorageManager::New(dir.path().string(), checkpoint, uploads, log.logger,
                                     std::make_shared<model::NoOpHealthManagerImpl>(),
                                     {.clock = &clock, .ratios = &ratios});
    EXPECT_TRUE(mgr->Start(Background()));
  }
  // Some tests stop the manager themselves, so this may be a second Stop and its result is
  // ignored.
  void TearDown() override { (void)mgr->Stop(Context()); }

  // Advances the clock and waits until the storage task has run a flush check.
  void Tick(Duration d) {
    // Counted before the clock moves: a check that ran straight after the advance would otherwise
    // already be in the count, and the wait would look for one more that nothing triggers.
    const size_t before = log.Count("compactor: files(upload-ready/not-ready)");
    clock.Advance(d);
    ASSERT_TRUE(Eventually(
        [&] { return log.Count("compactor: files(upload-ready/not-ready)") > before; }));
  }
  // Waits until the manager announced `n` destinations in all (one per stored entry).
  void WaitStored(size_t n) {
    // n is the total since the log began, not since the last call. With n = 3 this waits for 3
    // store lines and then 6 lines that update or keep a destination.
    ASSERT_TRUE(Eventually([&] { return log.Count("compactor: store data:") >= n; }));
    ASSERT_TRUE(Eventually([&] {
      return log.Count("compactor: update destination") + log.Count("keep current destination") >=
             2 * n;
    }));
  }
  std::vector<std::string> DataFiles() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir.path())) out.push_back(e.path().string());
    return out;
  }

  // Tick and WaitStored read the manager's progress from this log, so changing the wording of
  // those messages in the manager breaks the waits.
  test::CaptureLogger log{{.trace = true}};
  FakeClock clock;
  CompressionRatios ratios;
  test::TempDir dir{"compact-storage"};
  std::shared_ptr<RecordingCheckpoint> checkpoint = std::make_shared<RecordingCheckpoint>();
  std::shared_ptr<RecordingUploads> uploads = std::make_shared<RecordingUploads>();
  // Declared last so that it is destroyed first: the manager holds plain pointers to clock and
  // ratios and must not outlive them.
  std::shared_ptr<DefaultStorageManager> mgr;
};

// With an interval of 0 the age limit is the grace alone: at 5 seconds the file is still held
// back, at 6 it is handed over.
TEST_F(Storage, AFileIsReadyOnceOlderThanItsIntervalAndTheGrace) {
  const Destination d = Dest("d", 0, 1 << 30);
  mgr->AddCompactData(Item(d, "a/b", 0, 250, 1000));
  WaitStored(1);
  Tick(std::chrono::seconds(5));  // exactly interval + grace old: not yet
  EXPECT_TRUE(log.Has("compactor: files(upload-ready/not-ready): 0/1"));
  Tick(std::chrono::seconds(1));
  auto up = uploads->NextFile();
  ASSERT_TRUE(up);
  EXPECT_EQ(up->destKey, "org-" + std::string(kKey) + "-d");
  EXPECT_EQ(up->version, 1);
  EXPECT_EQ(up->uploadFile->DestPath, "a/b");
  EXPECT_EQ(up->uploadFile->RawDataLen, 1000);
  const std::string bytes = test::ReadFile(up->uploadFile->FilePath);
  // A block is closed at 100 records and the remainder goes out when the file is closed, so 250
  // payloads give 100, 100 and 50.
  EXPECT_EQ(BlockCounts(bytes), (std::vector<int64_t>{100, 100, 50}));
  // The size handed over has to cover the last short block too, so it must be taken after the file
  // is closed.
  EXPECT_EQ(up->uploadFile->LastCheckpointSize, static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(mgr->GetStats()["compactor_storage_pending_files"], 0);
}

TEST_F(Storage, SizeReadinessUsesTheLearnedRatio) {
  // Ratio 20 by default: 2,000,000 raw bytes estimate 100,000 compressed bytes.
  struct Case {
    int32_t limit;
    bool ready;
  };
  // The estimate of 100,000 meets a limit of 100,000, misses 100,001 by one byte, and a limit of 0
  // makes the file ready at the first check.
  const Case cases[] = {{100000, true}, {100001, false}, {0, true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    // A new name in each round gives a new file; otherwise the raw bytes of the unready second
    // case would count towards the third. The increment also makes n the number of items stored so
    // far, as WaitStored needs.
    const Destination d = Dest("d" + std::to_string(n++), 3600, c.limit);
    mgr->AddCompactData(Item(d, "p", 0, 1, 2000000));
    WaitStored(static_cast<size_t>(n));
    Tick(std::chrono::seconds(1));
    // The queue may also hold announcements without a file, so it is drained and just an item with
    // a file counts as ready. Draining also keeps this round's items out of the next one.
    EXPECT_EQ(uploads->items.size() > 0 && [&] {
      std::optional<UploadItem> file;
      while (auto i = uploads->items.TryReceive()) {
        if (i->uploadFile) file = *i;
      }
      return file.has_value();
    }(), c.ready);
  }
}

// The step is compared with the raw bytes since the last checkpoint: 512,000 does not exceed it,
// 512,000 + 1 does, so the two items bring one checkpoint that covers all 20 records.
TEST_F(Storage, CheckpointsEachTimeMoreThan512000RawBytesAreDurable) {
  const Destination d = Dest("d", 3600, 1 << 30);
  mgr->AddCompactData(Item(d, "p", 0, 10, 512000));  // exactly the step: not yet
  mgr->AddCompactData(Item(d, "p", 10, 10, 1));       // one byte more: checkpointed
  WaitStored(2);
  ASSERT_TRUE(Eventually([&] { return checkpoint->AddCount() == 1; }));
  const auto add = checkpoint->Adds()[0];
  ASSERT_EQ(add.size(), 1u);
  EXPECT_EQ(add[0].RawDataLen, 512001);
  EXPECT_EQ(add[0].LastCheckpointLen, 512001);
  // The listed size is already on disk when the entry is written, so a reader of the checkpoint
  // can rely on that many bytes.
  EXPECT_EQ(add[0].LastCheckpointSize,
            static_cast<int64_t>(fs::file_size(add[0].FilePath)));
  EXPECT_EQ(mgr->CheckpointedRecords(), 20);
}

// A file belongs to a pair of destination and path, so four items make three files, and d1/same
// collects 10 + 10 = 20 raw bytes.
TEST_F(Storage, DestinationsAndPathsGetFilesOfTheirOwn) {
  // Two destinations under one path never share a file.
  mgr->AddCompactData(Item(Dest("d1", 0, 1 << 30), "same", 0, 3, 10));
  mgr->AddCompactData(Item(Dest("d2", 0, 1 << 30), "same", 3, 2, 10));
  mgr->AddCompactData(Item(Dest("d1", 0, 1 << 30), "other", 5, 1, 10));
  mgr->AddCompactData(Item(Dest("d1", 0, 1 << 30), "same", 6, 4, 10));
  WaitStored(4);
  EXPECT_EQ(DataFiles().size(), 3u);
  Tick(std::chrono::seconds(6));
  std::map<std::string, int64_t> raw_by_key;
  // The order in which files are handed over is not fixed, so results are gathered by key before
  // comparing.
  for (int i = 0; i < 3; ++i) {
    auto up = uploads->NextFile();
    ASSERT_TRUE(up);
    // The destination key ends in the destination's name, so its last two characters are d1 or d2;
    // a longer name would need another cut.
    raw_by_key[up->destKey.substr(up->destKey.size() - 2) + "/" + up->uploadFile->DestPath] =
        up->uploadFile->RawDataLen;
  }
  EXPECT_EQ(raw_by_key, (std::map<std::string, int64_t>{
                            {"d1/other", 10}, {"d1/same", 20}, {"d2/same", 10}}));
}

// The version picks the settings, not the file: all three records land in one file of 10 + 10 + 10
// = 30 raw bytes, whatever version brought them.
TEST_F(Storage, OlderVersionsKeepTheNewerSettingsAndAnnounceNothing) {
  Destination newer = Dest("d", 0, 1 << 30);
  newer.bucket = "new-bucket";
  Destination older = Dest("d", 0, 1 << 30);
  older.bucket = "old-bucket";
  mgr->AddCompactData(Item(newer, "p", 0, 1, 10, 200));
  mgr->AddCompactData(Item(older, "p", 1, 1, 10, 100));
  mgr->AddCompactData(Item(newer, "p", 2, 1, 10, 200));  // same version: announced again
  WaitStored(3);
  Tick(std::chrono::seconds(6));
  auto file = uploads->NextFile();
  ASSERT_TRUE(file);
  EXPECT_EQ(file->destination.bucket, "new-bucket");
  EXPECT_EQ(file->version, 200);
  EXPECT_EQ(file->uploadFile->RawDataLen, 30);
  // Two lines per item: the item at version 100 keeps the stored settings twice, and the two at
  // version 200 update them 2 + 2 = 4 times.
  EXPECT_EQ(log.Count("compactor: keep current destination"), 2u);
  EXPECT_EQ(log.Count("compactor: update destination"), 4u);
}

TEST_F(Storage, AFileThatCannotBeCreatedCountsAnErrorAndLeavesNothing) {
  Destination d = Dest("d", 0, 1 << 30);
  d.data_type = "Unknown";
  mgr->AddCompactData(Item(d, "p", 0, 1, 10));
  ASSERT_TRUE(Eventually([&] { return log.Has("compactor: Failed to create avro file"); }));
  EXPECT_TRUE(DataFiles().empty());
  auto health = mgr->Health();
  // A failed file shows in the metrics and leaves the status at ok.
  EXPECT_EQ(health.Status, "ok");
  EXPECT_EQ(health.Metrics["error_rate"].WidenSigned(), 1);
  EXPECT_THAT(std::string(*health.Metrics["last_error"].AsText()),
              ::testing::HasSubstr("unsupported data type Unknown"));
}

// Of 150 records the last 50 do not fill a block, so they reach the disk when Stop closes the
// file. The listed size must be read after that close, or it would miss them.
TEST_F(Storage, StopClosesOpenFilesAndListsThemWithTheirClosedSizes) {
  const Destination d = Dest("d", 3600, 1 << 30);
  mgr->AddCompactData(Item(d, "p", 0, 150, 100));
  WaitStored(1);
  ASSERT_TRUE(mgr->Stop(Context()));
  ASSERT_EQ(checkpoint->AddCount(), 1u);
  const auto listed = checkpoint->Adds()[0];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].LastCheckpointSize, static_cast<int64_t>(fs::file_size(listed[0].FilePath)));
  EXPECT_EQ(BlockCounts(test::ReadFile(listed[0].FilePath)), (std::vector<int64_t>{100, 50}));
  EXPECT_EQ(mgr->CheckpointedRecords(), 150);
  // Nothing is uploaded at stop; a late hand-over is refused.
  while (auto i = uploads->items.TryReceive()) EXPECT_FALSE(i->uploadFile);
  // The log is checked without waiting, because a stopped manager refuses the item within the
  // call.
  mgr->AddCompactData(Item(d, "p", 0, 1, 1));
  EXPECT_TRUE(log.Has("storage manager is stopped"));
}

// How a request's receipt ended: how often it told, and what.
struct Told {
  // Both are atomic because the receipt may be settled on the manager's task while the test polls.
  std::atomic<int> calls{0};
  std::atomic<bool> durable{false};
  Receipt Make() {
    // Captures this, so a Told must live until its receipt is settled. durable is set before calls
    // goes up, so a test that sees calls at 1 reads the final outcome.
    return Receipt([this](bool ok) {
      durable = ok;
      ++calls;
    });
  }
};

// A request's records may lie in several files, yet its receipt is settled once and with one
// answer: true when all of them are synced and listed, false when any record is lost.
TEST_F(Storage, AReceiptIsSettledOnceItsRecordsAreSyncedAndListedAndLostWhenAnyAreNot) {
  const Destination d = Dest("d", 3600, 1 << 30);
  Told first, mixed, at_stop;
  StorageItem a = Item(d, "p", 0, 10, 100);
  a.receipts.push_back(first.Make());
  mgr->AddCompactData(std::move(a));
  WaitStored(1);
  // Written but neither synced nor listed: not yet.
  EXPECT_EQ(first.calls.load(), 0);
  // 100 raw bytes are far below the 512,000 step; it is the waiting receipt that makes the next
  // flush check write a checkpoint.
  EXPECT_EQ(checkpoint->AddCount(), 0u);
  Tick(std::chrono::seconds(1));
  ASSERT_TRUE(Eventually([&] { return first.calls.load() == 1; }));
  EXPECT_TRUE(first.durable.load());
  ASSERT_EQ(checkpoint->AddCount(), 1u);
  const auto listed = checkpoint->Adds()[0];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].LastCheckpointLen, 100);
  EXPECT_EQ(listed[0].LastCheckpointSize, static_cast<int64_t>(fs::file_size(listed[0].FilePath)));
  EXPECT_EQ(mgr->CheckpointedRecords(), 10);
  // A tick with no request waiting lists nothing.
  Tick(std::chrono::seconds(1));
  EXPECT_EQ(checkpoint->AddCount(), 1u);

  // One request's records in a good file and in one that cannot be made: lost as a whole.
  Destination bad = Dest("bad", 3600, 1 << 30);
  bad.data_type = "Unknown";
  StorageItem b = Item(d, "p", 10, 5, 50);
  DestinationData broken{bad, std::map<std::string, DestinationPathData>{}};
  (*broken.pathDataMap)["p"] = DestinationPathData{10, Payloads(15, 1)};
  // One item now holds a good entry for d and one that cannot be written, under a single receipt.
  b.storageData.push_back(std::move(broken));
  b.receipts.push_back(mixed.Make());
  mgr->AddCompactData(std::move(b));
  ASSERT_TRUE(Eventually([&] { return log.Has("compactor: Failed to create avro file"); }));
  Tick(std::chrono::seconds(1));
  ASSERT_TRUE(Eventually([&] { return mixed.calls.load() == 1; }));
  EXPECT_FALSE(mixed.durable.load());

  // Records still waiting at the stop are settled once their files are closed and listed.
  StorageItem c = Item(d, "p", 20, 5, 50);
  c.receipts.push_back(at_stop.Make());
  mgr->AddCompactData(std::move(c));
  // The third item must be stored before Stop, since a stopped manager refuses new data.
  ASSERT_TRUE(Eventually([&] { return log.Count("compactor: store data:") >= 3; }));
  ASSERT_TRUE(mgr->Stop(Context()));
  EXPECT_EQ(at_stop.calls.load(), 1);
  EXPECT_TRUE(at_stop.durable.load());
  EXPECT_EQ(first.calls.load(), 1);
  // 10 records from the first request, 5 good ones from the second and 5 from the third; the
  // record of the bad destination is not counted.
  EXPECT_EQ(mgr->CheckpointedRecords(), 20);
}

}  // namespace
}  // namespace fq::compaction::server
