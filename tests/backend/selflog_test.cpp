// The self-log uploader against the fake backend, whose links point at its own object store
// (or at s3rver), on a fake clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "backend/support.h"
#include "fakes/aws/s3rver.h"
#include "fq/backend/selflog/uploader.h"
#include "fq/base/contention.h"
#include "fq/base/ids.h"
#include "fq/codec/gzip.h"
#include "support/capture_logger.h"
#include "support/peers.h"

namespace fq::backend {
namespace {

using test::kKey;
using ::testing::HasSubstr;

// A size of 0 sets no explicit byte limit, and an empty host list lets hostA send, as the tests
// that leave the list out show.
std::shared_ptr<model::AgentLogIngestResourcePayload> Enabled(Duration window, int64_t size,
                                                              std::string allow = "") {
  auto c = std::make_shared<model::AgentLogIngestResourcePayload>();
  c->LogIngestEnabled = true;
  c->Window = window;
  c->SizeByte = size;
  c->AllowHostsForLogsAndPprof = std::move(allow);
  return c;
}

// Logs on (an hour's window), and the given profiles.
std::shared_ptr<model::AgentLogIngestResourcePayload> WithProfiles(
    std::map<std::string, bool> types, Duration interval) {
  // Log upload gets a window of an hour, so that in tests that advance a minute or so the profile
  // interval comes due and the log interval does not.
  auto c = Enabled(std::chrono::hours(1), 0);
  c->PProfTypes = std::move(types);
  c->PProfInterval = interval;
  return c;
}

// Fixture that joins one uploader to a fake backend, a fake clock and a capturing logger. Tests
// write through log_, move time with Tick and then read back what reached backend_. The uploader
// works on its own task, so results that follow a tick are polled for with Eventually, while Stop
// drains the queue before it returns and its results can be read at once.
class SelfLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(backend_.Start());
    // The client logs to quiet_, which keeps its lines out of log_, where tests search and count
    // messages and whose lines the uploader collects.
    client_ = test::NewTestClient(backend_, *quiet_);
  }
  void TearDown() override {
    // Many tests have already stopped the uploader by now; a second Stop is allowed and does no
    // further work.
    if (up_) (void)up_->Stop(Background());
  }

  // Builds an uploader from the fixture's current state and keeps it in up_. Set env_, host_, log_
  // and any events_ failure before the call, because they are handed over here. A test that needs
  // a second uploader stops the first one before calling this again.
  std::shared_ptr<selflog::SelfLogUploader> Make(
      std::shared_ptr<model::AgentLogIngestResourcePayload> conf, std::string org = "org1",
      std::shared_ptr<model::ICompactorClient> compactor = nullptr) {
    selflog::UploaderView rt;
    rt.admin = client_;
    rt.events = events_;
    rt.logger = log_;
    rt.loader = std::make_shared<test::FixedLoader>(std::move(conf));
    rt.tag = "tag1";
    rt.org_id = std::move(org);
    rt.host = host_;
    rt.build_version = "v0.1.77";
    rt.vars = &vars_;
    // Settings come from env_ and not from the process environment, so variables set on the
    // machine running the tests cannot change a result. A name missing from the map reads as
    // unset, which differs from an empty value.
    rt.getenv = [this](const char* name) -> std::optional<std::string> {
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    rt.clock = &clock_;
    rt.cpu_profile_window = std::chrono::milliseconds(200);
    up_ = selflog::SelfLogUploader::New(std::move(rt), std::move(compactor));
    return up_;
  }
  // Returns -1 for a metric that is missing or not numeric, so 0 means "reported as zero" and a
  // check for >= 0 means "has been reported".
  double Metric(const std::string& key) {
    auto h = up_->Health();
    const Value* v = h.Metrics.Find(key);
    return v != nullptr && v->AsFloat64() ? *v->AsFloat64() : -1;
  }
  // Waits until the uploader's task took `n` lines.
  void WaitForLines(double n) {
    ASSERT_TRUE(test::Eventually([&] { return Metric("log.count") >= n; })) << Metric("log.count");
  }
  void Tick() {
    // The uploader must be waiting on the fake clock before time moves. Advancing earlier would
    // pass by a timer that is not armed yet, and the tick would be lost. One tick is one check
    // interval, a minute: from 14:00:00 to 14:01:00.
    ASSERT_TRUE(clock_.WaitForArmed(1));
    clock_.Advance(selflog::kCheckInterval);
  }
  // The uploaded files: key -> JSON lines.
  std::map<std::string, std::vector<std::string>> Uploaded() {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& [key, bytes] : backend_.Objects()) {
      auto r = codec::GzipReader::Open(bytes);
      if (!r) {
        // An object that does not open as gzip keeps its key with a marker line, so it still
        // counts in size checks and shows up in failure output.
        out[key] = {"<not gzip>"};
        continue;
      }
      auto plain = r->ReadAll(1 << 20);
      std::vector<std::string> lines;
      std::string text = plain ? *plain : "<bad gzip>";
      size_t start = 0;
      // Cuts the text at each newline and keeps what precedes it. For "a\nb\n" start goes 0, 2, 4
      // and the result is "a", "b".
      for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
      }
      out[key] = lines;
    }
    return out;
  }

  std::shared_ptr<fq::test::CaptureLogger> log_ = std::make_shared<fq::test::CaptureLogger>();
  std::shared_ptr<fq::test::CaptureLogger> quiet_ = std::make_shared<fq::test::CaptureLogger>();
  // The expected key prefix 2024/03/05/14, the line timestamps and the profile file names all
  // derive from this start time; changing it means changing those literals.
  FakeClock clock_{WallTime(std::chrono::seconds(1709647200))};  // 2024-03-05 14:00 UTC
  runtime::Vars vars_;
  std::map<std::string, std::string> env_;
  std::string host_ = "hostA";
  fq::test::FakeBackend backend_{kKey};
  std::shared_ptr<client::Client> client_;
  std::shared_ptr<test::RecordingEvents> events_ = std::make_shared<test::RecordingEvents>();
  // Declared last and so destroyed first, before clock_, vars_ and env_, which the uploader
  // reaches through raw pointers and the getenv lambda.
  std::shared_ptr<selflog::SelfLogUploader> up_;
};

TEST_F(SelfLogTest, InfoLinesArriveAsOneGzipStreamOfJsonLinesUnderTheirKey) {
  auto up = Make(Enabled(std::chrono::minutes(2), 0));
  ASSERT_TRUE(up->LogIngestEnabled());
  log_->Info("first line");
  log_->Warn("second %d", 2);
  WaitForLines(2);
  Tick();
  Tick();  // two minutes: the interval trigger
  ASSERT_TRUE(test::Eventually([&] { return !backend_.Objects().empty(); }));
  auto files = Uploaded();
  // Both lines must share one object: the first tick reaches only half of the two-minute window
  // and must not upload on its own.
  ASSERT_EQ(files.size(), 1u);
  const auto& [key, lines] = *files.begin();
  EXPECT_TRUE(
      std::regex_match(key, std::regex(R"(2024/03/05/14/org1/tag1/hostA/[0-9a-f-]{36}\.log\.gz)")))
      << key;
  // The uploader's own lines are there too; ours in the order they were logged.
  std::vector<std::string> ours;
  for (const auto& l : lines) {
    if (l.find("first line") != std::string::npos || l.find("second 2") != std::string::npos) {
      ours.push_back(l);
    }
  }
  ASSERT_EQ(ours.size(), 2u);
  // The clock has not moved when this line is logged, so the timestamp is the start time in
  // milliseconds: 1709647200 s times 1000.
  EXPECT_EQ(
      ours[0],
      R"({"timestamp":1709647200000,"tag":"tag1","host":"hostA","raw":"first line","level":"info","build_version":"v0.1.77","org_id":"org1"})");
  EXPECT_THAT(ours[1], HasSubstr(R"("raw":"second 2","level":"warn")"));
  auto link_req = backend_.Requests("agents/self_logs_upload_link");
  ASSERT_EQ(link_req.size(), 1u);
  EXPECT_THAT(link_req[0].query, HasSubstr("&duration=30m0s&format=json"));
  // The slashes of the key arrive escaped as %2F. The match ends after the host because the rest
  // of the name is random.
  EXPECT_THAT(link_req[0].query, HasSubstr("key=2024%2F03%2F05%2F14%2Forg1%2Ftag1%2FhostA%2F"));
}

TEST_F(SelfLogTest, HalfTheByteLimitFlushesAtTheNextCheck) {
  // Random text, so that the compressor lets bytes out before the stream ends.
  auto up = Make(Enabled(std::chrono::hours(1), 2000));
  for (int i = 0; i < 400; ++i) log_->Info("line %d %s %s %s", i, UUID(), UUID(), UUID());
  WaitForLines(400);
  Tick();
  ASSERT_TRUE(test::Eventually([&] { return !backend_.Objects().empty(); }));

  // A limit far above what was written: no flush until the interval.
  up->Stop(Background());
  // Drops the link request of the first upload; otherwise the final check for no requests would
  // find it.
  backend_.ClearRequests();
  auto big = Make(Enabled(std::chrono::hours(1), 100'000'000));
  log_->Info("small");
  WaitForLines(1);
  Tick();
  Tick();
  // The uploader's task has taken both ticks once it reports the size it measured.
  ASSERT_TRUE(test::Eventually([&] { return Metric("current_buffer_size") >= 0; }));
  EXPECT_TRUE(backend_.Requests("agents/self_logs_upload_link").empty());
}

TEST_F(SelfLogTest, StopDrainsUploadsAndRestoresTheNoOpHooks) {
  auto up = Make(Enabled(std::chrono::hours(1), 0));
  for (int i = 0; i < 5; ++i) log_->Info("queued %d", i);
  // No tick happens in this test and the window is an hour, so the upload can only come from Stop.
  ASSERT_TRUE(up->Stop(Background()));
  ASSERT_TRUE(up->Stop(Background()));  // once only
  auto files = Uploaded();
  ASSERT_EQ(files.size(), 1u);
  size_t queued = 0;
  for (const auto& l : files.begin()->second)
    queued += l.find("\"raw\":\"queued ") != std::string::npos;
  EXPECT_EQ(queued, 5u);
  size_t before = backend_.Objects().size();
  log_->Info("after stop");
  EXPECT_FALSE(up->LogIngestEnabled());
  EXPECT_EQ(backend_.Objects().size(), before);
  // One message although Stop ran twice: the second call returns success without repeating the
  // shutdown.
  EXPECT_EQ(log_->Count("SelfLogUploader stopped"), 1u);
}

TEST_F(SelfLogTest, WhoMaySendAndWhatSwitchesUploadOff) {
  struct Case {
    std::string name;
    std::shared_ptr<model::AgentLogIngestResourcePayload> conf;
    std::string org;
    std::string host;
    bool enabled;
  };
  // The host list is split at commas only and compared exactly. "hostA, hostB" yields " hostB"
  // with its leading blank, which does not equal "hostB", so that host is off.
  const std::vector<Case> cases = {
      {"no self-configuration", nullptr, "org1", "hostA", false},
      {"empty org", Enabled(std::chrono::minutes(1), 0), "", "hostA", false},
      {"listed", Enabled(std::chrono::minutes(1), 0, "hostA,hostB"), "org1", "hostA", true},
      {"listed after a blank", Enabled(std::chrono::minutes(1), 0, "hostA, hostB"), "org1", "hostB",
       false},
      {"disabled", std::make_shared<model::AgentLogIngestResourcePayload>(), "org1", "hostA",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must precede Make, which copies host_ into the uploader's view.
    host_ = c.host;
    auto up = Make(c.conf, c.org);
    EXPECT_EQ(up->LogIngestEnabled(), c.enabled);
    auto h = up->Health();
    EXPECT_EQ(h.Metrics.Find("last_error")->AsText(), "<nil>");
    // The number of metrics is the same whether upload is on or off. Adding or removing a metric
    // means updating this count.
    EXPECT_EQ(h.Metrics.size(), 11u);
    ASSERT_TRUE(up->Stop(Background()));
  }
}

TEST_F(SelfLogTest, AnUnknownFormatKeepsUploadOffWithOneWarning) {
  env_["FQ_SELF_LOG_FORMAT"] = "xml";
  auto up = Make(Enabled(std::chrono::minutes(1), 0));
  EXPECT_FALSE(up->LogIngestEnabled());
  EXPECT_EQ(log_->Count("given format \"xml\" is wrong, skipping this agent self log upload"), 1u);
  log_->Info("not recorded");
  // Tick needs an armed timer, so this also shows that the uploader's loop still runs with log
  // upload off.
  Tick();
  // Zero and not -1: the metric is reported, but the line was not taken.
  EXPECT_EQ(Metric("log.count"), 0);
}

TEST_F(SelfLogTest, TraceLoggingCapsTheByteLimit) {
  struct Case {
    int64_t size_byte;
    std::optional<std::string> env;
    int64_t want;
  };
  // 5,242,880 is 5 times 1,048,576 and is accepted as given. Five bytes more is not clamped to
  // that value but falls back to 1,048,576, as does 0. In the last case the environment setting
  // supplies the limit.
  const Case cases[] = {
      {5'242'880, std::nullopt, 5'242'880},
      {0, std::nullopt, 1'048'576},
      {5'242'885, std::nullopt, 1'048'576},
      {0, "777", 777},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size_byte);
    // A fresh logger for each case, so that a limit reported for an earlier case cannot satisfy
    // the check.
    log_ = std::make_shared<fq::test::CaptureLogger>(fq::test::CaptureLoggerOptions{.trace = true});
    env_.erase("FQ_SELF_LOG_FLUSH_BYTESIZE");
    if (c.env) env_["FQ_SELF_LOG_FLUSH_BYTESIZE"] = *c.env;
    auto up = Make(Enabled(std::chrono::minutes(1), c.size_byte));
    EXPECT_TRUE(log_->Has(Sprintf("maxByteLimit: %d, pprof ingest enabled", c.want)))
        << testing::PrintToString(log_->Messages());
    ASSERT_TRUE(up->Stop(Background()));
  }
}

TEST_F(SelfLogTest, LinesGoToTheCompactionClientWhileItIsReachable) {
  auto compactor = std::make_shared<test::RecordingCompactor>();
  auto up = Make(Enabled(std::chrono::hours(1), 0), "org1", compactor);
  ASSERT_EQ(compactor->Registered().size(), 1u);
  EXPECT_EQ(compactor->Registered()[0].name, "agent-self-log");
  EXPECT_EQ(compactor->Registered()[0].data_set, "agent_self_log");
  log_->Info("to compaction");
  auto items = compactor->Items();
  ASSERT_NE(items, nullptr);
  auto item = items->ReceiveFor(std::chrono::seconds(30));
  ASSERT_TRUE(item.has_value());
  // {size} and {file_name} stay as literal placeholders in the path, and "compactor" stands where
  // the writer's keys have the host name.
  EXPECT_THAT(item->DestinationPath,
              HasSubstr("size={size}&key=2024/03/05/14/org1/tag1/compactor/{file_name}&duration="
                        "30m0s&compression=zstd&host=compactor"));

  // The service is down: lines go to the writer and are uploaded at the stop.
  model::EventData down;
  // A status event with a false payload marks the service as unreachable. It is passed straight to
  // ProcessEvent, so the switch does not depend on events_ delivering it.
  down.Type = std::string(model::kCompactClientStatusChangedEvent);
  down.Payload = false;
  up->ProcessEvent(down);
  log_->Info("to the writer");
  ASSERT_TRUE(up->Stop(Background()));
  auto files = Uploaded();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_THAT(testing::PrintToString(files.begin()->second), HasSubstr("to the writer"));
}

TEST_F(SelfLogTest, WithoutStatusEventsTheWriterIsUsed) {
  // Must come before Make, since the subscription is attempted while the uploader is being
  // created. Without status events the uploader could not learn of an outage, so it uses the
  // writer even though a compactor was given.
  events_->FailSubscribe();
  auto compactor = std::make_shared<test::RecordingCompactor>();
  auto up = Make(Enabled(std::chrono::hours(1), 0), "org1", compactor);
  EXPECT_TRUE(log_->Has("Agent-self-log couldn't subscribe to compact-client-status-changed"));
  log_->Info("kept");
  ASSERT_TRUE(up->Stop(Background()));
  ASSERT_EQ(Uploaded().size(), 1u);
}

TEST_F(SelfLogTest, UploadsToS3rver) {
  FQ_REQUIRE_PEER(fq::test::FindNodePeer("s3rver"), "npm s3rver");
  fq::test::aws::S3rver s3;
  ASSERT_TRUE(s3.Start({"self-logs"}));
  // Points the backend's upload links at the real S3 server's bucket. This has to be in place
  // before Stop, which asks for the link.
  backend_.SetUploadStore({.url = s3.URL(),
                           .bucket = "self-logs",
                           .access_key = fq::test::aws::kS3rverKey,
                           .secret_key = fq::test::aws::kS3rverKey});
  auto up = Make(Enabled(std::chrono::hours(1), 0));
  log_->Info("to s3");
  ASSERT_TRUE(up->Stop(Background()));
  auto reqs = s3.proxy().Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_TRUE(reqs[0].signature_ok) << reqs[0].signature_error;
  // The bucket is the first path segment here, followed by the same key layout as with the fake
  // store.
  EXPECT_TRUE(std::regex_match(
      reqs[0].path,
      std::regex(R"(/self-logs/2024/03/05/14/org1/tag1/hostA/[0-9a-f-]{36}\.log\.gz)")))
      << reqs[0].path;
  auto plain = codec::GzipReader::Open(reqs[0].body);
  ASSERT_TRUE(plain);
  EXPECT_THAT(plain->ReadAll(1 << 20).value_or(""), HasSubstr("\"raw\":\"to s3\""));
}

TEST_F(SelfLogTest, EnabledProfileTypesAreUploadedOncePerInterval) {
  Make(WithProfiles({{"heap", true}, {"mutex", true}, {"goroutine", false}, {"cpu", true}},
                    std::chrono::minutes(1)));
  ASSERT_TRUE(up_->PprofIngestEnabled());
  EXPECT_EQ(up_->Health().Metrics.Find("pprof_types")->AsText().value_or(""),
            "map[cpu:true goroutine:false heap:true mutex:true]");
  Tick();
  // The three enabled types give three objects; goroutine is listed but false and gives none.
  ASSERT_TRUE(test::Eventually([&] { return backend_.Objects().size() >= 3; }));
  std::vector<std::string> keys;
  for (const auto& [key, bytes] : backend_.Objects()) {
    keys.push_back(key);
    EXPECT_GT(test::DecodeProfile(bytes).sample_type_size(), 0) << key;
  }
  // The file name holds the time of the round, 14:00:00 plus one tick. The expected keys are in
  // sorted order, the order in which the loop above visits them.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "2024/03/05/14/org1/tag1/hostA/cpu-2024-03-05-14-01-00.pb.gz",
                      "2024/03/05/14/org1/tag1/hostA/heap-2024-03-05-14-01-00.pb.gz",
                      "2024/03/05/14/org1/tag1/hostA/mutex-2024-03-05-14-01-00.pb.gz"}));
  auto links = backend_.Requests("agents/pprof_upload_link");
  ASSERT_EQ(links.size(), 3u);
  EXPECT_THAT(links[0].query, HasSubstr("&duration=30m0s"));
  // The size comes first in the query and must not be zero, so the profile has to be complete
  // before its link is requested.
  EXPECT_TRUE(std::regex_search(links[0].query, std::regex("^size=[1-9][0-9]*&key=2024%2F")))
      << links[0].query;
}

TEST_F(SelfLogTest, TheProfileSettingReplacesTheTypesAndWarnsOfOthers) {
  env_["FQ_PPROF_TYPES"] = "heap,trace";
  env_["FQ_PPROF_FLUSH_INTERVAL"] = "5m";
  Make(WithProfiles({{"mutex", true}}, std::chrono::minutes(1)));
  EXPECT_TRUE(log_->Has("Pprof type \"trace\" is not allowed"));
  // The setting replaces the configured map and is not merged with it: mutex is gone, trace is
  // dropped with the warning, and heap remains. The interval likewise changes from one minute to
  // five.
  EXPECT_EQ(up_->Health().Metrics.Find("pprof_types")->AsText().value_or(""), "map[heap:true]");
  EXPECT_EQ(up_->Health().Metrics.Find("pprof_upload_interval")->AsText().value_or(""), "5m0s");
}

// This platform takes CPU profiles: "cpu" stays on and its profile goes up like the others.
TEST_F(SelfLogTest, CpuAloneStaysOnAndItsProfileIsUploaded) {
  // Trace on: the round reports its start and end.
  log_ = std::make_shared<fq::test::CaptureLogger>(fq::test::CaptureLoggerOptions{.trace = true});
  Make(WithProfiles({{"cpu", true}}, std::chrono::minutes(1)));
  ASSERT_TRUE(up_->PprofIngestEnabled());
  EXPECT_EQ(up_->Health().Metrics.Find("pprof_types")->AsText().value_or(""), "map[cpu:true]");
  EXPECT_FALSE(log_->Has("cpu profiling is not supported"));
  Tick();
  // Waits for the end of the round and not just for an object, so both trace messages are present
  // when they are checked.
  ASSERT_TRUE(test::Eventually([&] {
    return log_->Has("SelfLogUploader finished collecting/uploading pprof types: map[cpu:true]");
  }));
  EXPECT_TRUE(log_->Has(
      "SelfLogUploader started collecting/uploading self profile data for types: map[cpu:true]"));
  (void)up_->Stop(Background());
  auto objects = backend_.Objects();
  auto it = objects.find("2024/03/05/14/org1/tag1/hostA/cpu-2024-03-05-14-01-00.pb.gz");
  ASSERT_NE(it, objects.end());
  EXPECT_EQ(fq::test::SampleTypes(test::DecodeProfile(it->second)),
            (std::vector<std::string>{"samples", "cpu"}));
}

// What the block and mutex profiles need is measured only while their upload is on.
TEST_F(SelfLogTest, ContentionIsRecordedWhileItsProfilesAreUploaded) {
  // Recording takes no uploader: its state is shared beyond this fixture. It must be off at the
  // start, which relies on earlier uploaders having been stopped.
  ASSERT_FALSE(Recording(ContentionKind::kBlock));
  Make(WithProfiles({{"block", true}, {"mutex", false}}, std::chrono::minutes(1)));
  EXPECT_TRUE(Recording(ContentionKind::kBlock));
  EXPECT_FALSE(Recording(ContentionKind::kMutex)) << "its flag is off";
  (void)up_->Stop(Background());
  EXPECT_FALSE(Recording(ContentionKind::kBlock));
  // A host the configuration does not list sends none, and records nothing either.
  auto conf = WithProfiles({{"mutex", true}}, std::chrono::minutes(1));
  // host_ is still hostA, so this list excludes it although mutex is on and the interval is set.
  conf->AllowHostsForLogsAndPprof = "hostB";
  Make(conf);
  EXPECT_FALSE(up_->PprofIngestEnabled());
  EXPECT_FALSE(Recording(ContentionKind::kMutex));
}

// Profiles need both at least one type and an interval above zero; each half of the test leaves
// out one of them.
TEST_F(SelfLogTest, NoTypesOrNoIntervalKeepProfilesOff) {
  Make(WithProfiles({}, std::chrono::minutes(1)));
  EXPECT_FALSE(up_->PprofIngestEnabled());
  (void)up_->Stop(Background());
  Make(WithProfiles({{"heap", true}}, Duration{0}));
  EXPECT_FALSE(up_->PprofIngestEnabled());
}

}  // namespace
}  // namespace fq::backend
