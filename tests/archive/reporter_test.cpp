// The archive reporter on a fake clock: flush reasons, synchronous pushes and the delivery
// event, Health, and the final flush at Stop.
#include "fq/archive/reporter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "archive/fixtures.h"
#include "fq/archive/payload.h"
#include "fq/archive/writer.h"
#include "fq/model/alert.h"

namespace fq::archive {
namespace {

using ::testing::HasSubstr;
using testing::ArchiveRun;
using testing::FullRecord;
using testing::RecordingPusher;

class RecordingEvents final : public model::EventManager {
 public:
  bool Emit(const model::EventData& e) override {
    std::lock_guard lock(mu_);
    events_.push_back(e);
    return true;
  }
  Result<void> Subscribe(std::string_view, std::string_view,
                         const std::shared_ptr<model::Subscriber>&) override {
    return Ok();
  }
  void Unsubscribe(std::string_view, std::string_view, const model::Subscriber&) override {}
  std::vector<model::EventData> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<model::EventData> events_;
};

std::shared_ptr<ArchiveWriter> Writer(const WriterView& rt, std::string compression) {
  WriterConfig c;
  c.InitSize = 1024;
  c.Compression = std::move(compression);
  c.clock = rt.clock;
  auto w = NewLogEncodeCompressBinaryWriter(rt.logger, std::move(c),
                                            {WithPathPrefix("{YEAR}/prod")});
  EXPECT_TRUE(w) << w.error().message();
  return std::shared_ptr<ArchiveWriter>(std::move(*w));
}

void Fill(ArchiveWriter& w, int n) {
  for (int i = 0; i < n; ++i) ASSERT_TRUE(w.WritePayload(FullRecord(i), 20));
}

model::EventData Alert() {
  model::EventData e;
  e.Type = std::string(model::kAlertTriggeredEvent);
  return e;
}

model::EventData Finding(std::string type) {
  model::FindingRecord f;
  f.Type = std::move(type);
  model::EventData e;
  e.Type = std::string(model::kFindingTriggeredEvent);
  e.Payload = std::vector<model::FindingRecord>{f};
  return e;
}

struct ReporterFixture {
  ArchiveRun ar;
  WriterView rt = ar.View();
  std::shared_ptr<RecordingPusher> pusher = std::make_shared<RecordingPusher>();
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();

  std::shared_ptr<ArchiveReporter> Make(std::shared_ptr<ArchiveWriter> w, ReporterOptions o) {
    o.EventMgr = events;
    return NewArchiveReporter(rt, "user", pusher, std::move(w), "json", "gzip", std::move(o));
  }
};

TEST(ArchiveReporter, FlushReasons) {
  const struct Case {
    const char* name;
    std::string compression = "uncompressed";
    int records = 1;
    Duration advance = std::chrono::seconds(5);
    int64_t limit = 1 << 20;
    bool on_alert = false, on_finding = false;
    std::vector<model::EventData> events{};
    FlushReason want = FlushReason::kNone;  // kNone: nothing pushed
  } cases[] = {
      {.name = "empty writer past the interval", .records = 0,
       .advance = std::chrono::minutes(31)},
      {.name = "records below every threshold"},
      {.name = "interval", .advance = std::chrono::minutes(30), .want = FlushReason::kInterval},
      {.name = "size", .limit = 100, .want = FlushReason::kSize},
      {.name = "interval before size", .advance = std::chrono::minutes(30), .limit = 100,
       .want = FlushReason::kInterval},
      {.name = "alert", .on_alert = true, .events = {Alert()}, .want = FlushReason::kAlert},
      {.name = "alert without the switch", .events = {Alert()}},
      {.name = "finding", .on_finding = true, .events = {Finding("metric_alert_finding")},
       .want = FlushReason::kFinding},
      {.name = "finding of another type", .on_finding = true, .events = {Finding("log")}},
      {.name = "finding without the switch", .events = {Finding("metric_alert_finding")}},
      {.name = "alert before finding", .on_alert = true, .on_finding = true,
       .events = {Finding("metric_alert_finding"), Alert()}, .want = FlushReason::kAlert},
      {.name = "records held back by the compressor", .compression = "zstd",
       .advance = std::chrono::minutes(30), .want = FlushReason::kInterval},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReporterFixture f;
    auto w = Writer(f.rt, c.compression);
    Fill(*w, c.records);
    if (c.compression == "zstd") {
      ASSERT_EQ(w->Len(), 0) << "the case needs a buffering stream";
    }
    auto r = f.Make(w, {.MaxByteLimit = c.limit, .FlushOnFQAC = c.on_alert,
                        .FlushOnMetricFinding = c.on_finding});
    for (const auto& e : c.events) r->ProcessEvent(e);
    f.ar.run.clock.Advance(c.advance);
    r->Check();
    EXPECT_EQ(r->last_flush_reason(), c.want);
    EXPECT_EQ(f.pusher->Attempts(), c.want == FlushReason::kNone ? 0 : 1);
    if (c.want != FlushReason::kNone) {
      EXPECT_EQ(w->Count(), 0) << "the writer was reset";
      EXPECT_FALSE(f.pusher->Batches().at(0).PushOptions.SyncMode) << "no event, no sync";
    }
  }
}

TEST(ArchiveReporter, AlertOnAnEmptyArchiveIsSpent) {
  ReporterFixture f;
  auto w = Writer(f.rt, "uncompressed");
  auto r = f.Make(w, {.FlushOnFQAC = true});
  r->ProcessEvent(Alert());
  r->Check();  // nothing to flush: the flag is taken and lost
  Fill(*w, 1);
  r->Check();
  EXPECT_EQ(f.pusher->Attempts(), 0);
  EXPECT_EQ(r->last_flush_reason(), FlushReason::kNone);
}

TEST(ArchiveReporter, DeliveryEventFollowsASuccessfulPush) {
  const struct Case {
    const char* name;
    std::string prefix, integration;
    bool fail;
    bool want_sync, want_event;
  } cases[] = {
      {"announcing", "{YEAR}/prod", "s3-out", false, true, true},
      {"announcing, push refused", "{YEAR}/prod", "s3-out", true, true, false},
      {"no integration name", "{YEAR}/prod", "", false, false, false},
      {"no path prefix", "", "s3-out", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReporterFixture f;
    if (c.fail) f.pusher->Fail("push refused");
    auto w = Writer(f.rt, "gzip");
    Fill(*w, 3);
    auto r = f.Make(w, {.PathPrefix = c.prefix, .IntegrationName = c.integration});
    f.ar.run.clock.Advance(std::chrono::minutes(30));
    r->Check();
    ASSERT_EQ(f.pusher->Attempts(), 1);
    if (!c.fail) {
      const auto batch = f.pusher->Batches().at(0);
      EXPECT_EQ(batch.PushOptions.SyncMode, c.want_sync);
      EXPECT_EQ(batch.Groups[0]->Observations[0]->LineCount, 3);
    }
    const auto events = f.events->Events();
    ASSERT_EQ(events.size(), c.want_event ? 1u : 0u);
    if (c.want_event) {
      EXPECT_EQ(events[0].Type, model::kArchiveFileFlushedEvent);
      EXPECT_EQ(events[0].Scope, "s3-out");
      ASSERT_NE(events[0].Payload.As<std::string>(), nullptr);
      EXPECT_EQ(*events[0].Payload.As<std::string>(), "{YEAR}/prod");
    }
  }
}

TEST(ArchiveReporter, FailedPushesShowInHealthAndRetry) {
  ReporterFixture f;
  f.pusher->Fail("push refused");
  auto w = Writer(f.rt, "uncompressed");
  auto r = f.Make(w, {});
  ASSERT_TRUE(r->Start(Background()));
  Fill(*w, 2);
  // The reporter's own task takes the check on the clock's move (its ticker is armed by Start);
  // a second check from here could race it to the same records.
  f.ar.run.clock.Advance(std::chrono::minutes(30));
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The warning is the failure's last record.
  EXPECT_TRUE(f.ar.run.log.WaitFor("failed to flush archives"));
  auto h = r->Health();
  EXPECT_EQ(h.Status, "nok");
  EXPECT_EQ(*h.Metrics["last_error"].AsText(), "push refused");
  EXPECT_EQ(*h.Metrics["error.count"].AsFloat64(), 1);
  EXPECT_EQ(*h.Metrics["error.count.one_minute"].AsFloat64(), 1);
  EXPECT_TRUE(f.ar.run.log.Has("archive-reporter-user-json-gzip failed to flush archives, err: "
                               "push refused"));
  // The interval still holds after a failed push: the next records go at the next check.
  f.pusher->Accept();
  Fill(*w, 1);
  f.ar.run.clock.Advance(std::chrono::seconds(5));
  while (*r->Health().Metrics["success.count"].AsFloat64() < 1 &&
         std::chrono::steady_clock::now() < bound) {
    std::this_thread::yield();
  }
  EXPECT_EQ(f.pusher->Attempts(), 2);
  EXPECT_EQ(*r->Health().Metrics["success.count"].AsFloat64(), 1);
  ASSERT_TRUE(r->Stop(Background()));
}

TEST(ArchiveReporter, HealthOfAFreshReporter) {
  ReporterFixture f;
  auto r = f.Make(Writer(f.rt, "uncompressed"), {});
  EXPECT_EQ(r->Name(), "archive-reporter-user-json-gzip");
  EXPECT_EQ(r->Health().Status, "nok") << "not running";
  ASSERT_TRUE(r->Start(Background()));
  ASSERT_TRUE(r->Start(Background()));
  EXPECT_EQ(f.ar.run.health->Reporters().count(r->Name()), 1u);
  auto h = r->Health();
  EXPECT_EQ(h.Status, "ok");
  EXPECT_EQ(*h.Metrics["running"].AsBool(), true);
  EXPECT_EQ(*h.Metrics["component"].AsText(), "archive_reporter");
  EXPECT_EQ(*h.Metrics["last_error"].AsText(), "<nil>");
  EXPECT_EQ(*h.Metrics["last_flush_reason"].AsInt32(), 0);
  EXPECT_EQ(*h.Metrics["buffer_byte_size"].AsInt64(), 0);
  for (const char* k : {"error.count", "success.count", "error.count.one_minute",
                        "success.count.one_minute", "last_upload_time"}) {
    EXPECT_TRUE(h.Metrics.Contains(k)) << k;
  }
  ASSERT_TRUE(r->Stop(Background()));
  EXPECT_EQ(f.ar.run.health->Reporters().count(r->Name()), 0u);
}

TEST(ArchiveReporter, StopPushesWhatTheWriterHolds) {
  const struct Case {
    const char* name;
    int records;
    bool announce;
    int want_pushes;
  } cases[] = {
      {"records held back by the compressor", 4, false, 1},
      {"announcing", 4, true, 1},
      {"nothing written", 0, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReporterFixture f;
    auto w = Writer(f.rt, "zstd");
    Fill(*w, c.records);
    ReporterOptions o;
    if (c.announce) {
      o.PathPrefix = "p";
      o.IntegrationName = "i";
    }
    auto r = f.Make(w, o);
    ASSERT_TRUE(r->Start(Background()));
    ASSERT_TRUE(r->Stop(Background()));
    ASSERT_TRUE(r->Stop(Background())) << "a second Stop does nothing";
    ASSERT_EQ(f.pusher->Attempts(), c.want_pushes);
    if (c.want_pushes > 0) {
      const auto b = f.pusher->Batches().at(0);
      EXPECT_TRUE(b.PushOptions.SyncMode);
      EXPECT_EQ(b.Groups[0]->Observations[0]->LineCount, c.records);
    }
    EXPECT_EQ(f.events->Events().size(), c.announce && c.want_pushes > 0 ? 1u : 0u);
    ASSERT_TRUE(r->Start(Background()));
    EXPECT_EQ(r->Health().Status, "nok") << "not restarted after Stop";
  }
}

// The batch pushed carries the acknowledgements of the archive's lines; the last push at the
// stop failing gives them up, so that the next run reads them again.
TEST(ArchiveReporter, TheLinesGoWithTheArchiveAndAFailedLastPushGivesThemUp) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "refused" : "accepted");
    ReporterFixture f;
    if (refused) f.pusher->Fail("push refused");
    auto w = Writer(f.rt, "gzip");
    model::Completions acks;
    for (int i = 0; i < 3; ++i) {
      acks.push_back(std::make_shared<model::Completion>([](bool) {}));
      ASSERT_TRUE(w->WritePayload(FullRecord(i), 20, acks.back()));
    }
    auto r = f.Make(w, {});
    ASSERT_TRUE(r->Start(Background()));
    ASSERT_TRUE(r->Stop(Background()));
    ASSERT_EQ(f.pusher->Attempted().size(), 1u);
    EXPECT_EQ(f.pusher->Attempted()[0].PushOptions.Acks, acks);
    for (const auto& a : acks) EXPECT_EQ(a->abandoned(), refused);
  }
}

TEST(ArchiveReporter, TheTaskChecksEveryFiveSeconds) {
  ReporterFixture f;
  auto w = Writer(f.rt, "uncompressed");
  Fill(*w, 2);
  auto r = f.Make(w, {.FlushInterval = std::chrono::seconds(10)});
  ASSERT_TRUE(r->Start(Background()));
  ASSERT_TRUE(f.ar.run.clock.WaitForArmed(1));
  f.ar.run.clock.Advance(std::chrono::seconds(5));
  f.ar.run.clock.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(f.pusher->WaitForAttempts(1));
  EXPECT_EQ(r->last_flush_reason(), FlushReason::kInterval);
  ASSERT_TRUE(r->Stop(Background()));
  EXPECT_EQ(f.pusher->Attempts(), 1) << "nothing left for the final flush";
}

}  // namespace
}  // namespace fq::archive
