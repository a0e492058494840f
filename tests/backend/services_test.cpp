// The self-configuration loader, the throttle-status manager and the secret providers against
// the fake backend and the Secrets Manager fake.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "backend/support.h"
#include "fakes/aws/fakes.h"
#include "fq/backend/secret/manager.h"
#include "fq/backend/selfconfig/loader.h"
#include "fq/backend/throttle/manager.h"
#include "fq/stores/aws/credentials.h"
#include "support/capture_logger.h"

namespace fq::backend {
namespace {

using ::testing::HasSubstr;
using test::kKey;

// Builds the payload that the loader tests feed to the backend. The argument lands inside the
// PProfTypes map, so SelfConf(true) and SelfConf(false) differ in one nested value and agree in
// each top-level field.
model::AgentLogIngestResourcePayload SelfConf(bool heap) {
  model::AgentLogIngestResourcePayload p;
  p.Version = "1";
  p.LogIngestEnabled = true;
  p.Window = std::chrono::minutes(1);
  p.PProfTypes = {{"heap", heap}, {"mutex", true}};
  return p;
}

// Drives a loader by hand: the fake clock stands still between calls to Tick, so a poll happens
// when a test asks for one. Loaders are locals of the test bodies and hold a pointer to clock_, so
// they are destroyed before the fixture's members.
class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(backend_.Start());
    client_ = test::NewTestClient(backend_, log_);
  }
  std::unique_ptr<selfconfig::SelfConfigurationLoader> Make(
      std::shared_ptr<model::ICompactorClient> compactor = nullptr) {
    // The five minutes here must match the step in Tick; with a longer interval one advance would
    // no longer reach the next poll. The compactor is passed as a callable that returns it, null
    // by default.
    return std::make_unique<selfconfig::SelfConfigurationLoader>(
        events_, client_, log_, std::chrono::minutes(5), [compactor] { return compactor; },
        &clock_);
  }
  // One more poll: advance one interval and wait until the backend was asked.
  void Tick() {
    // Counted before the clock moves, so the request set off by the advance cannot be taken for an
    // old one.
    size_t before = backend_.Requests("discovery/agent_log_ingest").size();
    // The loader's task has to be waiting on its timer before the clock moves; an advance made too
    // early would pass unnoticed and the timer armed after it would lie a further interval away.
    ASSERT_TRUE(clock_.WaitForArmed(1));
    clock_.Advance(std::chrono::minutes(5));
    // This ends when the request has reached the backend, not when the loader has dealt with the
    // answer. Tests therefore wait with Eventually for the effect they look for.
    ASSERT_TRUE(test::Eventually(
        [&] { return backend_.Requests("discovery/agent_log_ingest").size() > before; }));
  }
  size_t Changes() const {
    size_t n = 0;
    // The comparison adds 0 or 1, so other event types do not count. Events() returns a copy,
    // which lets the loader emit while this loop runs.
    for (const auto& e : events_->Events()) n += e.Type == model::kAgentSelfConfigurationChangedEvent;
    return n;
  }

  fq::test::CaptureLogger log_{{.trace = true}};
  FakeClock clock_;
  fq::test::FakeBackend backend_{kKey};
  std::shared_ptr<client::Client> client_;
  std::shared_ptr<test::RecordingEvents> events_ = std::make_shared<test::RecordingEvents>();
};

TEST_F(LoaderTest, AFailedFirstFetchLeavesNothingUntilALaterTickSucceeds) {
  // The script holds one status, so just the fetch made by Start fails and the tick further down
  // gets the ordinary answer.
  backend_.Script("discovery/agent_log_ingest", {404});
  auto loader = Make();
  loader->Start(true);
  // Read without a wait, since Start(true) makes its first fetch before it returns.
  EXPECT_EQ(loader->Get(), nullptr);
  EXPECT_EQ(Changes(), 0u);
  EXPECT_TRUE(log_.Has("SelfConfigurationLoader failed to get self-configuration, err: "));

  backend_.SetSelfConfiguration(SelfConf(true));
  Tick();
  ASSERT_TRUE(test::Eventually([&] { return loader->Get() != nullptr; }));
  EXPECT_EQ(Changes(), 1u);
  EXPECT_TRUE(loader->Get()->PProfTypes.at("heap"));
  ASSERT_TRUE(loader->Stop(Background()));
  EXPECT_TRUE(log_.Has("SelfConfigurationLoader stopped"));
}

TEST_F(LoaderTest, OneEventPerChangeNestedOnesIncluded) {
  backend_.SetSelfConfiguration(SelfConf(true));
  auto loader = Make();
  loader->Start(true);
  ASSERT_NE(loader->Get(), nullptr);
  EXPECT_EQ(Changes(), 1u);
  Tick();
  EXPECT_EQ(Changes(), 1u);  // the same payload again
  EXPECT_TRUE(
      test::Eventually([&] { return log_.Has("found no change in self-configuration"); }));

  // Only the heap entry of the map goes from true to false. A comparison that stopped at the
  // top-level fields would find the two records equal and leave the count at one.
  backend_.SetSelfConfiguration(SelfConf(false));
  Tick();
  ASSERT_TRUE(test::Eventually([&] { return Changes() == 2; }));
  EXPECT_FALSE(loader->Get()->PProfTypes.at("heap"));
  EXPECT_TRUE(log_.Has("detected self-configuration change. diff (-current +new): -"));
  // The event carries the record the loader keeps.
  const auto* payload = events_->Events().back().Payload.As<
      std::shared_ptr<model::AgentLogIngestResourcePayload>>();
  ASSERT_NE(payload, nullptr);
  EXPECT_FALSE((*payload)->PProfTypes.at("heap"));
}

TEST_F(LoaderTest, ANotJsonPayloadKeepsTheRecordAcceptedBefore) {
  backend_.SetSelfConfiguration(SelfConf(true));
  auto loader = Make();
  loader->Start(true);
  ASSERT_NE(loader->Get(), nullptr);
  model::OrgResource bad;
  // The text breaks off inside an object, so it fails in the parser. SetDiscovery takes the raw
  // resource, which allows a payload that the typed SetSelfConfiguration could not express.
  bad.Payload = "{not json";
  backend_.SetDiscovery("agent_log_ingest", {bad});
  Tick();
  // Waiting for the parse failure first makes sure the checks below look at the record after the
  // bad payload was handled, not before.
  ASSERT_TRUE(test::Eventually(
      [&] { return log_.Has("failed to parse self-configuration config payload"); }));
  ASSERT_NE(loader->Get(), nullptr);
  EXPECT_TRUE(loader->Get()->LogIngestEnabled);
  EXPECT_EQ(Changes(), 1u);
}

TEST_F(LoaderTest, ArchiveCompactionFollowsTheArchivePart) {
  auto compactor = std::make_shared<test::RecordingCompactor>();
  auto conf = SelfConf(true);
  // Compaction is registered for avro with zstd while EnableCompaction is true. The second half of
  // the test alters the compression alone.
  conf.ArchiveConf = std::make_shared<model::ArchiveConfiguration>();
  conf.ArchiveConf->FQArchiveEncoding = "avro";
  conf.ArchiveConf->FQArchiveCompression = "zstd";
  conf.ArchiveConf->EnableCompaction = true;
  backend_.SetSelfConfiguration(conf);
  auto loader = Make(compactor);
  loader->Start(true);
  // The registration happens within Start's own first fetch, so the list can be read at once.
  auto reg = compactor->Registered();
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg[0].name, "fq-archive");
  EXPECT_EQ(reg[0].data_set, "archive");
  EXPECT_EQ(reg[0].data_type, "ArchiveLogPayload");
  // The test sets neither this interval nor the limit below in conf; both are values the loader
  // arrives at by itself.
  EXPECT_EQ(reg[0].interval, std::chrono::seconds(900));
  EXPECT_EQ(reg[0].limit, 32'000'000);

  // EnableCompaction stays true, yet gzip is enough to withdraw the destination, so the flag alone
  // does not decide.
  conf.ArchiveConf->FQArchiveCompression = "gzip";
  backend_.SetSelfConfiguration(conf);
  Tick();
  ASSERT_TRUE(test::Eventually([&] { return compactor->Unregistered().size() == 1; }));
  EXPECT_EQ(compactor->Unregistered()[0], "fq-archive");

  // This loader is never started; the update is called directly and must log and return when the
  // callable yields null.
  auto none = Make(nullptr);
  none->UpdateFQArchiveCompaction();
  EXPECT_TRUE(log_.Has("FQ archive compaction is disabled because compact client is nil"));
}

TEST_F(LoaderTest, NotStartedWhenTheBackendIsOff) {
  auto loader = Make();
  // With false, Start makes no request and arms no timer. Stop still succeeds afterwards, but logs
  // no "stopped" line because nothing was running.
  loader->Start(false);
  EXPECT_EQ(loader->Get(), nullptr);
  EXPECT_TRUE(backend_.Requests().empty());
  EXPECT_EQ(clock_.Armed(), 0u);
  ASSERT_TRUE(loader->Stop(Background()));
  EXPECT_FALSE(log_.Has("SelfConfigurationLoader stopped"));
}

TEST(SelfConfigCheckInterval, ParsesOrFallsBackToFiveMinutes) {
  struct Case {
    const char* text;
    Duration want;
    // True for text that parses as a duration but is zero or negative. "soon" also falls back to
    // five minutes, though without this warning.
    bool warns;
  };
  const Case cases[] = {
      {"", std::chrono::minutes(5), false},
      {"30s", std::chrono::seconds(30), false},
      {"soon", std::chrono::minutes(5), false},
      {"0s", std::chrono::minutes(5), true},
      {"-1m", std::chrono::minutes(5), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    fq::test::CaptureLogger log;
    runtime::Vars vars;
    vars.Set("FQ_SELF_CONFIG_CHECK_INTERVAL", c.text);
    EXPECT_EQ(selfconfig::CheckInterval(vars, log), c.want);
    EXPECT_EQ(log.Has("is not a positive duration"), c.warns);
  }
}

// Drives a throttle manager by hand: Status sets what the backend will answer, and the manager
// learns of it at its Start or at the next Tick.
class ThrottleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(backend_.Start());
    client_ = test::NewTestClient(backend_, log_);
  }
  // All managers of a test share the fixture's clock and logger, so counts of log lines add up
  // over them.
  std::shared_ptr<throttle::Manager> Make() {
    return std::make_shared<throttle::Manager>(
        Background(), throttle::ThrottleView{.admin = client_, .health = nullptr, .logger = &log_, .clock = &clock_},
        "AgentRunner");
  }
  void Status(std::map<std::string, double> rates) {
    // Starts empty on each call, so an id left out of rates is absent from the new status instead
    // of keeping its former rate.
    model::OrgThrottleStatus s;
    for (auto& [k, v] : rates) s.Throttles[k] = {.SampleRate = v, .Reason = "quota"};
    backend_.SetThrottleStatus(s);
  }
  void Tick() {
    size_t before = backend_.Requests("throttle_status").size();
    ASSERT_TRUE(clock_.WaitForArmed(1));
    // Steps by the manager's own constant, so the helper stays right if the poll interval changes.
    clock_.Advance(throttle::kPollInterval);
    ASSERT_TRUE(test::Eventually(
        [&] { return backend_.Requests("throttle_status").size() > before; }));
  }

  fq::test::CaptureLogger log_;
  FakeClock clock_;
  fq::test::FakeBackend backend_{kKey};
  std::shared_ptr<client::Client> client_;
};

TEST_F(ThrottleTest, OnlyARateOfExactlyZeroThrottles) {
  struct Case {
    std::map<std::string, double> rates;
    bool elastic, influx, s3;
  };
  // The rate 0.5 shows that partial sampling is no throttle, and "other" at zero shows that an
  // unrelated id touches none of the three flags.
  const Case cases[] = {
      {{{"aws:s3", 0}}, false, false, true},
      {{{"aws:s3", 0.5}}, false, false, false},
      {{{"elastic", 0}, {"influxdb", 0}}, true, true, false},
      {{{"other", 0}}, false, false, false},
  };
  for (const auto& c : cases) {
    Status(c.rates);
    auto m = Make();
    EXPECT_FALSE(m->IsS3Throttled());  // nothing before Start
    // Start fetches the status before it returns, so the flags below already belong to this case.
    ASSERT_TRUE(m->Start(Background()));
    EXPECT_EQ(m->IsElasticThrottled(), c.elastic);
    EXPECT_EQ(m->IsInfluxThrottled(), c.influx);
    EXPECT_EQ(m->IsS3Throttled(), c.s3);
    // Stopped inside the loop, so this case's polling task is not left on the shared clock when
    // the next manager starts.
    ASSERT_TRUE(m->Stop(Background()));
  }
  EXPECT_EQ(Make()->Name(), "ThrottleManager-AgentRunner");
}

TEST_F(ThrottleTest, AFailedFetchLiftsEveryThrottleAndChangesAreLoggedOnce) {
  Status({{"aws:s3", 0}});
  auto m = Make();
  ASSERT_TRUE(m->Start(Background()));
  ASSERT_TRUE(m->Start(Background()));  // one polling task
  EXPECT_TRUE(m->IsS3Throttled());
  // The first status counts as a change from having none, which gives one line before any poll.
  // The second Start adds no other.
  EXPECT_EQ(log_.Count("Throttle status has changed (-old +new): "), 1u);

  Tick();  // unchanged: no line
  EXPECT_EQ(log_.Count("Throttle status has changed"), 1u);

  // The stored status still holds the zero rate; the flag drops below because a failed fetch is
  // taken as no throttling at all.
  backend_.Script("throttle_status", {404});
  Tick();
  ASSERT_TRUE(test::Eventually([&] { return !m->IsS3Throttled(); }));
  EXPECT_TRUE(log_.Has(
      "Failed to get throttle status so will assume no throttling to avoid data loss, err: "));

  Status({{"aws:s3", 0}, {"elastic", 0}});
  Tick();
  // Elastic was not throttled earlier in this test, so its flag can rise only from this poll's
  // answer.
  ASSERT_TRUE(test::Eventually([&] { return m->IsElasticThrottled(); }));
  for (const auto& line : log_.Messages()) {
    if (line.find("Throttle status has changed") != std::string::npos) {
      // A logged diff has to fit on one line: no newline may be left in it, while its tabs stay.
      EXPECT_EQ(line.find('\n'), std::string::npos);
      EXPECT_NE(line.find('\t'), std::string::npos);
    }
  }
  auto h = m->Health();
  EXPECT_EQ(h.Status, "ok");
  ASSERT_NE(h.Metrics.Find("component"), nullptr);
  EXPECT_EQ(h.Metrics.Find("component")->AsText(), "throttle_manager");
  ASSERT_TRUE(m->Stop(Background()));
  // A repeated Stop succeeds too and does nothing more, as the single "stopped" line below shows.
  ASSERT_TRUE(m->Stop(Background()));
  EXPECT_EQ(log_.Count("ThrottleManager-AgentRunner stopped"), 1u);
  EXPECT_TRUE(log_.Has("Returning from ThrottleManager.run() of ThrottleManager-AgentRunner"));
}

secret::Options LogOnly(runtime::Logger& log) {
  secret::Options o;
  // The options hold the address, so the logger must outlive whatever is built from them.
  o.logger = &log;
  return o;
}

TEST(SecretProviders, ChosenByExactName) {
  fq::test::CaptureLogger log;
  auto noop = secret::NewManager("noop", "us-west-2", LogOnly(log));
  ASSERT_TRUE(noop);
  auto got = (*noop)->Get("HOME");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "");

  auto env = secret::NewManager("env", "us-west-2", LogOnly(log));
  ASSERT_TRUE(env);
  EXPECT_TRUE(log.Has("Env secret manager initialized"));
  ::setenv("FQ_TEST_SECRET_SET", "s3cr3t", 1);
  ::setenv("FQ_TEST_SECRET_EMPTY", "", 1);
  EXPECT_EQ((*env)->Get("FQ_TEST_SECRET_SET").value_or(""), "s3cr3t");
  auto empty = (*env)->Get("FQ_TEST_SECRET_EMPTY");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(),
            "secret FQ_TEST_SECRET_EMPTY not found in environment variables and no default value "
            "is provided");

  // The match is case-sensitive: "KMS" is refused although "kms" is accepted in the tests below.
  auto upper = secret::NewManager("KMS", "us-west-2");
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().message(), "not supported secret provider: KMS");
  // Creator returns a callable that puts its own prefix before the same refusal.
  auto wrapped = secret::Creator()("vault", "us-west-2");
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().message(),
            "failed to create secret manager, err: not supported secret provider: vault");
}

class KmsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This key pair must equal the one in the session's static credentials in Make, since the fake
    // knows callers by this ring.
    keys_->Add("AKIDBACKENDTEST", "backend-secret");
    ASSERT_TRUE(fake_.Start());
  }
  Result<std::shared_ptr<secret::Manager>> Make(std::string provider, std::string mode) {
    secret::Options opts;
    opts.mode = std::move(mode);
    opts.clock = &clock_;
    opts.logger = &log_;
    // Sends the Secrets Manager calls to the fake and supplies fixed credentials, so the machine's
    // own AWS setup plays no part. The lambda captures the fixture, which must outlive its use.
    opts.client_options.push_back([this](stores::aws::SessionConfig& s) {
      s.service_endpoints = {{"secretsmanager", fake_.URL()}};
      s.credentials = stores::aws::NewStaticProvider("AKIDBACKENDTEST", "backend-secret", "");
    });
    return secret::NewManager(provider, "us-west-2", std::move(opts));
  }
  // The manager's Get. A fetch that fails waits on the test's clock before it tries again, and
  // nothing moves that clock while the test waits for the answer: a fetch with no answer
  // within a minute is a failure, and the clock is moved on until its retries give up, so the
  // test shows the error instead of never ending.
  Result<std::string> Get(secret::Manager& m, const std::string& name) {
    // Runs on a thread of its own because this one has to stay free to move the clock. The
    // captured references stay valid: the future is always waited for before this function
    // returns.
    auto got = std::async(std::launch::async, [&] { return m.Get(name); });
    // Measured in real time, unlike the pauses between retries, which run on clock_.
    if (got.wait_for(std::chrono::seconds(60)) == std::future_status::ready) return got.get();
    while (got.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
      // Jumps to the next armed timer. The 10 ms of real waiting between jumps let the fetch run
      // on and arm another.
      clock_.AdvanceToNext();
    }
    Result<std::string> r = got.get();
    // Marks the test as failed without leaving the function, so the late answer still reaches the
    // caller.
    ADD_FAILURE() << "no answer for " << name << " within 60 s; in the end: "
                  << (r ? *r : r.error().message());
    return r;
  }

  fq::test::CaptureLogger log_;
  FakeClock clock_;
  std::shared_ptr<fq::test::aws::KeyRing> keys_ = std::make_shared<fq::test::aws::KeyRing>();
  fq::test::aws::SecretsFake fake_{keys_};
};

TEST_F(KmsTest, ReadsTheModesSecretOnceWhileItIsInUse) {
  // The stored secret is a JSON object, and Get hands back just its "value" field, here t1.
  fake_.PutString("staging/token", R"({"value":"t1"})");
  for (std::string provider : {"", "kms"}) {
    SCOPED_TRACE(provider);
    // Forgets the requests of the previous provider, so the count of one below is this manager's
    // own. The stored secret stays.
    fake_.Clear();
    auto m = Make(provider, "local");  // "local" reads the staging secrets
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_TRUE(log_.Has("KMS secret manager initialized with mode: staging, region: us-west-2"));
    EXPECT_EQ(Get(**m, "token").value_or(""), "t1");
    // Asked every 4 minutes: never read again.
    for (int i = 0; i < 3; ++i) {
      // The reads come 4, 8 and 12 minutes after the fetch, and all are answered from memory.
      clock_.Advance(std::chrono::minutes(4));
      EXPECT_EQ(Get(**m, "token").value_or(""), "t1");
    }
    EXPECT_EQ(fake_.Requests().size(), 1u);
  }
  EXPECT_TRUE(fake_.AllSigned());
}

TEST_F(KmsTest, AMissingSecretFailsAtOnceAndIsFetchedAgainLater) {
  auto m = Make("kms", "");
  ASSERT_TRUE(m);
  auto missing = Get(**m, "absent");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(),
              HasSubstr("failed to get secret prod/absent, non-retryable err: "));
  // One request means that the missing secret was not retried.
  EXPECT_EQ(fake_.Requests().size(), 1u);
  fake_.PutString("prod/absent", R"({"value":"now"})");
  // The failure was not remembered: with the clock unmoved, this second Get asks again and finds
  // the secret added in between.
  EXPECT_EQ(Get(**m, "absent").value_or(""), "now");
}

}  // namespace
}  // namespace fq::backend
