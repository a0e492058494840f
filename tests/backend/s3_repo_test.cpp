// The S3 forms of the metric, health and anomaly-capture kinds against the fake backend, whose
// presigned links point at its own object store; files read back by zstd, avsc and hyparquet.
#include "fq/backend/repo/metric/s3.h"

#include "fq/backend/repo/fqac/repo.h"
#include "fq/backend/repo/health/repo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "backend/support.h"
#include "fq/base/format.h"
#include "fq/codec/compress/stream.h"
#include "fq/codec/gzip.h"
#include "fq/codec/parquet/reader.h"
#include "support/capture_logger.h"
#include "support/peers.h"
#include "support/temp_dir.h"

namespace fq::backend::repo::s3test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The deleter does nothing, so the returned pointer does not own the logger. The logger has to
// outlive everything built with it.
std::shared_ptr<runtime::Logger> Shared(runtime::Logger& l) {
  return std::shared_ptr<runtime::Logger>(&l, [](runtime::Logger*) {});
}

WallTime At(int h, int m, int s) {
  // 2024-03-05 00:00:00 UTC plus the time of day.
  return WallTime(std::chrono::seconds(1709596800 + h * 3600 + m * 60 + s));
}

// The default time is 12:00:00 on the day At() uses, ten seconds before the fixture's clock
// starts. A test can therefore tell a point's own time (1709640000000 ms) from the time of the
// upload (1709640010000 ms). Names ending in ".count" fall under ProcessorMetrics in these tests,
// while "heartbeat" does not.
model::DataPoint Point(std::string name, int64_t ns = 1'709'640'000'000'000'000) {
  model::DataPoint p;
  p.Name = std::move(name);
  p.Nanosec = ns;
  p.Tag = "tag1";
  p.Host = "host-a";
  p.ConfigID = "conf-1";
  p.Source = "src";
  p.Val = 1.5;
  p.Attributes = {{"logicalSource", "ls"}, {"sourceType", "File"}};
  return p;
}

// Stands for the notice that the compaction client went up or down. Tests hand it straight to
// ProcessEvent, so no event bus has to deliver it.
model::EventData StatusEvent(bool up) {
  model::EventData e;
  e.Type = model::kCompactClientStatusChangedEvent;
  e.Payload = model::Payload(up);
  return e;
}

// Every category routed to S3 (and to the organisation's store).
model::MetricReportConfigurationPayload AllToS3() {
  model::MetricReportConfigurationPayload c;
  for (auto* b : {&c.IncomingOutgoingMetrics, &c.Heartbeat, &c.EBPFMetrics, &c.K8sMetrics,
                  &c.ProcessorMetrics}) {
    b->S3 = true;
    b->OrgResource = true;
  }
  c.ResourceMetrics["all"] = model::BackendConfig{.OrgResource = true, .S3 = true};
  return c;
}

// Holds one fake backend, a client bound to it and a streamer factory. The repository runs on a
// fake clock, so flush times and upload timestamps are exact, while the factory and BaseRepo keep
// the system clock. The health and capture fixtures below derive from this one.
class S3MetricRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(backend_.Start());
    // The client and the factory log to quiet_, not log_. Tests count lines in log_, so only the
    // repository and its BaseRepo write there.
    client_ = test::NewTestClient(backend_, *quiet_);
    output::StreamerView rt;
    rt.logger = Shared(*quiet_);
    rt.tag = "t";
    rt.host_name = "h";
    rt.clock = &SystemClock();
    factory_ = NewFactory(rt, "fq");
    factory_->Start(Background());
  }
  void TearDown() override {
    // The repository stops before the factory because its Stop flushes what is still buffered, and
    // that write goes through a streamer the factory made. Some tests have already called Stop
    // themselves, so this can be a second call and its result is dropped.
    if (repo_) (void)repo_->Stop();
    (void)factory_->Stop(Background());
  }

  // Builds the repository and keeps it in repo_ so that TearDown can stop it. A test that calls
  // Make in a loop resets repo_ itself after stopping the repository.
  std::shared_ptr<metric::S3Repo> Make(model::MetricReportConfigurationPayload conf,
                                       std::shared_ptr<model::ICompactorClient> compactor = nullptr) {
    auto streamer = factory_->GetOrCreateStreamer(kS3Streamer);
    // EXPECT rather than ASSERT, because a fatal assertion returns void and cannot be used in a
    // function that returns a value.
    EXPECT_TRUE(streamer);
    // The in-flight wait at Stop runs on the real clock: it is bounded (2 s) and the writes
    // go to a local fake.
    auto base =
        std::make_shared<BaseRepo>(conf.UniqueCode(), Shared(log_), *streamer, SystemClock());
    // The configuration is moved in here, which is why the BaseRepo above, which takes its unique
    // code from it, has to be built first.
    repo_ = metric::NewS3Repo({.admin = client_,
                               .conf = std::move(conf),
                               .logger = Shared(log_),
                               .tm = nullptr,
                               .events = events_,
                               .org_id = "org-1",
                               .clock = &clock_},
                              std::move(base), std::move(compactor));
    return repo_;
  }
  // A request whose write goes through the bound repository and is recorded.
  std::shared_ptr<const metric::RepoItem> Request(std::vector<model::DataPoint> points) {
    // The callback captures the fixture, so the fixture must still exist when the repository runs
    // it. Results are recorded before an error is returned, so Writes() counts failed writes too.
    auto item = std::make_shared<metric::RepoItem>();
    item->Points = std::move(points);
    // The points arrive as an argument instead of being captured. This lets the repository merge
    // several requests and call one Write with all their points.
    item->Write = [this](const Context& ctx, const std::vector<model::DataPoint>& points,
                         const std::shared_ptr<metric::Repo>& repo)
        -> Result<std::optional<model::StreamStats>> {
      auto out = repo->WriteMetrics(ctx, points);
      // A write may run on another thread than the test body, so writes_ is touched only under
      // mu_.
      std::lock_guard lock(mu_);
      writes_.push_back({points.size(), out.Stats, out.Err});
      if (out.Err) return std::unexpected(*out.Err);
      return std::optional<model::StreamStats>(out.Stats);
    };
    return item;
  }
  // One call of a request's Write callback: how many points it was given and what the repository
  // answered.
  struct Write {
    size_t points;
    model::StreamStats stats;
    std::optional<Error> err;
  };
  std::vector<Write> Writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  // Waits until something is armed on the fake clock before moving it one second. Advancing
  // earlier could pass the moment before the repository is waiting for it, and the tick would be
  // lost.
  void Tick() {
    ASSERT_TRUE(clock_.WaitForArmed(1));
    clock_.Advance(std::chrono::seconds(1));
  }
  // The query strings of the upload links asked for, in request order. Tests also use the count as
  // the number of files uploaded, since each file needs a link of its own.
  std::vector<std::string> UploadQueries() {
    std::vector<std::string> out;
    for (const auto& r : backend_.Requests("agents/metric_upload_link")) out.push_back(r.query);
    return out;
  }

  std::shared_ptr<fq::test::CaptureLogger> quiet_ = std::make_shared<fq::test::CaptureLogger>();
  fq::test::CaptureLogger log_{{.trace = true}};
  // Starts at 12:00:10, which is the 1709640010000 seen in the upload queries: 1709596800 + 43200
  // + 10 seconds, in milliseconds.
  FakeClock clock_{At(12, 0, 10)};
  fq::test::FakeBackend backend_{test::kKey};
  std::shared_ptr<client::Client> client_;
  std::shared_ptr<test::RecordingEvents> events_ = std::make_shared<test::RecordingEvents>();
  std::shared_ptr<Factory> factory_;
  std::shared_ptr<metric::S3Repo> repo_;
  // Guards writes_.
  std::mutex mu_;
  std::vector<Write> writes_;
};

TEST_F(S3MetricRepoTest, BufferIsFlushedAtSecondFiftySevenOrAtTheNextTickAfterIt) {
  // Starting at second 10, the flush at second 57 is 57 - 10 = 47 ticks away. Starting at second
  // 58, the minute's flush time has already passed, so the very next tick flushes.
  struct Case {
    int hour;
    int first_second;  // of the hour's first minute
    int ticks_before_flush;
  };
  int round = 0;
  for (const Case& c : {Case{12, 10, 47}, Case{13, 58, 1}}) {
    SCOPED_TRACE(c.first_second);
    ++round;
    // Moves forward by the difference to the wanted start. The first round leaves the clock at
    // 12:00:57, so the second one jumps to 13:00:58.
    clock_.Advance(At(c.hour, 0, c.first_second) - clock_.Now());
    auto repo = Make(AllToS3());
    ASSERT_TRUE(repo->Push(Request({Point("a.count")})));
    // Waits for the repository to have taken the request and set its flush time before any tick is
    // sent. The log is never cleared between rounds: round one expects 1 line, and round two
    // expects 3, the two of round one plus its own first.
    ASSERT_TRUE(test::Eventually([&] {
      // Each round's second buffer logs a line of its own.
      return log_.Count("Next flush time is set to") == static_cast<size_t>(2 * round - 1);
    }));
    // For the second case this is 13:00:57, one second before the buffer's first request: the
    // flush time belongs to the current minute and is not pushed to the next.
    EXPECT_TRUE(log_.Has(Sprintf("Next flush time is set to 2024-03-05 %d:00:57", c.hour)));
    // Stops one tick short of the flush, so the check below proves that nothing is written early.
    // In the second case the loop body does not run at all.
    for (int i = 0; i < c.ticks_before_flush - 1; ++i) Tick();
    EXPECT_TRUE(Writes().empty());
    Tick();
    ASSERT_TRUE(test::Eventually([&] { return Writes().size() == 1; }));
    EXPECT_EQ(Writes()[0].points, 1u);
    // A later request starts a buffer of its own, flushed at Stop.
    ASSERT_TRUE(repo->Push(Request({Point("b.count")})));
    ASSERT_TRUE(repo->Stop());
    EXPECT_EQ(Writes().size(), 2u);
    // This repository is already stopped. Dropping it and the recorded writes lets the next round
    // start with an empty list.
    repo_.reset();
    std::lock_guard lock(mu_);
    writes_.clear();
  }
}

// The fake clock never moves here, so the flush time is not reached and the single write can come
// only from Stop. The three requests hold 2 + 1 + 1 = 4 points, and one upload link shows they
// shared a file.
TEST_F(S3MetricRepoTest, StopMergesTheBufferedRequestsIntoOneWriteAndRefusesLaterPushes) {
  auto repo = Make(AllToS3());
  ASSERT_TRUE(repo->Push(Request({Point("a.count"), Point("b.count")})));
  ASSERT_TRUE(repo->Push(Request({Point("c.count")})));
  ASSERT_TRUE(repo->Push(Request({Point("d.count")})));
  ASSERT_TRUE(repo->Stop());
  // The merged item was made and written before Stop returned (the in-flight wait).
  auto writes = Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].points, 4u);
  EXPECT_FALSE(writes[0].err) << writes[0].err->message();
  EXPECT_EQ(writes[0].stats.NumLines, 4);
  EXPECT_EQ(UploadQueries().size(), 1u);
  auto refused = repo->Push(Request({Point("e.count")}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "unable to push to s3, repo already stopped");
}

TEST_F(S3MetricRepoTest, PointsRefusedByTheS3FlagsUploadNothing) {
  model::MetricReportConfigurationPayload conf = AllToS3();
  // Both points are ProcessorMetrics, so switching off that one category refuses the whole batch.
  // Refusal is not an error: the call succeeds with zero lines and asks for no link.
  conf.ProcessorMetrics.S3 = false;
  auto repo = Make(conf);
  // WriteMetrics is called directly, which skips the request buffer and its flush time.
  auto out = repo->WriteMetrics(Background(), {Point("a.count"), Point("b.count")});
  EXPECT_FALSE(out.Err);
  EXPECT_EQ(out.Stats.NumLines, 0);
  EXPECT_EQ(out.Stats.NumBytes, 0);
  EXPECT_TRUE(UploadQueries().empty());
  EXPECT_TRUE(backend_.Objects().empty());
}

TEST_F(S3MetricRepoTest, AvroFileIsAZstdStreamOfDataPointRecordsReadByAvsc) {
  model::MetricReportConfigurationPayload conf = AllToS3();
  conf.UseAvroEncoding = true;
  auto repo = Make(conf);
  // Nanoseconds within 2^53: avsc reads longs as JavaScript numbers.
  auto p = Point("app.count", 1'709'640'000'123);
  // An extra attribute, so the Avro check can show that the attribute map survives the round trip.
  p.Attributes["team"] = "core";
  auto out = repo->WriteMetrics(Background(), {p, Point("other.count", 7)});
  ASSERT_FALSE(out.Err) << out.Err->message();
  auto queries = UploadQueries();
  ASSERT_EQ(queries.size(), 1u);
  auto objects = backend_.Objects();
  ASSERT_EQ(objects.size(), 1u);
  const std::string& body = objects.begin()->second;
  // The timestamp is the repository's clock in milliseconds, not the time of the points. The size
  // is that of the compressed body as it was stored.
  EXPECT_EQ(queries[0], Sprintf("timestamp=%d&size=%d&encoding=avro",
                                int64_t{1709640010000}, static_cast<int64_t>(body.size())));
  ASSERT_GE(body.size(), 4u);
  // These four bytes are the magic number that opens a Zstandard frame.
  EXPECT_EQ(body.substr(0, 4), std::string("\x28\xB5\x2F\xFD", 4));
  // Statistics: the file's size as bytes, the points' size as uncompressed bytes.
  EXPECT_EQ(out.Stats.NumBytes, static_cast<int32_t>(body.size()));
  EXPECT_EQ(out.Stats.NumUncompressedBytes, p.ByteSize() + Point("other.count", 7).ByteSize());
  ASSERT_TRUE(out.Stats.GranularStats.contains(model::OutgoingDataKey{"", "metric"}));
  EXPECT_EQ(out.Stats.GranularStats.at({"", "metric"})->NumLines, 2);

  auto plain = codec::compress::ZstdDecompress(body, 1 << 20);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_THAT(*plain, HasSubstr("com.fernquill"));
  const std::string node = fq::test::FindNodePeer("avsc");
  // The peer is looked up only now, so the checks above do not depend on Node being installed.
  FQ_REQUIRE_PEER(node, "node with avsc (tests/peers)");
  fq::test::TempDir dir("s3-metric-avro");
  fq::test::WriteFile(dir.Path("m.avro"), *plain);
  auto r = fq::test::RunNodeScript(R"JS(
const avro = require('avsc');
const rows = [];
avro.createFileDecoder(process.argv[2])
  .on('metadata', (type) => console.log(type.name))
  .on('data', (r) => rows.push(r))
  .on('end', () => console.log(rows.length, rows[0].Name, rows[0].Val, rows[0].Attributes.team,
                               String(rows[0].Nanosec), rows[1].Host));
)JS",
                                   dir.Path("m.avro"));
  ASSERT_EQ(r.exit_code, 0) << r.output;
  // The first line is the record's full name from the schema in the file's header. The second
  // holds the row count, fields of the first row, and the host of the second.
  EXPECT_EQ(r.output, "com.fernquill.DataPoint\n2 app.count 1.5 core 1709640000123 host-a\n");
}

TEST_F(S3MetricRepoTest, ParquetFileHoldsOneMetricDocumentPerPoint) {
  auto repo = Make(AllToS3());
  auto out = repo->WriteMetrics(Background(), {Point("app.count"), Point("b.count")});
  ASSERT_FALSE(out.Err) << out.Err->message();
  auto queries = UploadQueries();
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_THAT(queries[0], StartsWith("timestamp=1709640010000&size="));
  // Only the Avro form names an encoding in the query. Parquet, used when UseAvroEncoding is not
  // set, leaves it out.
  EXPECT_THAT(queries[0], ::testing::Not(HasSubstr("encoding")));
  auto objects = backend_.Objects();
  ASSERT_EQ(objects.size(), 1u);
  const std::string body = objects.begin()->second;
  // A Parquet file opens with this four-byte marker.
  EXPECT_EQ(body.substr(0, 4), "PAR1");
  auto reader = codec::parquet::FileReader::Open("m.parquet", body);
  ASSERT_TRUE(reader) << reader.error().message();
  EXPECT_EQ((*reader)->num_rows(), 2);

  const std::string node = fq::test::FindNodePeer("hyparquet");
  FQ_REQUIRE_PEER(node, "node with hyparquet (tests/peers)");
  fq::test::TempDir dir("s3-metric-parquet");
  fq::test::WriteFile(dir.Path("m.parquet"), body);
  // Entry 0 of a Parquet schema is the root, so slice(1, 17) gives the first 16 columns. The
  // timestamp is brought to milliseconds whether hyparquet returns it as a Date or as a number.
  auto r = fq::test::RunNodeScript(R"JS(
(async () => {
  const { asyncBufferFromFile, parquetReadObjects, parquetMetadataAsync } = await import('hyparquet');
  const file = await asyncBufferFromFile(process.argv[2]);
  const meta = await parquetMetadataAsync(file);
  console.log(meta.schema.slice(1, 17).map((s) => s.name).join(','));
  const rows = await parquetReadObjects({ file });
  const r = rows[0];
  const ts = r.timestamp instanceof Date ? r.timestamp.getTime() : Number(r.timestamp);
  console.log([ts, r.org_id, r.conf_id, r.tag, r.host, r.src_type, r.value, r.metric_name,
               r.logical_source, rows.length].join('|'));
})().catch((e) => { console.error(e); process.exit(1); });
)JS",
                                   dir.Path("m.parquet"));
  ASSERT_EQ(r.exit_code, 0) << r.output;
  // The org_id comes from the repository's configuration, since the points carry none. The
  // src_type and logical_source columns are filled from the attributes sourceType and
  // logicalSource, and the nanosecond time is cut to milliseconds.
  EXPECT_EQ(r.output,
            "timestamp,org_id,conf_id,tag,host,src_type,src_name,parent_src_type,parent_src_name,"
            "value,stat_type,metric_name,reason,build_version,env_id,logical_source\n"
            "1709640000000|org-1|conf-1|tag1|host-a|File|1.5|app.count|ls|2\n");
}

// An item can outlive the repository it was bound to when the configuration is replaced. Successor
// picks where it is written: the current member of the same store if there is one, else the old
// member.
TEST(MetricSuccessor, AStoppedMembersItemsGoToTheCurrentMemberOfItsStore) {
  auto old_member = std::make_shared<metric::NoOpRepo>(nullptr);
  auto new_member = std::make_shared<metric::NoOpRepo>(nullptr);
  auto current = std::make_shared<metric::MultiRepo>(
      std::vector<std::shared_ptr<metric::Repo>>{new_member}, "code");
  EXPECT_EQ(metric::Successor(current, old_member), new_member);
  // No member of that store any more: the item is written through the one it was bound to.
  auto empty = std::make_shared<metric::MultiRepo>(std::vector<std::shared_ptr<metric::Repo>>{}, "");
  EXPECT_EQ(metric::Successor(empty, old_member), old_member);
  // An item bound to no member goes to the whole current set.
  EXPECT_EQ(metric::Successor(current, nullptr), current);
}

// For 12:07:31 and five minutes the candidates are 12:05 and 12:10 with the midpoint at 12:07:30,
// so it goes up and 12:07:29 goes down. A time exactly on the midpoint goes up. In the
// seven-minute cases the midpoint between 6 and 13 is 9.5, so 10 becomes 13 and 9 becomes 6.
TEST(S3MetricRounding, CompactionTimesGoToTheNearestMultipleOfTheInterval) {
  struct Case {
    WallTime at;
    Duration interval;
    WallTime want;
  } cases[] = {
      {At(12, 7, 31), std::chrono::minutes(5), At(12, 10, 0)},
      {At(12, 7, 29), std::chrono::minutes(5), At(12, 5, 0)},
      {At(12, 7, 30), std::chrono::minutes(5), At(12, 10, 0)},
      {At(12, 7, 31), std::chrono::minutes(1), At(12, 8, 0)},
      {At(12, 7, 29), std::chrono::minutes(1), At(12, 7, 0)},
      // An interval that does not divide a day: the Unix epoch is minute 1 of a 7-minute
      // step counted from year 1, so the steps fall on epoch minutes 6, 13, ...
      {WallTime(std::chrono::minutes(6)), std::chrono::minutes(7),
       WallTime(std::chrono::minutes(6))},
      {WallTime(std::chrono::minutes(10)), std::chrono::minutes(7),
       WallTime(std::chrono::minutes(13))},
      {WallTime(std::chrono::minutes(9)), std::chrono::minutes(7),
       WallTime(std::chrono::minutes(6))},
  };
  for (const auto& c : cases) EXPECT_EQ(metric::RoundToInterval(c.at, c.interval), c.want);
}

// Follows one repository through its whole life with a compactor: hand-off while it is up, file
// uploads while it is reported down, hand-off again, and files once more after Stop.
TEST_F(S3MetricRepoTest, CompactionTakesThePointsWhileTheCompactorIsUp) {
  struct Case {
    // Unset and zero both mean the defaults of one minute and 16,000,000 bytes. A limit of 2
    // becomes 2,000,000, so the megabytes are decimal.
    std::optional<int64_t> interval, limit;
    Duration want_interval;
    int64_t want_limit;
    // The time is rounded to the case's interval: 12:08:00 (1709640480000) for one minute and
    // 12:10:00 (1709640600000) for five.
    int64_t want_time;  // Unix ms of the items at 12:07:31
  } cases[] = {
      {std::nullopt, std::nullopt, std::chrono::minutes(1), 16'000'000, 1709640480000},
      {5, 2, std::chrono::minutes(5), 2'000'000, 1709640600000},
      {0, 0, std::chrono::minutes(1), 16'000'000, 1709640480000},
  };
  for (const auto& c : cases) {
    clock_.Advance(At(12, 7, 31) - clock_.Now());
    auto compactor = std::make_shared<test::RecordingCompactor>();
    auto conf = AllToS3();
    conf.EnableCompaction = true;
    conf.FlushIntervalMinutes = c.interval;
    conf.FlushByteLimitMB = c.limit;
    conf.ProcessorMetrics.S3 = false;  // the compactor gets what the S3 flags let through
    auto repo = Make(conf, compactor);
    // Registration happens while the repository is built, before any points are written.
    ASSERT_EQ(compactor->Registered().size(), 1u);
    EXPECT_EQ(compactor->Registered()[0].name, "fq-metrics");
    EXPECT_EQ(compactor->Registered()[0].data_set, "metric");
    EXPECT_EQ(compactor->Registered()[0].data_type, "DataPoint");
    EXPECT_EQ(compactor->Registered()[0].interval, c.want_interval);
    EXPECT_EQ(compactor->Registered()[0].limit, c.want_limit);
    ASSERT_TRUE(repo->CompactionOn());
    auto hb = Point("heartbeat");
    // The second point is a ProcessorMetrics one and is filtered out before the hand-off, so both
    // the line count and the item's size cover the heartbeat alone.
    auto out = repo->WriteMetrics(Background(), {hb, Point("refused.count")});
    EXPECT_FALSE(out.Err);
    EXPECT_EQ(out.Stats.NumLines, 1);
    auto items = compactor->Items();
    ASSERT_EQ(items->size(), 1u);
    auto item = items->TryReceive();
    ASSERT_TRUE(item);
    // Sprintf fills in only the time. The text {size} stays in the path as it is, because the size
    // of the compacted file is not known when the item is handed over.
    EXPECT_EQ(item->DestinationPath, Sprintf("timestamp=%d&size={size}&encoding=avro", c.want_time));
    EXPECT_EQ(item->Size, hb.ByteSize());
    EXPECT_TRUE(UploadQueries().empty());

    // Reported down: files; up again: the hand-off.
    repo->ProcessEvent(StatusEvent(false));
    ASSERT_FALSE(repo->WriteMetrics(Background(), {hb}).Err);
    EXPECT_EQ(UploadQueries().size(), 1u);
    // The earlier item was taken out by TryReceive, so an empty queue shows that this write went
    // to a file only.
    EXPECT_EQ(items->size(), 0u);
    repo->ProcessEvent(StatusEvent(true));
    ASSERT_FALSE(repo->WriteMetrics(Background(), {hb}).Err);
    EXPECT_EQ(items->size(), 1u);
    EXPECT_TRUE(repo->Stop());
    // Stop closes the item channel and also drops the event subscription, so a stopped repository
    // gets no further status events.
    EXPECT_TRUE(items->closed());
    EXPECT_EQ(events_->Subscribers(), 0u);
    // After Stop the closed hand-off refuses: the write uploads a file instead.
    ASSERT_FALSE(repo->WriteMetrics(Background(), {hb}).Err);
    EXPECT_EQ(UploadQueries().size(), 2u);
    // The backend is shared by all cases. Clearing its requests makes the upload counts start from
    // zero in the next one.
    backend_.ClearRequests();
    repo_.reset();
  }
}

// The setting alone does not turn compaction on. With no client to hand items to, the repository
// uploads files and reports no error.
TEST_F(S3MetricRepoTest, CompactionWithoutACompactionClientUploadsFiles) {
  auto conf = AllToS3();
  conf.EnableCompaction = true;
  auto repo = Make(conf, nullptr);
  EXPECT_FALSE(repo->CompactionOn());
  ASSERT_FALSE(repo->WriteMetrics(Background(), {Point("a.count")}).Err);
  EXPECT_EQ(UploadQueries().size(), 1u);
}

TEST_F(S3MetricRepoTest, AFailedSubscriptionUploadsFiles) {
  // Must come before Make, because the repository subscribes while it is being built.
  events_->FailSubscribe();
  auto compactor = std::make_shared<test::RecordingCompactor>();
  auto conf = AllToS3();
  conf.EnableCompaction = true;
  auto repo = Make(conf, compactor);
  EXPECT_TRUE(log_.Has("Failed to subscribe to compact-client-status-changed. Metrics won't be "
                       "uploaded when compaction is down, err: subscription refused"));
  EXPECT_FALSE(repo->CompactionOn());
  // Without status events the repository could not tell when the compactor goes down, so it does
  // not even register and keeps to files.
  EXPECT_TRUE(compactor->Registered().empty());
  ASSERT_FALSE(repo->WriteMetrics(Background(), {Point("a.count")}).Err);
  EXPECT_EQ(UploadQueries().size(), 1u);
}

// ---- health --------------------------------------------------------------------------------

model::HealthEntry Entry(std::string name, std::string status) {
  model::HealthEntry e;
  e.OrgID = "org-1";
  e.Tag = "tag1";
  e.Host = "host-a";
  e.Name = std::move(name);
  e.Status = std::move(status);
  e.Running = true;
  e.ErrorCount = 2;
  e.Timestamp = 1709640000000;
  return e;
}

// Reuses the backend, client and clocks of the metric fixture. The repository made here is not
// kept in repo_, so TearDown does not stop it.
class S3HealthRepoTest : public S3MetricRepoTest {
 protected:
  std::shared_ptr<health::S3Repo> MakeHealth() {
    auto streamer = factory_->GetOrCreateStreamer(kS3Streamer);
    EXPECT_TRUE(streamer);
    auto base = std::make_shared<BaseRepo>("S3_Health_Payload", Shared(log_), *streamer,
                                           SystemClock());
    return std::make_shared<health::S3Repo>(base, client_, nullptr, Shared(log_), clock_);
  }
  // Object key -> its gunzipped text.
  std::map<std::string, std::string> Objects() {
    // A body that cannot be unzipped becomes a marker text, so the comparison in the test fails
    // visibly instead of reading a missing value.
    std::map<std::string, std::string> out;
    for (const auto& [key, bytes] : backend_.Objects()) {
      auto r = codec::GzipReader::Open(bytes);
      auto plain = r ? r->ReadAll(1 << 20) : Result<std::string>(Errorf("not gzip"));
      out[key] = plain ? *plain : "<bad gzip>";
    }
    return out;
  }
  std::vector<std::string> Queries(std::string_view resource) {
    std::vector<std::string> out;
    for (const auto& r : backend_.Requests(resource)) out.push_back(r.query);
    // Sorted so that the checks do not depend on the order in which the partitions go up. It also
    // puts health_data before health_index, and nok before ok.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(S3HealthRepoTest, HealthRowsOfEachStatusGoUpAsADataAndAnIndexObject) {
  auto repo = MakeHealth();
  // Four rows make two partitions: a and d are ok, while b and c go up as nok. Each partition
  // gives one data and one index object, hence four links.
  auto out = repo->WriteEntries(Background(), "health",
                                {Entry("a", "ok"), Entry("b", "nok"), Entry("c", ""),
                                 Entry("d", "ok")});
  ASSERT_FALSE(out.Err) << out.Err->message();
  // Health uploads leave the line count at zero even when they succeed.
  EXPECT_EQ(out.Stats.NumLines, 0);
  auto queries = Queries("agents/health_upload_link");
  ASSERT_EQ(queries.size(), 4u);
  const std::string ts = "timestamp=1709640010000";
  EXPECT_THAT(queries[0], StartsWith("type=health_data&status=nok&" + ts + "&size="));
  EXPECT_THAT(queries[1], StartsWith("type=health_data&status=ok&" + ts + "&size="));
  EXPECT_THAT(queries[2], StartsWith("type=health_index&status=nok&" + ts + "&size="));
  EXPECT_THAT(queries[3], StartsWith("type=health_index&status=ok&" + ts + "&size="));
  // Sizes are the compressed objects'.
  for (const auto& r : backend_.Requests("agents/health_upload_link")) {
    EXPECT_THAT(r.query, HasSubstr("&size="));
  }
  auto objects = Objects();
  ASSERT_EQ(objects.size(), 4u);
  std::vector<std::string> data, index;
  for (const auto& [key, text] : objects) {
    // The objects' keys do not tell data from index, so the first field of the text does.
    if (text.starts_with("{\"path\"")) {
      index.push_back(text);
    } else {
      data.push_back(text);
    }
  }
  ASSERT_EQ(data.size(), 2u);
  ASSERT_EQ(index.size(), 2u);
  // The rows are alike up to the name, so the object that starts with a sorts before the one that
  // starts with b.
  std::sort(data.begin(), data.end());
  EXPECT_EQ(data[0],
            "{\"org_id\":\"org-1\",\"tag\":\"tag1\",\"host\":\"host-a\",\"name\":\"a\","
            "\"status\":\"ok\",\"running\":true,\"error_count\":2,\"timestamp\":1709640000000}\n"
            "{\"org_id\":\"org-1\",\"tag\":\"tag1\",\"host\":\"host-a\",\"name\":\"d\","
            "\"status\":\"ok\",\"running\":true,\"error_count\":2,\"timestamp\":1709640000000}\n");
  EXPECT_THAT(data[1], HasSubstr("\"name\":\"b\",\"status\":\"nok\""));
  // Entry c has no status, so its JSON leaves the field out, and the row is grouped with the nok
  // ones.
  EXPECT_THAT(data[1], HasSubstr("\"name\":\"c\",\"running\":true"));
  // Each index names a data object by the path its link answer gave.
  for (const auto& line : index) {
    EXPECT_THAT(line, ::testing::MatchesRegex("\\{\"path\":\"health_upload_link/[0-9]+\"\\}\n"));
  }
}

TEST_F(S3HealthRepoTest, DiagnosticsUploadOnlyTheOkRowsWithATimedIndex) {
  auto repo = MakeHealth();
  auto out = repo->WriteEntries(Background(), "diagnostic", {Entry("a", "ok"), Entry("b", "nok")});
  ASSERT_FALSE(out.Err) << out.Err->message();
  EXPECT_TRUE(Queries("agents/health_upload_link").empty());
  auto queries = Queries("agents/diagnostic_upload_link");
  // Two links instead of four: the nok row is dropped, and the queries carry no status because
  // there is just one partition.
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_THAT(queries[0], StartsWith("type=health_data&timestamp=1709640010000&size="));
  EXPECT_THAT(queries[1], StartsWith("type=health_index&timestamp=1709640010000&size="));
  auto objects = Objects();
  ASSERT_EQ(objects.size(), 2u);
  // Link 1 is the data object and link 2 its index. The data has to go first, since the index
  // holds the path that the data's link answer gave.
  EXPECT_THAT(objects["diagnostic_upload_link/1"], HasSubstr("\"name\":\"a\""));
  EXPECT_THAT(objects["diagnostic_upload_link/1"], ::testing::Not(HasSubstr("\"name\":\"b\"")));
  // The measured_at value is the fixture's clock, 12:00:10, not the 12:00:00 of the entry.
  EXPECT_EQ(objects["diagnostic_upload_link/2"],
            "{\"path\":\"diagnostic_upload_link/1\",\"measured_at\":\"2024-03-05T12:00:10Z\"}\n");
}

TEST_F(S3HealthRepoTest, NothingToUploadAndAnUnknownDataSet) {
  auto repo = MakeHealth();
  EXPECT_FALSE(repo->WriteEntries(Background(), "health", {}).Err);
  // A diagnostic write with only nok rows has nothing left to send, which counts as success just
  // like an empty list.
  EXPECT_FALSE(repo->WriteEntries(Background(), "diagnostic", {Entry("b", "nok")}).Err);
  EXPECT_TRUE(backend_.Objects().empty());
  // An unknown type fails the ok partition; the nok one goes up as health.
  auto out = repo->WriteEntries(Background(), "other", {Entry("a", "ok"), Entry("b", "nok")});
  ASSERT_TRUE(out.Err);
  EXPECT_THAT(out.Err->message(), HasSubstr("received health entries with incorrect data type:other"));
  // Two links and two objects are the data and index of the nok partition alone. The error of the
  // ok partition does not hold it back.
  EXPECT_EQ(Queries("agents/health_upload_link").size(), 2u);
  EXPECT_EQ(backend_.Objects().size(), 2u);
}

TEST_F(S3HealthRepoTest, AnEntryJsonCannotHoldIsLeftOut) {
  auto repo = MakeHealth();
  auto bad = Entry("bad", "ok");
  // JSON has no form for NaN, so encoding this entry fails. Only that row is dropped and logged;
  // the write itself still succeeds with the remaining one.
  bad.ErrorCount = std::numeric_limits<double>::quiet_NaN();
  auto out = repo->WriteEntries(Background(), "health", {bad, Entry("good", "ok")});
  ASSERT_FALSE(out.Err) << out.Err->message();
  auto objects = Objects();
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_THAT(objects["health_upload_link/1"], HasSubstr("\"name\":\"good\""));
  EXPECT_THAT(objects["health_upload_link/1"], ::testing::Not(HasSubstr("bad")));
  EXPECT_TRUE(log_.Has("Failed to json encode health entry bad, err: "));
}

TEST_F(S3HealthRepoTest, AFailedPartitionDoesNotStopTheOther) {
  auto repo = MakeHealth();
  // The first link request fails; whichever partition asked first fails alone.
  backend_.Script("agents/health_upload_link", {400});
  auto out = repo->WriteEntries(Background(), "health", {Entry("a", "ok"), Entry("b", "nok")});
  ASSERT_TRUE(out.Err);
  EXPECT_EQ(backend_.Objects().size(), 2u);
  EXPECT_TRUE(repo->Stop());
  EXPECT_EQ(repo->UniqueCode(), "S3_Health_Payload");
  EXPECT_EQ(repo->RepoType(), "s3");
}

// ---- anomaly captures ------------------------------------------------------------------------

TEST(FqacSafeSource, EveryOtherCharacterBecomesOneDash) {
  // Letters, '=', '_' and '-' stay as they are, while '/', '.' and the space turn into dashes.
  // Replacement works on characters, not bytes: the two UTF-8 bytes in the third case give one
  // dash.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/var/log/app.log", "-var-log-app-log"},
      {"a b=c_d-e", "a-b=c_d-e"},
      {"pod\xc3\xa9x", "pod-x"},  // one character, one dash
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fqac::SafeSource(c.in), c.want) << c.in;
}

// Adds a capture repository whose path cache runs on the fake clock. These tests never move that
// clock, so no cached path expires during them.
class S3FqacRepoTest : public S3MetricRepoTest {
 protected:
  std::shared_ptr<fqac::S3Repo> MakeFqac() {
    auto streamer = factory_->GetOrCreateStreamer(kS3Streamer);
    EXPECT_TRUE(streamer);
    auto base = std::make_shared<BaseRepo>("S3_Fqac_Payload", Shared(log_), *streamer,
                                           SystemClock());
    auto paths = cache::ExpiringCache<std::string, std::string>::NewCache(
        fqac::kPathLifetime, fqac::kPathSweep, nullptr, clock_);
    EXPECT_TRUE(paths);
    return std::make_shared<fqac::S3Repo>(base, client_, nullptr, Shared(log_), std::move(*paths));
  }
  static stores::elastic::Log Capture(std::string id, std::string source, std::string msg) {
    stores::elastic::Log l;
    l.Timestamp = 1709640000000;
    l.OrgID = "org-1";
    l.FqacID = std::move(id);
    l.SourceName = std::move(source);
    l.Message = std::move(msg);
    return l;
  }
};

TEST_F(S3FqacRepoTest, CaptureLinesLandUnderTheirAlertsPathOneObjectPerCaptureAndSource) {
  auto repo = MakeFqac();
  model::AlertRecord alert;
  alert.FQAC = "cap-1";
  alert.Timestamp = 1709640000000;
  // This lookup has to come before WriteLogs: it stores the path under the capture's id, and
  // WriteLogs takes its upload prefix from there. With only_path=true the backend is asked for the
  // path alone, and nothing is uploaded.
  auto path = repo->GetAlertFQACPath(Background(), alert);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, "fqac_upload_link/1");
  auto asked = backend_.Requests("agents/fqac_upload_link");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].query, "fqac=cap-1&timestamp=1709640000000&only_path=true");

  // cap-2 was never resolved: its group fails alone.
  auto out = repo->WriteLogs(Background(), {Capture("cap-1", "/var/log/a.log", "one"),
                                            Capture("cap-2", "/var/log/a.log", "lost"),
                                            Capture("cap-1", "/var/log/a.log", "two"),
                                            Capture("cap-1", "b", "three")});
  ASSERT_TRUE(out.Err);
  EXPECT_THAT(out.Err->message(), HasSubstr("cap-2"));
  EXPECT_EQ(out.Stats.NumLines, 3);
  asked = backend_.Requests("agents/fqac_upload_link");
  // One path lookup and two uploads. The group of cap-2 sends no request, and its line is missing
  // from the count of 3.
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_THAT(asked[1].query,
              StartsWith("fqac_path_prefix=fqac_upload_link/1&source=-var-log-a-log&size="));
  EXPECT_THAT(asked[2].query, StartsWith("fqac_path_prefix=fqac_upload_link/1&source=b&size="));
  auto objects = backend_.Objects();
  ASSERT_EQ(objects.size(), 2u);
  int64_t sizes = 0;
  std::vector<std::string> texts;
  for (const auto& [key, bytes] : objects) {
    sizes += static_cast<int64_t>(bytes.size());
    auto r = codec::GzipReader::Open(bytes);
    ASSERT_TRUE(r);
    texts.push_back(*r->ReadAll(1 << 20));
  }
  // NumBytes adds up the gzipped sizes, not the size of the text.
  EXPECT_EQ(out.Stats.NumBytes, sizes);
  std::sort(texts.begin(), texts.end());
  // Each object is one JSON array of lines, unlike the health objects, which hold one JSON
  // document per line.
  EXPECT_THAT(texts[0], StartsWith("[{"));
  EXPECT_THAT(texts[0], HasSubstr("\"msg\":\"one\""));
  EXPECT_THAT(texts[0], HasSubstr("\"msg\":\"two\""));
  EXPECT_THAT(texts[0], ::testing::Not(HasSubstr("lost")));
  EXPECT_THAT(texts[1], HasSubstr("\"msg\":\"three\""));
  EXPECT_TRUE(repo->Stop());
  EXPECT_EQ(repo->UniqueCode(), "S3_Fqac_Payload");
}

TEST_F(S3FqacRepoTest, AFailedPathLookupCachesNothing) {
  auto repo = MakeFqac();
  // Only the first request is scripted to fail. A second lookup would succeed, so the error from
  // WriteLogs below also shows that it does not look up a missing path by itself.
  backend_.Script("agents/fqac_upload_link", {400});
  model::AlertRecord alert;
  alert.FQAC = "cap-1";
  auto path = repo->GetAlertFQACPath(Background(), alert);
  ASSERT_FALSE(path);
  EXPECT_THAT(path.error().message(), HasSubstr("failed to get FQAC prefix path for host, err: "));
  auto out = repo->WriteLogs(Background(), {Capture("cap-1", "a", "x")});
  ASSERT_TRUE(out.Err);
  EXPECT_TRUE(backend_.Objects().empty());
  EXPECT_TRUE(repo->Stop());
}

}  // namespace
}  // namespace fq::backend::repo::s3test
