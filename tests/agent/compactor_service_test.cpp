// The compactor run with the backend disabled: agents stream to it over loopback gRPC, files go
// to a bucket (a local HTTP receiver standing in for the store), and a reload while data is
// arriving resumes from the checkpoint the previous run left.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "fakes/backend/fake_backend.h"
#include "fakes/elastic/elastic_fake.h"
#include "fakes/peer_process.h"
#include "fq/agent/compactor_run/run.h"
#include "fq/backend/client/client.h"
#include "fq/codec/compress/stream.h"
#include "fq/codec/record.h"
#include "fq/compaction/client/client.h"
#include "fq/compaction/server/checkpoint.h"
#include "fq/model/noop.h"
#include "support/capture_logger.h"
#include "support/eventually.h"
#include "support/http_receiver.h"
#include "support/temp_dir.h"

namespace fq::agent {
namespace {

using ::testing::HasSubstr;

using ::fq::test::Eventually;

// The value starts with digits, so a parse that stopped at the first letter would take it as 90;
// the whole text has to be a number. A refused port makes the call return, so it needs no thread.
TEST(CompactorService, RefusesAPortThatIsNotANumber) {
  test::CaptureLogger log;
  runtime::Vars vars;
  vars.Set("FQ_COMPACTOR_PORT", "90x");
  CompactorServiceParams p;
  p.logger = &log;
  p.vars = &vars;
  auto run = RunCompactorService(Background(), p);
  ASSERT_FALSE(run);
  EXPECT_THAT(run.error().message(), HasSubstr("invalid port number \"90x\""));
}

// Runs the compactor service on a thread of its own, one run at a time. Each StartRun needs one
// StopRun or Ended before the next StartRun or the end of the test, because assigning to or
// destroying a std::thread that is still joinable ends the process. The port, the variables and
// the data directory belong to the fixture, so a second run finds what the first left on disk.
class CompactorRun : public ::testing::Test {
 protected:
  // A null admin client runs the service with the backend disabled. The new thread reads vars and
  // stats_interval_, so a test sets them before this call.
  void StartRun(std::shared_ptr<model::AdminClient> admin = nullptr) {
    auto [ctx, cancel] = WithCancel(Background());
    cancel_ = cancel;
    result_.reset();
    task_ = std::thread([this, ctx = ctx, admin] {
      CompactorServiceParams p;
      p.logger = &log;
      p.vars = &vars;
      p.tag = "prod";
      p.org_id = "org-1";
      p.admin_client = admin;
      p.backend_enabled = admin != nullptr;
      p.stats_interval = stats_interval_;
      p.start_reason = "on-start";
      // Written on the run's thread without a lock: the test's thread reads it only after join().
      result_ = RunCompactorService(ctx, p);
    });
  }
  // Cancelling is the normal end of a run, so it has to come back as success. The first check
  // tells that the run returned a result, the second that the result is no error.
  void StopRun() {
    cancel_();
    task_.join();
    ASSERT_TRUE(result_.has_value());
    ASSERT_TRUE(*result_) << result_->error().message();
  }
  // The run's outcome once it ended on its own (a failed start).
  Result<void> Ended() {
    // Nothing is cancelled here, so the join waits until the run returns by itself; on a run that
    // started well it would block.
    task_.join();
    return result_.value_or(Errorf("no result"));
  }
  // Returns a client that has its destination but is not started: the caller registers its sources
  // and then calls Start.
  std::shared_ptr<compaction::client::CompactClient> Client() {
    compaction::client::CompactClientConfig cfg;
    cfg.orgID = "org";
    cfg.apiKey = "3fa9e1c0-7d2b-4e86-9c1a-0e5f7b9d2c64";
    cfg.tag = "prod";
    cfg.host = "agent-1";
    cfg.serverAddr = "127.0.0.1:" + std::to_string(port_);
    cfg.logger = log.logger;
    cfg.requestIntervalSeconds = 1;
    cfg.ops = compaction::client::DefaultConnectionOps({"", "t0k", true}, log.logger);
    auto c = compaction::client::CompactClient::New(std::move(cfg));
    EXPECT_TRUE(c);
    model::S3DestinationConf conf;
    conf.Bucket = "logs-bucket";
    conf.Region = "us-east-1";
    conf.AWSKeyID = "AKID";
    conf.AWSSecretKey = "SECRET";
    // The last argument points the uploads at the local receiver.
    EXPECT_TRUE((*c)->RegisterDestination("s3", "ArchiveLogPayload", std::chrono::hours(1), 1 << 30,
                                          conf, true, true, bucket_.URL("")));
    return *c;
  }
  void SetUp() override {
    // Chosen once for each test: after a reload the new run listens where the client already
    // points.
    port_ = test::FreePort();
    vars.Set("FQ_COMPACTOR_PORT", std::to_string(port_));
    vars.Set("FQ_COMPACTOR_DATA_DIR", dir.path().string());
    vars.Set("FQ_COMPACTOR_INSECURE", "1");
    vars.Set("FQ_COMPACTOR_TOKEN", "t0k");
  }

  test::CaptureLogger log;
  runtime::Vars vars;
  test::TempDir dir{"compactor-run"};
  test::HttpReceiver bucket_;
  int port_ = 0;
  Duration stats_interval_ = std::chrono::seconds(60);
  CancelFunc cancel_;
  std::thread task_;
  std::optional<Result<void>> result_;
};

TEST_F(CompactorRun, StreamsReachTheBucketAndAReloadResumesFromTheCheckpoint) {
  StartRun();
  ASSERT_TRUE(Eventually([&] { return log.Has("compactor: server started on port"); }));
  auto client = Client();
  auto items = std::make_shared<Channel<model::CompactDataItem>>(1000);
  ASSERT_TRUE(client->RegisterSource("src", "s3", "ArchiveLogPayload", true, items));
  ASSERT_TRUE(client->Start(Background()));
  auto send = [&](int from, int n) {
    for (int i = from; i < from + n; ++i) {
      model::ArchiveLogPayload p;
      p.Raw = "line " + std::to_string(i);
      p.Timestamp = i;
      model::CompactDataItem it;
      it.DestinationPath = "logs/x/";
      it.Size = static_cast<int64_t>(p.Raw.size());
      it.Data = std::make_shared<const model::ArchiveLogPayload>(p);
      ASSERT_TRUE(items->Send(Context(), it));
    }
  };
  send(0, 50);
  const std::string data_dir = (dir.path() / "compactor").string();
  // True once an Avro file with content is on disk. The iterator throws when the directory does
  // not exist; the wait below asks for the confirmed records first and calls this only when they
  // are there.
  auto stored = [&] {
    for (const auto& e : std::filesystem::directory_iterator(data_dir)) {
      if (e.path().extension() == ".avro" && e.file_size() > 0) return true;
    }
    return false;
  };
  // Confirmed, so none of them is sent again after the reload.
  ASSERT_TRUE(Eventually([&] { return client->RecordsConfirmed() == 50 && stored(); }));
  // A reload: the run stops (the open file goes into the checkpoint) and starts again.
  StopRun();
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(data_dir) /
                                      compaction::server::kCheckpointFileName));
  // No upload so far, so the object found after the restart holds data that passed through the
  // checkpoint.
  EXPECT_TRUE(bucket_.Requests().empty());
  StartRun();
  // The checkpointed file goes up as soon as the agent's destination is announced again.
  std::string body;
  ASSERT_TRUE(Eventually([&] {
    for (const auto& r : bucket_.Requests()) {
      if (r.method == "PUT" && r.path.find("/logs-bucket/logs/x/") == 0) body = r.body;
    }
    return !body.empty();
  })) << ::testing::PrintToString(log.Messages());
  auto avro = codec::compress::ZstdDecompress(body, 1 << 24);
  ASSERT_TRUE(avro);
  EXPECT_THAT(*avro, HasSubstr("line 0"));
  EXPECT_THAT(*avro, HasSubstr("line 49"));
  send(50, 10);
  ASSERT_TRUE(Eventually([&] { return client->RecordsSent() == 60; }));
  // The channel closes first, then the client stops while the compactor is still running, and the
  // run ends last.
  items->Close();
  ASSERT_TRUE(client->Stop(Context()));
  StopRun();
  for (const auto& line : log.Messages()) EXPECT_THAT(line, ::testing::Not(HasSubstr("SECRET")));
  EXPECT_EQ(client->RecordsSent(), 60);
}

constexpr const char* kBackendKey = "7c2d9e4a-1b3f-4a6e-8d5c-2f9e0a1b3c4d";

std::shared_ptr<model::AdminClient> BackendClient(const test::FakeBackend& backend,
                                                  runtime::Logger& logger) {
  auto c = backend::client::Client::NewClient(
      std::make_shared<backend::client::StaticRuntime>("prod", kBackendKey), logger, backend.URL(),
      kBackendKey, false);
  EXPECT_TRUE(c) << c.error().message();
  // A null client would make StartRun run with the backend disabled; the failed EXPECT above has
  // marked the test by then.
  return c ? std::shared_ptr<model::AdminClient>(*c) : nullptr;
}

TEST_F(CompactorRun, WithTheBackendTheRunAsksForItsPreferencesAndSelfConfiguration) {
  test::FakeBackend backend{kBackendKey};
  ASSERT_TRUE(backend.Start());
  model::DataPreferences prefs;
  prefs.Toggles = std::map<model::DataSetType, model::DataSetToggles>{
      {"metric", {.Ingest = true, .FrontEnd = true}},
      {"health", {.Ingest = true, .FrontEnd = true}},
      {"log", {.Ingest = true, .FrontEnd = true}}};
  backend.SetDataPreferences(prefs);
  StartRun(BackendClient(backend, log));
  ASSERT_TRUE(Eventually([&] { return log.Has("compactor: server started on port"); }))
      << ::testing::PrintToString(log.Messages());
  EXPECT_FALSE(backend.Requests("settings/data-preferences").empty());
  EXPECT_TRUE(log.Has("Found 'log' type in data preferences."));
  // The statistics have their pusher: no warning that they go nowhere.
  EXPECT_FALSE(log.Has("statistics are computed but pushed nowhere"));
  StopRun();
  EXPECT_TRUE(log.Has("Fernquill-Backend-Pusher stopped"));
}

// The statistics and the heartbeat go through the backend pusher.
TEST_F(CompactorRun, StatisticsReachTheAssignedMetricStore) {
  test::elastic::ElasticFake es;
  ASSERT_TRUE(es.Start());
  test::FakeBackend backend{kBackendKey};
  model::ElasticResourcePayload store;
  store.Addresses = {es.URL()};
  store.Index = "fq-logs";
  model::OrgResource r;
  r.Type = "elasticco";
  r.Payload = *codec::EncodeJson(store);
  backend.SetDiscovery("metricprovider", {r});
  model::DataPreferences prefs;
  prefs.Toggles = std::map<model::DataSetType, model::DataSetToggles>{
      {"metric", {.Ingest = true, .FrontEnd = true}},
      {"heartbeat", {.Ingest = true, .FrontEnd = true}}};
  backend.SetDataPreferences(prefs);
  ASSERT_TRUE(backend.Start());
  stats_interval_ = std::chrono::milliseconds(200);
  StartRun(BackendClient(backend, log));
  // The distinct metric names in the index at this moment; documents that are no map, or whose
  // metric_name is missing or not text, are left out.
  auto names = [&] {
    std::set<std::string> out;
    for (const auto& d : es.Documents("fq-agent-metric")) {
      const ValueMap* m = d.doc.AsMap();
      const Value* v = m != nullptr ? m->Find("metric_name") : nullptr;
      if (v != nullptr && v->AsText()) out.insert(std::string(*v->AsText()));
    }
    return out;
  };
  // The store client flushes every 5 s: the first statistics arrive then.
  EXPECT_TRUE(Eventually([&] {
    auto got = names();
    return got.contains("compactor_upload_queue_size") && got.contains("incoming_lines.count") &&
           got.contains("agent_mem_alloc.value") && got.contains("heartbeat");
  })) << ::testing::PrintToString(names());
  StopRun();
}

// The backend is reachable but answers the preferences with 404, which has to end the start with
// an error. The run ends by itself, hence Ended and no StopRun.
TEST_F(CompactorRun, PreferencesTheBackendCannotAnswerEndTheStart) {
  test::FakeBackend backend{kBackendKey};
  ASSERT_TRUE(backend.Start());
  backend.Script("settings/data-preferences", {404});
  StartRun(BackendClient(backend, log));
  auto ended = Ended();
  ASSERT_FALSE(ended);
  EXPECT_THAT(ended.error().message(), HasSubstr("failed to get data preferences of the org"));
}

}  // namespace
}  // namespace fq::agent
