// The archive buffer: log items become archive records in one file per path prefix, handed on as
// archive items when a file is full, when its interval passed, and at Stop; idle path-prefix
// files are dropped; the compaction service takes the records while it is reachable.
#include "fq/graph/processors/archive_buffer/archive_buffer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fq/base/clock.h"
#include "fq/base/format.h"
#include "fq/codec/gzip.h"
#include "fq/item/batch.h"
#include "fq/item/factory.h"
#include "fq/item/typed.h"
#include "fq/model/archive_payload.h"
#include "fq/model/backend.h"
#include "fq/model/event.h"
#include "support/capture_logger.h"
#include "support/eventually.h"
#include "support/small_fs.h"
#include "support/temp_dir.h"

namespace fq::graph::processors {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// What one archive item carried, copied out during the flush, so tests can look at it after the
// item and its file are gone.
struct Archive {
  std::string bytes;
  std::string path_prefix;
  int64_t lines = 0;
  bool multi = false;
  bool in_file = false;  // handed on as a completed file, which the receiver owns
};

// Plays the node after the buffer. Flush may run on the buffer's own task while the test thread
// reads, so the list is guarded by the mutex and handed out as a copy.
class ArchiveFlusher final : public Flusher {
 public:
  explicit ArchiveFlusher(const item::Factory& f) : factory_(f) {}
  void Flush(const Context&, item::Items items, bool multi) override {
    std::lock_guard lock(mu_);
    for (auto& i : items) {
      // Anything that is not an archive item is skipped, so a wrong item shows up in a test as a
      // missing archive.
      auto a = factory_.NewArchiveItem(*i);
      if (!a) continue;
      std::string bytes((*a)->GetBytes().value_or(""));
      const std::string file((*a)->GetFile().value_or(""));
      if (!file.empty()) {
        // The size the item states must match the file on disk at this moment, which holds only if
        // the buffer finished writing before it handed the file on.
        EXPECT_EQ((*a)->GetFileSize(), static_cast<int64_t>(std::filesystem::file_size(file)));
        // The file's content replaces the item's bytes, so tests inspect archives from memory and
        // from files in the same way.
        bytes = test::ReadFile(file);
        // The receiver owns the file and removes it; the tests rely on this when they expect an
        // empty spool folder afterwards.
        std::filesystem::remove(file);
      }
      archives_.push_back({std::move(bytes), std::string((*a)->GetPathPrefix().value_or("")),
                           (*a)->GetLineCount().value_or(0), multi, !file.empty()});
    }
    cv_.notify_all();
  }
  // The buffer's own task flushes: waits in real time for `n` archives.
  std::vector<Archive> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    // A timeout is not reported: the caller gets whatever has arrived and must check the size
    // itself.
    cv_.wait_for(lock, 20s, [&] { return archives_.size() >= n; });
    return archives_;
  }
  // Does not wait, so it suits two cases: after a Stop that flushed before returning, and to show
  // that nothing has been handed on yet.
  std::vector<Archive> Now() {
    std::lock_guard lock(mu_);
    return archives_;
  }

 private:
  // Held by reference, so the factory must outlive the flusher.
  const item::Factory& factory_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Archive> archives_;
};

// Keeps the two directions apart: Emit only records what the buffer sends, and Deliver is how a
// test plays an event to the subscribers. Scopes are ignored throughout.
class Events final : public model::EventManager {
 public:
  bool Emit(const model::EventData& e) override {
    std::lock_guard lock(mu_);
    emitted_.push_back(e);
    return true;
  }
  Result<void> Subscribe(std::string_view type, std::string_view,
                         const std::shared_ptr<model::Subscriber>& s) override {
    std::lock_guard lock(mu_);
    subscribers_.emplace_back(std::string(type), s);
    return Ok();
  }
  void Unsubscribe(std::string_view type, std::string_view, const model::Subscriber&) override {
    std::lock_guard lock(mu_);
    // Removes each subscription of the type, whoever made it, so one instance suits one
    // subscribing buffer at a time.
    std::erase_if(subscribers_, [&](const auto& s) { return s.first == type; });
  }
  void Deliver(model::EventData e) {
    // Subscribers are collected under the lock and called after it is released. A subscriber that
    // emits or unsubscribes while handling the event would otherwise block on the same mutex. The
    // shared pointers keep them alive for the call.
    std::vector<std::shared_ptr<model::Subscriber>> to;
    {
      std::lock_guard lock(mu_);
      for (auto& [type, s] : subscribers_) {
        if (type == e.Type) to.push_back(s.lock());
      }
    }
    for (auto& s : to) {
      // A subscriber that has been destroyed in the meantime locks to null and is passed over.
      if (s) s->ProcessEvent(e);
    }
  }
  std::vector<model::EventData> Emitted() {
    std::lock_guard lock(mu_);
    return emitted_;
  }
  size_t Subscribed() {
    std::lock_guard lock(mu_);
    return subscribers_.size();
  }

 private:
  std::mutex mu_;
  std::vector<model::EventData> emitted_;
  // Weak pointers, so that a subscription does not keep a buffer alive after the test lets go of
  // it.
  std::vector<std::pair<std::string, std::weak_ptr<model::Subscriber>>> subscribers_;
};

// A compaction client with no service behind it. It notes which destinations and sources were
// registered and keeps the queue, from which the test then takes records in the service's place.
class FakeCompactor final : public model::ICompactorClient {
 public:
  Result<void> RegisterDestination(std::string_view name, std::string_view, Duration, int64_t,
                                   const model::S3DestinationConf& conf, std::optional<bool>,
                                   std::optional<bool>, std::string_view) override {
    destinations.emplace_back(std::string(name), conf.Bucket);
    return Ok();
  }
  Result<void> RegisterSource(std::string_view, std::string_view destination, std::string_view,
                              bool, std::shared_ptr<Channel<model::CompactDataItem>> items) override {
    sources.emplace_back(destination);
    // A later registration replaces the queue of an earlier one.
    queue = std::move(items);
    return Ok();
  }
  Result<void> RegisterFQDestination(std::string_view, std::string_view, std::string_view,
                                     Duration, int64_t) override {
    return Ok();
  }
  void UnregisterFQDestination(std::string_view) override {}

  std::vector<std::pair<std::string, std::string>> destinations;
  std::vector<std::string> sources;
  std::shared_ptr<Channel<model::CompactDataItem>> queue;
};

// Hands out whatever the test put in current; null stands for an organisation without a loaded
// configuration.
class SelfConfiguration final : public model::SelfConfigurationLoader {
 public:
  std::shared_ptr<model::AgentLogIngestResourcePayload> Get() override { return current; }
  void UpdateFQArchiveCompaction() override {}
  std::shared_ptr<model::AgentLogIngestResourcePayload> current;
};

// Each test gets its own folder, log, events and fake clock. Time for the buffer passes only when
// a test advances the clock, while its task still needs real time to react, hence the waiting
// helpers.
class ArchiveBufferTest : public ::testing::Test {
 protected:
  // The compactor and the self configuration stay unset, so a buffer archives locally unless a
  // test adds them.
  ArchiveBufferView View() {
    ArchiveBufferView v;
    v.archive.logger = log_.logger;
    v.archive.event_manager = events_;
    v.archive.tag = "prod";
    v.archive.host = "web-1";
    v.archive.clock = &clock_;
    v.archive.dump_folder = dir_.Path("dump");
    v.item_factory = factory_;
    v.config_id = "cfg";
    return v;
  }
  // The name "cold" comes back in the checks, as the scope of events and as the start of
  // "cold-archive-buffer".
  static config::v3::Node Node(std::string type = "localstorage_output") {
    config::v3::Node n;
    n.Name = "cold";
    n.Type = std::move(type);
    return n;
  }
  // Builds a buffer, gives it the shared flusher and starts it. If it cannot be made, the test is
  // marked failed and null is returned.
  std::shared_ptr<BufferProcessor> Start(ArchiveBufferProcessorDef def,
                                         config::v3::Node node = Node(),
                                         ArchiveBufferView view = {}) {
    // A view without an item factory is taken as "none given" and replaced by the default one.
    if (!view.item_factory) view = View();
    // Only a local output without a path gets the mount filled in; a path set by the test stays.
    if (node.Type == "localstorage_output" && node.Output.MountedPath.empty()) {
      node.Output.MountedPath = Mount();
    }
    auto made = NewArchiveBufferProcessor(view, node, std::move(def));
    EXPECT_TRUE(made) << made.error().message();
    if (!made) return nullptr;
    (*made)->SetFlusher(&flusher_);
    // The flusher is already set, as the buffer may flush from its own task once it runs.
    EXPECT_TRUE((*made)->Start(Background()));
    // The check and the cleanup tickers.
    EXPECT_TRUE(clock_.WaitForArmed(2));
    // Both timers are armed by now, so a clock step in the test cannot slip past the buffer before
    // it is listening for it.
    return *made;
  }
  static ArchiveBufferProcessorDef Def(int64_t max_bytes, Duration interval,
                                       std::string compression = "uncompressed") {
    ArchiveBufferProcessorDef d;
    d.Buffer = {Size(max_bytes), interval};
    // The padded size leaves 1024 bytes above the limit: a limit of 100 gives 1124.
    d.PaddedMaxSize = max_bytes + 1024;
    d.Compression = std::move(compression);
    return d;
  }
  // The line has no source, and an app field only when one is given, so a test can do without
  // fields or steer the path prefix with one.
  std::unique_ptr<item::Item> Line(std::string_view raw, std::string app = "") {
    TextMap fields;
    if (!app.empty()) fields.Set("app", app);
    return factory_->CreateLogItem(Value(), raw, std::move(fields));
  }
  // One check interval, and the buffer's check run.
  void Tick(Duration d = kArchiveBufferCheckInterval) { clock_.Advance(d); }

  std::string Mount() const { return dir_.Path("mnt"); }
  std::vector<std::string> Spooled(const std::string& root) const {
    std::vector<std::string> out;
    // With an error code the iterator does not throw on a missing folder: the loop is skipped, and
    // a folder that was not created reads the same as an empty one.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(root + "/.fernquill-partial", ec)) {
      out.push_back(e.path().string());
    }
    return out;
  }

  test::TempDir dir_{"archive-buffer"};
  test::CaptureLogger log_;
  FakeClock clock_;
  std::shared_ptr<item::Factory> factory_ =
      std::make_shared<item::Factory>(std::string(item::kSchemaFQ));
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
  // Declared after the factory because it binds a reference to it; members are built in this order
  // and destroyed in reverse.
  ArchiveFlusher flusher_{*factory_};
};

TEST_F(ArchiveBufferTest, FlushesFullFilesAtTheCheckAndOldOnesAfterTheirInterval) {
  // The limit is 100 bytes. Three lines of 40 characters make 120 bytes of raw text alone, so the
  // file is over the limit whatever else a record adds.
  auto b = Start(Def(100, 10min));
  // Full: reason 1 at the next check, not before.
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(b->Process(Background(), *Line(std::string(40, 'x'))).Error);
  // Process only writes; the size is looked at when the check timer fires, so even a file past its
  // limit is still held here.
  EXPECT_TRUE(flusher_.Now().empty());
  Tick();
  // The clock step only triggers the check. The flush itself happens on the buffer's task, so the
  // test waits for it in real time.
  auto got = flusher_.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].lines, 3);
  EXPECT_TRUE(got[0].multi);
  EXPECT_THAT(got[0].bytes, HasSubstr(std::string(40, 'x')));

  // Below the limit: left alone at the checks until the interval since the last flush passed.
  ASSERT_FALSE(b->Process(Background(), *Line("small")).Error);
  for (int i = 0; i < 3; ++i) Tick();
  EXPECT_EQ(flusher_.Now().size(), 1u);
  Tick(10min);
  got = flusher_.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].lines, 1);

  // An empty file is never handed on.
  Tick(10min);
  Tick();
  // Nothing was added since the second flush, so neither the timers above nor this Stop may raise
  // the count beyond 2.
  EXPECT_TRUE(b->Stop(Background()));
  EXPECT_EQ(flusher_.Now().size(), 2u);
  const auto events = events_->Emitted();
  // One event per archive handed on, with the node's name as its scope.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Type, model::kArchiveFileFlushedEvent);
  EXPECT_EQ(events[0].Scope, "cold");
  // The one file of a buffer without a path prefix has none by design: nothing to warn about.
  EXPECT_FALSE(log_.Has("failed to find path prefix")) << ::testing::PrintToString(log_.Lines());
}

// In front of a local output the archive grows in a file of the mounted path's spool folder, in
// front of an object store in one of the dump folder's, and is handed on as that file; in front
// of the backend's archive output it is held in memory and handed on as bytes.
TEST_F(ArchiveBufferTest, ArchivesForFileUploadsAreWrittenAsTheyGo) {
  struct Case {
    std::string type;
    bool in_file;
    std::string spool_root;
  } cases[] = {{"localstorage_output", true, Mount()},
               {"s3_output", true, dir_.Path("dump")},
               {"blob_output", true, dir_.Path("dump")},
               {"fq_archive_output", false, dir_.Path("dump")}};
  // Each type gets its own flusher, so the count of one archive below belongs to this buffer
  // alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    ArchiveFlusher flusher(*factory_);
    // The mounted path is set for all four types, also where the spool folder is expected
    // elsewhere, so the folder in use is decided by the type and not by a missing path.
    auto made = NewArchiveBufferProcessor(View(), [&] {
      auto n = Node(c.type);
      n.Output.MountedPath = Mount();
      return n;
    }(), Def(1 << 20, 10min));
    ASSERT_TRUE(made) << made.error().message();
    auto& b = *made;
    b->SetFlusher(&flusher);
    ASSERT_TRUE(b->Start(Background()));
    // More than one 64 KiB block of the file.
    for (int i = 0; i < 200; ++i) {
      ASSERT_FALSE(b->Process(Background(), *Line(std::string(1000, 'a' + i % 26))).Error);
    }
    const auto spooled = Spooled(c.spool_root);
    ASSERT_EQ(spooled.size(), c.in_file ? 1u : 0u);
    if (c.in_file) {
      EXPECT_GE(std::filesystem::file_size(spooled[0]), 64u * 1024) << "written as it goes";
    }
    ASSERT_TRUE(b->Stop(Background()));
    // Stop returns after its last flush, so no waiting is needed.
    auto got = flusher.Now();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].in_file, c.in_file);
    EXPECT_EQ(got[0].lines, 200);
    EXPECT_THAT(got[0].bytes, HasSubstr(std::string(1000, 'z')));
    EXPECT_TRUE(Spooled(c.spool_root).empty()) << "nothing left behind but what was handed on";
  }
}

// A full disk under a local output's spool folder: an archive whose file cannot be written is
// dropped with every record it held, counted as dropped log lines (health), reported once per
// interval with the count (never once per line), and leaves no file behind; the next records
// start a new archive, which is handed on whole once there is room again.
TEST_F(ArchiveBufferTest, AFullDiskCountsWhatItCannotWriteAndTheNextArchiveIsWritten) {
  for (const std::string compression : {"uncompressed", "gzip"}) {
    SCOPED_TRACE(compression);
    // A file system of 1 MiB of its own, so that it can be filled without touching the real disk.
    // Where it cannot be set up, the test is skipped.
    test::SmallFs fs("archivefull", 1 << 20);
    if (!fs.ok()) GTEST_SKIP() << fs.error();
    // A fresh log for each compression keeps the count of reports below from adding up over the
    // two rounds.
    test::CaptureLogger log;
    ArchiveFlusher flusher(*factory_);
    ArchiveBufferView view = View();
    view.archive.logger = log.logger;
    auto node = Node();
    node.Output.MountedPath = fs.Path("mnt");
    // The limit of 64 MiB lies far above the disk's size and the clock is not moved, so neither
    // size nor interval ends an archive here: only a failed write does.
    auto made = NewArchiveBufferProcessor(view, node, Def(64 << 20, 10min, compression));
    ASSERT_TRUE(made) << made.error().message();
    auto& b = *made;
    b->SetFlusher(&flusher);
    ASSERT_TRUE(b->Start(Background()));
    fs.Fill(256 << 10);
    // Lines that do not shrink much, so that gzip'd archives fill the disk too.
    std::mt19937 random(1);
    auto line = [&] {
      std::string raw(1000, '\0');
      // Sixteen symbols carry four bits each, so a line cannot shrink below about half. 3000 lines
      // of 1000 characters stay near 1.5 MB even compressed, more than the disk holds.
      for (auto& c : raw) c = "0123456789abcdef"[random() % 16];
      return Line(raw);
    };
    int64_t written = 0;
    // The results are ignored because failures are expected once the disk is full; what matters is
    // that the counts add up at the end.
    for (; written < 3000; ++written) (void)b->Process(Background(), *line());
    auto dropped = [&]() -> int64_t {
      const auto h = b->Health();
      // The metric may be absent, which reads as zero.
      const Value* v = h.Metrics.Find("dropped_lines.log");
      return v == nullptr ? 0 : v->AsInt().value_or(0);
    };
    const int64_t lost = dropped();
    EXPECT_GT(lost, 0);
    // The fake clock stands still, so all failures fall into one report interval and give one
    // line.
    EXPECT_EQ(log.Count("dropped "), 1u) << "once per interval: " << log.Count("dropped ");
    EXPECT_TRUE(log.Has("lines since the last report (log: "));
    EXPECT_FALSE(log.Has("ERROR failed to write archive file")) << "never a line per record";
    EXPECT_LE(Spooled(fs.Path("mnt")).size(), 1u) << "a dropped archive leaves no file";

    fs.Unfill();
    // The same counter goes on, so it reaches 3010, the total that the final sum is held against.
    for (int i = 0; i < 10; ++i, ++written) {
      ASSERT_FALSE(b->Process(Background(), *line()).Error) << "there is room again";
    }
    ASSERT_TRUE(b->Stop(Background()));
    int64_t archived = 0;
    for (const auto& a : flusher.Now()) archived += a.lines;
    // At least ten: the archive that takes these lines may also hold some from before the space
    // was freed.
    EXPECT_GE(archived, 10);
    // The count is read again after Stop, since both sides of the sum must be final. A line that
    // is both archived and counted, or neither, breaks the equation.
    EXPECT_EQ(archived + dropped(), written) << "every line is archived or counted";
    EXPECT_TRUE(Spooled(fs.Path("mnt")).empty());
  }
}

// A stop whose deadline has passed before the last flush hands nothing on: what the files hold
// is counted as dropped (the stop is not held up by it), and the spool files go.
TEST_F(ArchiveBufferTest, AStopPastItsDeadlineCountsWhatItCouldNotHandOn) {
  auto b = Start(Def(1 << 20, 30min));
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(b->Process(Background(), *Line("held")).Error);
  // A timeout of zero on the buffer's own clock has run out before Stop is even called.
  auto [expired, cancel] = WithTimeout(Background(clock_), Duration::zero());
  (void)b->Stop(expired);
  auto dropped = [&]() -> int64_t {
    const auto h = b->Health();
    const Value* v = h.Metrics.Find("dropped_lines.log");
    return v == nullptr ? 0 : v->AsInt().value_or(0);
  };
  // The lines may be counted after Stop has returned, so the test polls for all five in real time.
  EXPECT_TRUE(test::Eventually([&] { return dropped() == 5; }, 20s, 10ms)) << dropped();
  EXPECT_TRUE(flusher_.Now().empty());
  EXPECT_TRUE(test::Eventually(
      [&] { return log_.Has("stopped before its archive could be handed on"); }, 20s, 10ms));
  // Letting go of the last handle comes before the look at the spool folder, as the files may go
  // as late as the buffer's destruction.
  b.reset();
  EXPECT_TRUE(Spooled(Mount()).empty());
}

TEST_F(ArchiveBufferTest, StopHandsOnWhatItHoldsAsGzipArchives) {
  auto b = Start(Def(1 << 20, 30min, "gzip"));
  ASSERT_FALSE(b->Process(Background(), *Line("first <line>")).Error);
  ASSERT_FALSE(b->Process(Background(), *Line("second")).Error);
  ASSERT_TRUE(b->Stop(Background()));
  auto got = flusher_.Now();
  ASSERT_EQ(got.size(), 1u) << "no stop loses archived lines";
  auto reader = codec::GzipReader::Open(got[0].bytes);
  ASSERT_TRUE(reader) << reader.error().message();
  // The argument caps the unpacked text at 1 MiB, ample for two short records.
  auto text = reader->ReadAll(1 << 20);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_THAT(*text, HasSubstr("\"raw\":\"first \\u003cline\\u003e\""));
  EXPECT_THAT(*text, HasSubstr("second"));
  EXPECT_EQ(got[0].lines, 2);

  // Stopped: items are refused with the buffer's error, and nothing is flushed again.
  auto r = b->Process(Background(), *Line("late"));
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(r.Error->message(), "archive buffer is not in running state");
  // The refusal carries an error but does not ask for the item's processing to end, unlike the
  // misfits in a later test.
  EXPECT_FALSE(r.StopProcessing);
  EXPECT_TRUE(b->Stop(Background()));
  EXPECT_EQ(flusher_.Now().size(), 1u);
}

// A record holds the item's source and attributes whether the buffer reads the item itself (a
// fresh line, one whose map was made by a field) or a view of it (a decorated line).
TEST_F(ArchiveBufferTest, RecordsHoldTheSourceAndAttributesHoweverTheItemCame) {
  auto b = Start(Def(1 << 20, 30min));
  // Each call builds a new map, so the three cases share no source that one of them could change
  // for another.
  auto source = [] {
    ValueMap fq;
    fq.Set("tag", Value("prod"));
    fq.Set("host", Value("web-1"));
    fq.Set("src_type", Value("File"));
    // The record uses other names than the map: __group_name comes out as source_name, __src_name
    // as full_source_name and src_type as source_type.
    fq.Set("__group_name", Value("checkout"));
    fq.Set("__src_name", Value("/var/log/checkout.log"));
    fq.Set("__logical_source", Value("checkout-logs"));
    fq.Set("file_glob_path", Value("/var/log/*.log"));
    return Value(std::move(fq));
  };
  TextMap fields;
  fields.Set("app", "cart");
  // The three ways an item can arrive, each with a flag that says whether its record must hold the
  // app field.
  const struct {
    const char* name;
    std::unique_ptr<item::Item> item;
    bool other_tags;
  } cases[] = {
      {"a fresh line", factory_->CreateLogItem(source(), "line one", {}), false},
      {"a line with a field", factory_->CreateLogItem(source(), "line two", fields), true},
      {"a decorated line",
       std::make_unique<item::Decorator>(item::Decorator::Kind::kLog,
                                         factory_->CreateLogItem(source(), "line three", fields)),
       true},
  };
  for (const auto& c : cases) ASSERT_FALSE(b->Process(Background(), *c.item).Error) << c.name;
  ASSERT_TRUE(b->Stop(Background()));
  auto got = flusher_.Now();
  ASSERT_EQ(got.size(), 1u);
  std::vector<std::string> lines;
  for (std::string_view rest = got[0].bytes; !rest.empty();) {
    // Records end with a line break. Should the last one lack it, find gives npos, substr takes
    // the rest and the whole remainder is removed, so the loop still ends.
    const size_t nl = rest.find('\n');
    lines.emplace_back(rest.substr(0, nl));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    for (const char* want :
         {"\"tag\":\"prod\"", "\"host\":\"web-1\"", "\"source_type\":\"File\"",
          "\"source_name\":\"checkout\"", "\"logical_source\":\"checkout-logs\"",
          "\"file_glob_path\":\"/var/log/*.log\"",
          "\"full_source_name\":\"/var/log/checkout.log\""}) {
      EXPECT_THAT(lines[i], HasSubstr(want));
    }
    if (cases[i].other_tags) {
      EXPECT_THAT(lines[i], HasSubstr("\"other_tags\":{\"app\":\"cart\"}"));
    } else {
      // Without fields the key is left out altogether, not written as an empty object.
      EXPECT_THAT(lines[i], ::testing::Not(HasSubstr("other_tags")));
    }
  }
  EXPECT_THAT(lines[0], HasSubstr("\"raw\":\"line one\""));
  EXPECT_THAT(lines[2], HasSubstr("\"raw\":\"line three\""));
}

// A batch handed over in one call gives the archive item by item would: lines of several
// sources in turn, a line whose source was changed after it was shared, a decorated line, a
// non-log item dropped and a line without raw data refused among them.
TEST_F(ArchiveBufferTest, ABatchIsArchivedAsItsItemsOneByOne) {
  auto source = [](std::string_view name) {
    ValueMap fq;
    fq.Set("tag", Value("prod"));
    fq.Set("host", Value("web-1"));
    fq.Set("src_type", Value("File"));
    fq.Set("__group_name", Value(std::string(name)));
    fq.Set("__src_name", Value("/var/log/" + std::string(name) + ".log"));
    fq.Set("file_glob_path", Value("/var/log/*.log"));
    return Value(std::move(fq));
  };
  // Both source values are passed to several items each, in turn, so an archiver that reuses work
  // from the previous line's source has to notice each change.
  const Value checkout = source("checkout");
  const Value billing = source("billing");
  TextMap fields;
  fields.Set("app", "cart");
  item::Items items;
  items.push_back(factory_->CreateLogItem(checkout, "c1", {}));
  items.push_back(factory_->CreateLogItem(billing, "b1", {}));
  items.push_back(factory_->CreateLogItem(checkout, "c2", fields));
  auto moved = factory_->CreateLogItem(checkout, "c3", {});
  // c1 to c4 start from the same source value. Changing the host of c3 must show in c3 alone: c4,
  // added after it, is still expected to have "web-1".
  moved->SetFqMapField("host", Value("web-2"));
  items.push_back(std::move(moved));
  items.push_back(factory_->CreateLogItem(checkout, "c4", {}));
  items.push_back(factory_->CreateMetricItem(Value(), "m", "count", {}, 1));
  items.push_back(factory_->CreateLogItem(billing, std::nullopt, {}));
  items.push_back(std::make_unique<item::Decorator>(
      item::Decorator::Kind::kLog, factory_->CreateLogItem(billing, "b2", fields)));
  // An empty slot, which ProcessBatch must step over; the loop for single items skips it by
  // itself.
  items.push_back(nullptr);
  items.push_back(factory_->CreateLogItem(billing, "b3", {}));

  // Runs a new buffer over the same items, as one batch or one at a time, and returns the
  // archive's bytes and the failures. Neither way may use the items up, because the second run
  // reads them again.
  auto archive = [&](bool batch) {
    ArchiveFlusher flusher(*factory_);
    auto made = NewArchiveBufferProcessor(
        View(),
        [&] {
          auto n = Node();
          // Separate mounted paths keep the spool files of the two runs apart.
          n.Output.MountedPath = dir_.Path(batch ? "batch" : "one-by-one");
          return n;
        }(),
        Def(1 << 20, 30min));
    EXPECT_TRUE(made);
    std::vector<std::string> failures;
    if (!made) return std::pair(std::string(), failures);
    auto& b = *made;
    b->SetFlusher(&flusher);
    EXPECT_TRUE(b->Start(Background()));
    if (batch) {
      // The batch call reports through this list only the items that failed with an error, not the
      // metric item that is merely dropped.
      std::vector<Error> failed;
      EXPECT_TRUE(b->ProcessBatch(Background(), Lend(items), failed));
      for (const auto& e : failed) failures.push_back(e.message());
    } else {
      for (auto& it : items) {
        if (it == nullptr) continue;
        auto r = b->Process(Background(), *it);
        // Picks the same cases as the batch does: processing ended, with an error that has not
        // been logged yet. The metric item ends without an error and adds nothing.
        if (r.StopProcessing && r.Error && !r.ErrorLogged) failures.push_back(r.Error->message());
      }
    }
    const fq::Health h = b->Health();
    // Ten slots less the empty one make nine processed. The metric item and the line without raw
    // data are among them, which leaves the seven archived lines checked below.
    EXPECT_EQ(*h.Metrics.Find("num_logs_processed_count"), Value(9.0));
    EXPECT_TRUE(b->Stop(Background()));
    auto got = flusher.Now();
    EXPECT_EQ(got.size(), 1u);
    if (got.size() != 1) return std::pair(std::string(), failures);
    EXPECT_EQ(got[0].lines, 7);
    return std::pair(got[0].bytes, failures);
  };
  const auto [one_by_one, one_by_one_failures] = archive(false);
  const auto [batched, batched_failures] = archive(true);
  // Comparing the bytes covers order and content at once; the checks further down then show that
  // this common result is the right one.
  EXPECT_EQ(batched, one_by_one);
  EXPECT_EQ(batched_failures, one_by_one_failures);
  EXPECT_EQ(batched_failures, std::vector<std::string>{"failed to find raw data"});
  std::vector<std::string> lines;
  for (std::string_view rest = batched; !rest.empty();) {
    const size_t nl = rest.find('\n');
    lines.emplace_back(rest.substr(0, nl));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  ASSERT_EQ(lines.size(), 7u);
  const struct {
    const char* raw;
    const char* source;
    const char* host;
  } want[] = {{"c1", "checkout", "web-1"}, {"b1", "billing", "web-1"},  {"c2", "checkout", "web-1"},
              {"c3", "checkout", "web-2"}, {"c4", "checkout", "web-1"}, {"b2", "billing", "web-1"},
              {"b3", "billing", "web-1"}};
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(want[i].raw);
    EXPECT_THAT(lines[i], HasSubstr(Sprintf("\"raw\":\"%s\"", want[i].raw)));
    EXPECT_THAT(lines[i], HasSubstr(Sprintf("\"source_name\":\"%s\"", want[i].source)));
    EXPECT_THAT(lines[i], HasSubstr(Sprintf("\"host\":\"%s\"", want[i].host)));
    EXPECT_THAT(lines[i],
                HasSubstr(Sprintf("\"full_source_name\":\"/var/log/%s.log\"", want[i].source)));
  }
  EXPECT_THAT(lines[2], HasSubstr("\"other_tags\":{\"app\":\"cart\"}"));
  EXPECT_THAT(lines[3], ::testing::Not(HasSubstr("other_tags")));
}

TEST_F(ArchiveBufferTest, MisfitsAreCountedAsMisses) {
  auto b = Start(Def(1 << 20, 30min));
  auto metric = factory_->CreateMetricItem(Value(), "m", "count", {}, 1);
  auto r = b->Process(Background(), *metric);
  // Two kinds of misfit: both end processing, but only a log line without raw data gives an error.
  EXPECT_TRUE(r.StopProcessing);
  EXPECT_FALSE(r.Error) << "a non-log item is dropped without an error";

  auto no_raw = factory_->CreateLogItem(Value(), std::nullopt, {});
  r = b->Process(Background(), *no_raw);
  EXPECT_TRUE(r.StopProcessing);
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(r.Error->message(), "failed to find raw data");

  const fq::Health h = b->Health();
  EXPECT_EQ(h.Status, "ok");
  EXPECT_EQ(*h.Metrics.Find("component"), Value("archive_buffer"));
  // Both misfits count as processed although neither reaches an archive.
  EXPECT_EQ(*h.Metrics.Find("num_logs_processed_count"), Value(2.0));
  EXPECT_TRUE(b->Stop(Background()));
  EXPECT_TRUE(flusher_.Now().empty());
}

TEST_F(ArchiveBufferTest, PathPrefixesKeepOneFileEachAndValuesStayOneSegment) {
  auto def = Def(1 << 20, 10min);
  // The placeholder %s is filled per line from the app field, while {YEAR} is left as it is and
  // still stands in the prefix handed on.
  def.PathPrefix = PathPrefixDef{"logs/%s/{YEAR}/", {"LogFields.app"}};
  auto b = Start(def);
  ASSERT_FALSE(b->Process(Background(), *Line("a1", "api")).Error);
  // The slashes in the value become underscores, "../../etc" turning into ".._.._etc", so a field
  // from a log line cannot add folder levels or climb out of the prefix.
  ASSERT_FALSE(b->Process(Background(), *Line("w1", "../../etc")).Error);
  ASSERT_FALSE(b->Process(Background(), *Line("a2", "api")).Error);
  ASSERT_TRUE(b->Stop(Background()));
  auto got = flusher_.Now();
  ASSERT_EQ(got.size(), 2u);
  // Keyed by prefix, since the order in which Stop hands on the two files is not part of the
  // check.
  std::map<std::string, int64_t> lines;
  for (const auto& a : got) lines[a.path_prefix] = a.lines;
  EXPECT_EQ(lines, (std::map<std::string, int64_t>{{"logs/api/{YEAR}/", 2},
                                                    {"logs/.._.._etc/{YEAR}/", 1}}));
  std::vector<std::string> payloads;
  for (const auto& e : events_->Emitted()) {
    // The flushed event carries the archive's prefix as a string; events with another payload are
    // left out.
    if (const auto* p = e.Payload.As<std::string>()) payloads.push_back(*p);
  }
  EXPECT_THAT(payloads, ::testing::UnorderedElementsAre("logs/api/{YEAR}/",
                                                        "logs/.._.._etc/{YEAR}/"));
}

// An idle path-prefix file is flushed by its interval first and goes at the first cleanup after
// its idle limit: 31 minutes, or the interval and a minute for intervals of 30 minutes or more.
TEST_F(ArchiveBufferTest, IdleFilesGoAfterTheirIdleLimit) {
  struct Case {
    Duration interval;
    Duration idle_limit;
  };
  for (const Case& c : {Case{10min, 31min}, Case{45min, 46min}}) {
    SCOPED_TRACE(c.interval.count());
    // Each case has its own clock and log, so the wait for two armed timers and the search for the
    // removal line start from nothing.
    FakeClock clock;
    test::CaptureLogger log;
    auto def = Def(1 << 20, c.interval);
    def.PathPrefix = PathPrefixDef{"%s/", {"LogFields.app"}};
    auto view = View();
    view.archive.clock = &clock;
    view.archive.logger = log.logger;
    auto made = NewArchiveBufferProcessor(view, Node(), def);
    ASSERT_TRUE(made);
    auto b = *made;
    ArchiveFlusher flusher(*factory_);
    b->SetFlusher(&flusher);
    ASSERT_TRUE(b->Start(Background()));
    ASSERT_TRUE(clock.WaitForArmed(2));
    ASSERT_FALSE(b->Process(Background(), *Line("x", "api")).Error);
    const std::string removed = "cold-archive-buffer[api/] removed its idle archive pair";
    Duration at = 0s;
    // Small steps let each check on the way take place. For the 10 minute interval this runs to
    // minute 30, for 45 minutes to minute 45, in both cases late enough for the one interval
    // flush.
    for (; at < c.idle_limit - 1min; at += 5s) clock.Advance(5s);
    ASSERT_EQ(flusher.WaitFor(1).size(), 1u) << "flushed by its interval before it is idle";
    EXPECT_FALSE(log.Has(removed)) << "kept until its idle limit";
    // The last minute up to the limit, minute 31 or 46, brings the cleanup that removes the file.
    for (; at < c.idle_limit; at += 5s) clock.Advance(5s);
    EXPECT_TRUE(log.WaitFor(removed));
    ASSERT_TRUE(b->Stop(Background()));
  }
}

// The payload tells whether the compaction service can be reached. The scope stays empty because
// Deliver goes by the type alone.
model::EventData StatusEvent(bool up) {
  model::EventData e;
  e.Type = std::string(model::kCompactClientStatusChangedEvent);
  e.Payload = up;
  return e;
}

TEST_F(ArchiveBufferTest, CompactionTakesRecordsWhileItsServiceIsUp) {
  auto compactor = std::make_shared<FakeCompactor>();
  auto view = View();
  view.compactor = compactor;
  // The backend archive output compacts into the backend's own destination.
  auto b = Start(Def(1 << 20, 30min), Node("fq_archive_output"), view);
  // The buffer registers a source for "fq-archive" and no destination of its own, as the two
  // checks show.
  ASSERT_EQ(compactor->sources, std::vector<std::string>{"fq-archive"});
  EXPECT_TRUE(compactor->destinations.empty());
  ASSERT_TRUE(compactor->queue);

  ASSERT_FALSE(b->Process(Background(), *Line("to the compactor")).Error);
  // No status event has come yet, and the record already goes to the queue: the service counts as
  // reachable from the start.
  auto sent = compactor->queue->TryReceive();
  ASSERT_TRUE(sent);
  // The size is the length of the raw text: "to the compactor" has 16 characters.
  EXPECT_EQ(sent->Size, 16);
  EXPECT_EQ(std::get<std::shared_ptr<const model::ArchiveLogPayload>>(sent->Data)->Raw,
            "to the compactor");

  // Unreachable: the records go to the local file; reachable again: to the queue.
  events_->Deliver(StatusEvent(false));
  ASSERT_FALSE(b->Process(Background(), *Line("kept locally")).Error);
  // An empty queue shows that the record was not sent there; that it reached the local file is
  // seen after Stop.
  EXPECT_FALSE(compactor->queue->TryReceive());
  events_->Deliver(StatusEvent(true));
  ASSERT_FALSE(b->Process(Background(), *Line("compacted")).Error);
  EXPECT_TRUE(compactor->queue->TryReceive());

  // A closed queue (compaction set up again elsewhere) never loses a record.
  compactor->queue->Close();
  // Sending into the closed queue fails, and the record falls back to the local file without an
  // error for the caller.
  ASSERT_FALSE(b->Process(Background(), *Line("after close")).Error);
  ASSERT_TRUE(b->Stop(Background()));
  auto got = flusher_.Now();
  ASSERT_EQ(got.size(), 1u);
  // Of the four records two went to the queue; the one sent while the service was down and the one
  // after the close are here.
  EXPECT_EQ(got[0].lines, 2);
  EXPECT_THAT(got[0].bytes, HasSubstr("kept locally"));
  EXPECT_THAT(got[0].bytes, HasSubstr("after close"));
  EXPECT_EQ(events_->Subscribed(), 0u) << "Stop unsubscribes both events";
}

TEST_F(ArchiveBufferTest, CustomerOutputsCompactOnlyWhenTheOrgAndTheNodeAllowIt) {
  auto enabled = std::make_shared<model::AgentLogIngestResourcePayload>();
  enabled->ArchiveConf = std::make_shared<model::ArchiveConfiguration>();
  enabled->ArchiveConf->EnableCompaction = true;
  struct Case {
    const char* name;
    bool org_enabled;
    bool node_disables;
    bool registered;
  };
  for (const Case& c : {Case{"org off", false, false, false}, Case{"node off", true, true, false},
                        Case{"on", true, false, true}}) {
    SCOPED_TRACE(c.name);
    auto compactor = std::make_shared<FakeCompactor>();
    auto loader = std::make_shared<SelfConfiguration>();
    // With the organisation off, the loader returns null, which must count as compaction not
    // allowed.
    if (c.org_enabled) loader->current = enabled;
    auto view = View();
    view.compactor = compactor;
    view.self_configuration = loader;
    auto node = Node("s3_output");
    node.Output.Bucket = "cold-bucket";
    node.Output.DisableCompaction = c.node_disables;
    // The buffer is not started: registration takes place while it is made, so it can be checked
    // right away.
    auto made = NewArchiveBufferProcessor(view, node, Def(1 << 20, 30min));
    ASSERT_TRUE(made);
    EXPECT_EQ(compactor->destinations.size(), c.registered ? 1u : 0u);
    EXPECT_EQ(compactor->sources.size(), c.registered ? 1u : 0u);
    if (c.registered) {
      // The destination is named after the node, "cold" giving "cold-archive-buffer", and the
      // source below must name the same one to be joined to it.
      EXPECT_EQ(compactor->destinations[0],
                (std::pair<std::string, std::string>{"cold-archive-buffer", "cold-bucket"}));
      EXPECT_EQ(compactor->sources[0], "cold-archive-buffer");
    }
  }
}

TEST(ArchiveBufferDef, ComesFromTheOutputNodeWithTheArchiveDefaults) {
  config::v3::Node n;
  n.Name = "cold";
  n.Type = "localstorage_output";
  // Only name and type are set, so each value checked here is a default.
  auto d = ArchiveBufferDefOf(n);
  EXPECT_EQ(d.Encoding, "json");
  EXPECT_EQ(d.Compression, "gzip");
  EXPECT_TRUE(d.FlushMetadata);
  EXPECT_FALSE(d.UseNativeCompression);
  EXPECT_EQ(d.Buffer.MaxSize.Bytes(), 0) << "left to the run's archive limit";
  EXPECT_FALSE(d.PathPrefix);

  n.Output.Encoding = "parquet";
  n.Output.Compression = "snappy";
  n.Output.UseNativeCompression = true;
  // The setting is negative and the definition positive: disabling ingestion turns FlushMetadata
  // off.
  n.Output.DisableMetadataIngestion = true;
  n.Output.MaxByteLimit = Size(4096);
  n.Output.FlushInterval = Duration(2min);
  // The node's prefix lists the parameters first and then the format, the reverse of
  // PathPrefixDef, so the two initialisers must not be copied from one another.
  n.Output.PathPrefix = config::v3::PathPrefix{{"tag", "Year"}, "%s/%s/"};
  d = ArchiveBufferDefOf(n);
  EXPECT_EQ(d.Encoding, "parquet");
  EXPECT_EQ(d.Compression, "snappy");
  EXPECT_TRUE(d.UseNativeCompression);
  EXPECT_FALSE(d.FlushMetadata);
  EXPECT_EQ(d.Buffer.MaxSize.Bytes(), 4096);
  EXPECT_EQ(d.Buffer.FlushInterval, Duration(2min));
  ASSERT_TRUE(d.PathPrefix);
  EXPECT_EQ(d.PathPrefix->Format, "%s/%s/");
  EXPECT_EQ(d.PathPrefix->Parameters, (std::vector<std::string>{"tag", "Year"}));
}

}  // namespace
}  // namespace fq::graph::processors
