// The repository base, the streamer factory, store discovery and the kinds' selectors.
#include "fq/backend/repo/fqac/repo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "backend/support.h"
#include "fakes/elastic/elastic_fake.h"
#include "fq/backend/discover/manager.h"
#include "fq/backend/repo/health/repo.h"
#include "fq/backend/repo/log/repo.h"
#include "fq/backend/repo/metric/repo.h"
#include "fq/backend/repo/repo.h"
#include "fq/base/channel.h"
#include "fq/base/format.h"
#include "fq/codec/record.h"
#include "fq/model/noop.h"
#include "support/capture_logger.h"
#include "support/forwarding_admin_client.h"

namespace fq::backend::repo {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Tests the repository layer from the bottom up: the streamer factory, the holder that swaps
// repositories, the base that counts items in flight, discovery, and the selectors with their
// writes to a fake Elasticsearch. Discovery turns the scripted admin answers and the self
// configuration into payloads per kind; a selector compares them with the previous repository and
// returns that one or a new one. Factories must be started before streamers are asked for, and
// discovery before a kind has payloads. Repositories often run on a fake clock that a ClockDriver
// moves, so flush timers and time-outs pass without real waiting. Loggers are borrowed and must
// outlive the factory.
std::shared_ptr<runtime::Logger> Shared(runtime::Logger& l) {
  return std::shared_ptr<runtime::Logger>(&l, [](runtime::Logger*) {});
}

// The view keeps a plain pointer to the clock and a non-owning one to the logger, so both must
// outlive the factory built from it.
output::StreamerView StreamerView(runtime::Logger& logger, Clock& clock) {
  output::StreamerView rt;
  rt.logger = Shared(logger);
  rt.tag = "t";
  rt.clock = &clock;
  rt.host_name = "h";
  return rt;
}

using backend::test::ClockDriver;

// Counts its Stop calls, so a test can see whether the holder stopped the repository it replaced.
// A plain int will do because its test runs on one thread.
class CodeRepo final : public StoppableRepo {
 public:
  explicit CodeRepo(std::string code) : code_(std::move(code)) {}
  Result<void> Stop() override {
    ++stops;
    return Ok();
  }
  std::string UniqueCode() const override { return code_; }
  std::string RepoType() const { return "code"; }
  int stops = 0;

 private:
  std::string code_;
};

TEST(StreamerFactory, SharesOneStreamerPerNameAndStopsOnce) {
  fq::test::CaptureLogger log;
  // One worker is enough here: the test looks at streamers being created and stopped, not at
  // items.
  auto factory = NewFactory(StreamerView(log, SystemClock()), "fq", {WithParallelization(1)});
  EXPECT_EQ(factory->Name(), "StreamerFactory-fq");
  EXPECT_EQ(factory->TotalBytes(), 0);
  // A factory never started stops nothing.
  EXPECT_TRUE(factory->Stop(Background()));
  factory->Start(Background());
  std::shared_ptr<output::Streamer> a, b;
  // Two threads ask for the same name at once. Both must get one streamer; a second one would be a
  // duplicate the factory does not share.
  std::thread t1([&] { a = *factory->GetOrCreateStreamer(kElasticStreamer); });
  std::thread t2([&] { b = *factory->GetOrCreateStreamer(kElasticStreamer); });
  // a and b are written by the threads, so they may be read only after both joins.
  t1.join();
  t2.join();
  ASSERT_TRUE(a);
  EXPECT_EQ(a, b);
  EXPECT_TRUE(a->running());
  auto s3 = factory->GetOrCreateStreamer(kS3Streamer);
  ASSERT_TRUE(s3);
  // Streamers are kept by name, so another name gives another object.
  EXPECT_NE(*s3, a);
  EXPECT_TRUE(factory->Stop(Background()));
  EXPECT_FALSE(a->running());
  EXPECT_FALSE((*s3)->running());
  // A repeated Stop succeeds without doing the work again. The count of one below covers this call
  // and also the Stop made before Start.
  EXPECT_TRUE(factory->Stop(Background()));
  EXPECT_EQ(log.Count("StreamerFactory-fq stopping"), 1u);
  // A stopped factory refuses a name it has not handed out before, instead of starting a new
  // streamer.
  EXPECT_FALSE(factory->GetOrCreateStreamer(kInfluxStreamer));
}

TEST(UniqueCodeForBackends, JoinsWithOneBarBetweenNeighbours) {
  // The code goes into the index, which gives the payload its own unique code, and the result is
  // returned as the base type that UniqueCodeForBackends takes.
  auto p = [](std::string code) {
    auto es = std::make_shared<model::ElasticResourcePayload>();
    es->Index = std::move(code);
    return std::shared_ptr<model::BackendPayload>(es);
  };
  EXPECT_EQ(UniqueCodeForBackends({}), "");
  auto one = p("a");
  EXPECT_EQ(UniqueCodeForBackends({one}), one->UniqueCode());
  auto s3 = std::make_shared<model::FqacS3Payload>();
  // The bar stands between neighbours, with none at either end; a single payload above yields its
  // code unchanged.
  EXPECT_EQ(UniqueCodeForBackends({one, s3}), one->UniqueCode() + "|S3_Fqac_Payload");
}

TEST(InternalRepo, StopsTheReplacedRepositoryOnlyWhenItsCodeChanged) {
  fq::test::CaptureLogger log;
  InternalRepo<CodeRepo> holder;
  EXPECT_EQ(holder.Get(), nullptr);
  auto first = std::make_shared<CodeRepo>("a");
  holder.Update(log, first);
  EXPECT_EQ(holder.Get(), first);
  // Handing in the repository already held must not stop it, since it stays in use.
  holder.Update(log, first);
  EXPECT_EQ(first->stops, 0);
  auto same_code = std::make_shared<CodeRepo>("a");
  holder.Update(log, same_code);
  // The codes match, so the first repository is replaced without a stop.
  EXPECT_EQ(first->stops, 0);
  auto other = std::make_shared<CodeRepo>("b");
  holder.Update(log, other);
  // The stop lands on same_code, not on first, which shows that the earlier update did swap the
  // held object even though the codes were equal.
  EXPECT_EQ(same_code->stops, 1);
  EXPECT_EQ(holder.Get(), other);
}

// Discovery replaces a kind's repository while the pusher's tasks write through the holder:
// every item pushed is sent once by the shared streamer, whichever repository took it, and each
// replaced repository is stopped once, after the items it took have left.
TEST(InternalRepo, ReplacementsWhileTasksPushLoseNoItem) {
  fq::test::CaptureLogger log;
  FakeClock clock;
  ClockDriver drive(clock);  // the replaced repositories' graceful wait
  auto factory = NewFactory(StreamerView(log, SystemClock()), "fq");
  factory->Start(Background());
  auto streamer = factory->GetOrCreateStreamer(kElasticStreamer);
  ASSERT_TRUE(streamer);
  // Stop first waits for the items this repository took, then counts, so a count of one also says
  // that the wait has returned. The counter is atomic because stops may be read from another
  // thread.
  class Counted final : public StoppableRepo {
   public:
    Counted(std::string code, std::shared_ptr<runtime::Logger> logger,
            std::shared_ptr<output::Streamer> streamer, Clock& clock)
        : base(std::move(code), std::move(logger), std::move(streamer), clock) {}
    Result<void> Stop() override {
      base.WaitForGracefulStop();
      stops.fetch_add(1);
      return Ok();
    }
    std::string UniqueCode() const override { return base.unique_code(); }
    BaseRepo base;
    std::atomic<int> stops{0};
  };
  auto make = [&](int n) {
    // The number makes the codes differ, "code-0", "code-1" and so on, so each update has to stop
    // the repository it replaces.
    return std::make_shared<Counted>(Sprintf("code-%d", n), Shared(log), *streamer, clock);
  };
  InternalRepo<Counted> holder;
  holder.Update(log, make(0));

  // 4 tasks of 400 items make 1600 sends to account for, spread over 40 replacements.
  constexpr int kTasks = 4, kEach = 400, kReplacements = 40;
  std::mutex mu;
  std::condition_variable cv;
  int sent = 0;
  std::atomic<int> refused{0};
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        output::Item item;
        item.Data = output::MakePayload<int>(i);
        // Runs on the streamer's threads, so the count changes under the mutex that the final wait
        // uses.
        item.Send = [&](const Context&, const output::Payload&) {
          std::lock_guard lock(mu);
          ++sent;
          cv.notify_all();
          return output::SendOutcome::Sent();
        };
        // The pointer from Get lives until the statement ends, so a repository replaced in the
        // middle of a push is not destroyed under it. A push may still reach a repository that has
        // just been replaced, and it must be accepted.
        if (!holder.Get()->base.Push(std::move(item))) refused.fetch_add(1);
      }
    });
  }
  std::vector<std::shared_ptr<Counted>> replaced;
  for (int n = 1; n <= kReplacements; ++n) {
    // This thread alone updates the holder, so what Get returns here is the repository the next
    // line replaces.
    replaced.push_back(holder.Get());
    holder.Update(log, make(n));
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(refused.load(), 0);
  {
    std::unique_lock lock(mu);
    // Joining the tasks shows that the items were pushed, not sent; the streamer may still hold
    // some. The limit is real time, since the streamer runs on the system clock.
    EXPECT_TRUE(cv.wait_for(lock, 60s, [&] { return sent == kTasks * kEach; })) << sent;
  }
  for (const auto& r : replaced) EXPECT_EQ(r->stops.load(), 1) << r->UniqueCode();
  // The last repository was not replaced, so nothing has stopped it.
  EXPECT_EQ(holder.Get()->stops.load(), 0);
  // The send functions refer to mu, cv and sent, which are destroyed before the factory. Stopping
  // here ends the workers while those still exist.
  EXPECT_TRUE(factory->Stop(Background()));
}

// A streamer item whose send waits until the test lets it go.
struct Gate {
  // Room for one value lets the test open the gate without a receiver waiting at that moment.
  Channel<bool> open{1};
  output::Item Item() {
    output::Item item;
    item.Data = output::MakePayload<int>(1);
    // The item points back at its gate, so the gate must outlive the send.
    item.Send = [this](const Context& ctx, const output::Payload&) {
      std::optional<bool> v;
      // The end of the context also releases the send, so stopping the factory does not hang on a
      // closed gate.
      Select({RecvCase(open, v), DoneCase(ctx)});
      return output::SendOutcome::Sent();
    };
    return item;
  }
};

TEST(BaseRepo, WaitsForItemsInFlightAtMostTwoSeconds) {
  fq::test::CaptureLogger log;
  FakeClock clock;  // the wait's alone: the streamer keeps the system clock
  auto factory = NewFactory(StreamerView(log, SystemClock()), "fq", {WithParallelization(1)});
  factory->Start(Background());
  auto streamer = factory->GetOrCreateStreamer(kElasticStreamer);
  ASSERT_TRUE(streamer);
  BaseRepo base("code-1", Shared(log), *streamer, clock);
  // Nothing in flight: at once.
  base.WaitForGracefulStop();

  Gate stuck;
  ASSERT_TRUE(base.Push(stuck.Item()));
  // An item counts as in flight from the push until its send is over, not until a worker picks it
  // up.
  EXPECT_EQ(base.InFlight(), 1);
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    base.WaitForGracefulStop();
    returned = true;
  });
  // The waiter must have set its two timers before the clock moves; time advanced earlier would
  // not count towards its limit.
  ASSERT_TRUE(clock.WaitForArmed(2));
  clock.Advance(std::chrono::milliseconds(1500));
  // 1500 ms is short of the two seconds, and the item is still held.
  EXPECT_FALSE(returned.load());
  // 1500 + 500 ms reaches the limit exactly, so the wait ends although the item has not been sent.
  clock.Advance(std::chrono::milliseconds(500));
  waiter.join();
  EXPECT_TRUE(log.Has("Repo with \"code-1\" uniqueCode is stopped before sending 1 items"));

  // An item that completes between ticks ends the wait at the next tick.
  ASSERT_TRUE(stuck.open.TrySend(true));
  // Giving up the wait does not drop the item: once the gate opens, its send completes and the
  // count returns to zero.
  ASSERT_TRUE(backend::test::Eventually([&] { return base.InFlight() == 0; }));
  EXPECT_TRUE(factory->Stop(Background()));
}

TEST(BaseRepo, AnItemThatFailsEveryAttemptStillCompletes) {
  fq::test::CaptureLogger log;
  auto factory = NewFactory(StreamerView(log, SystemClock()), "fq", {WithParallelization(1)});
  factory->Start(Background());
  auto streamer = factory->GetOrCreateStreamer(kElasticStreamer);
  ASSERT_TRUE(streamer);
  BaseRepo base("c", Shared(log), *streamer, SystemClock());
  output::Item item;
  item.Data = output::MakePayload<int>(1);
  item.Send = [](const Context&, const output::Payload&) {
    // Asks for another attempt each time, so the item ends when the streamer runs out of attempts.
    return output::SendOutcome::Retry(Errorf("refused"));
  };
  ASSERT_TRUE(base.Push(std::move(item)));
  // The count must drop after a failure too. Otherwise a later graceful stop would wait its full
  // two seconds for an item that is already gone.
  EXPECT_TRUE(backend::test::Eventually([&] { return base.InFlight() == 0; }));
  EXPECT_TRUE(factory->Stop(Background()));
}

// ---- discovery ------------------------------------------------------------------------------

class ScriptedAdmin final : public fq::test::ForwardingAdminClient {
 public:
  Result<std::optional<model::LogBackend>> GetLogBackend(const Context&) override {
    std::lock_guard lock(mu);
    // A set error wins over the log value. With neither set, the call succeeds with an empty
    // optional, which discovery takes as nothing assigned.
    if (log_err) return std::unexpected(*log_err);
    return log;
  }
  Result<std::optional<model::MetricBackend>> GetMetricBackend(const Context&) override {
    std::lock_guard lock(mu);
    return metric;
  }
  Result<std::optional<model::ArchiveStoreBackend>> GetArchiveBackend(const Context&) override {
    std::lock_guard lock(mu);
    return archive;
  }
  std::mutex mu;
  std::optional<model::LogBackend> log;
  std::optional<Error> log_err;
  std::optional<model::MetricBackend> metric;
  std::optional<model::ArchiveStoreBackend> archive;
};

// Returns the configuration it was built with, which may be null; DiscoveryFixture passes null
// unless a test gives one.
class StaticLoader final : public model::SelfConfigurationLoader {
 public:
  explicit StaticLoader(std::shared_ptr<model::AgentLogIngestResourcePayload> c)
      : conf(std::move(c)) {}
  std::shared_ptr<model::AgentLogIngestResourcePayload> Get() override { return conf; }
  void UpdateFQArchiveCompaction() override {}
  std::shared_ptr<model::AgentLogIngestResourcePayload> conf;
};

// The admin answers carry their settings as JSON text, so the payload is encoded with the codec.
// The index can be chosen, which lets a test show where discovery overrides it.
std::string ElasticJson(std::string address, std::string index = "logs") {
  model::ElasticResourcePayload p;
  p.Addresses = {std::move(address)};
  p.Index = std::move(index);
  return *codec::EncodeJson(p);
}

std::string InfluxJson() {
  model::InfluxResourcePayload p;
  p.Host = "http://127.0.0.1:1";
  p.BucketName = "b";
  p.Token = "tok";
  return *codec::EncodeJson(p);
}

// Wires a manager to the scripted admin but does not start it, so a test can set the answers
// first. The clock stays null unless one is given.
struct DiscoveryFixture {
  explicit DiscoveryFixture(std::shared_ptr<model::AgentLogIngestResourcePayload> conf = nullptr,
                            Clock* clock = nullptr) {
    discover::DiscoveryView rt;
    rt.admin = admin;
    rt.throttle = std::make_shared<model::NoOpThrottleManager>();
    rt.loader = std::make_shared<StaticLoader>(std::move(conf));
    rt.logger = Shared(log);
    rt.tag = "t";
    rt.host = "h";
    rt.clock = clock;
    manager = discover::NewManager(rt, "fq");
  }
  // Runs before the members are destroyed, so the manager can still log. Tests that stop the
  // manager themselves cause a second Stop here.
  ~DiscoveryFixture() { (void)manager->Stop(Background()); }
  // Gives 0 both for a kind without an answer and for an empty list; tests that need to tell them
  // apart call GetBackends.
  size_t Count(std::string_view kind) {
    auto got = manager->GetBackends(kind);
    return got ? got->size() : 0;
  }
  // Declared first and so destroyed last, because the manager holds a non-owning pointer to it.
  fq::test::CaptureLogger log{{.trace = true}};
  std::shared_ptr<ScriptedAdmin> admin = std::make_shared<ScriptedAdmin>();
  std::shared_ptr<discover::Manager> manager;
};

TEST(DiscoveryManager, KindsFollowTheAssignmentsAndTheSelfConfiguration) {
  struct Case {
    std::string name;
    std::optional<model::LogBackend> log;
    std::optional<model::MetricBackend> metric;
    bool fqac_s3 = false;
    bool health_s3 = false;
    bool metric_s3 = false;
    // Numbers of payloads expected for each kind once discovery has run.
    size_t want_log, want_fqac, want_health, want_metric;
  };
  // The log store also serves captures and health, so elastic logs alone give 1, 1, 1. With no log
  // store, the S3 flags supply those two kinds, giving 0, 1, 1. Metrics can have both stores at
  // once: influx plus S3 makes 2.
  const Case cases[] = {
      {"nothing assigned", std::nullopt, std::nullopt, false, false, false, 0, 0, 0, 0},
      {"elastic logs", model::LogBackend{"elasticco", ElasticJson("http://es:9200")}, std::nullopt,
       false, false, false, 1, 1, 1, 0},
      {"unsupported log provider", model::LogBackend{"splunk", "{}"}, std::nullopt, false, false,
       false, 0, 0, 0, 0},
      {"captures and health to S3 without a log store", std::nullopt, std::nullopt, true, true,
       false, 0, 1, 1, 0},
      {"influx and S3 metrics", std::nullopt, model::MetricBackend{"influxdb", InfluxJson()}, false,
       false, true, 0, 0, 0, 2},
      {"unsupported metric provider keeps the S3 entry", std::nullopt,
       model::MetricBackend{"graphite", "{}"}, false, false, true, 0, 0, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conf = std::make_shared<model::AgentLogIngestResourcePayload>();
    conf->FQACReportConf = std::make_shared<model::FQACReportConfiguration>();
    conf->FQACReportConf->UseS3Upload = c.fqac_s3;
    conf->HealthReportConfiguration = std::make_shared<model::HealthReportConfiguration>();
    conf->HealthReportConfiguration->UseS3Upload = c.health_s3;
    conf->MetricReportConf = std::make_shared<model::MetricReportConfigurationPayload>();
    // A single metric with its S3 flag set is enough to produce an S3 entry for metrics.
    conf->MetricReportConf->ResourceMetrics["cpu"].S3 = c.metric_s3;
    DiscoveryFixture f(conf);
    f.admin->log = c.log;
    f.admin->metric = c.metric;
    // Nothing answers before Start.
    EXPECT_EQ(f.manager->GetBackends("log"), std::nullopt);
    // The case's name picks the path, so a case that expects a refusal needs "unsupported" in its
    // name.
    bool unsupported = c.name.find("unsupported") != std::string::npos;
    if (unsupported) {
      // A good first discovery, then an answer this agent cannot use.
      f.admin->log = model::LogBackend{"elasticco", ElasticJson("http://es:9200")};
      f.admin->metric = model::MetricBackend{"influxdb", InfluxJson()};
      // Starting from good answers gives the second discovery something to take away. Without it,
      // a count of zero could simply mean that nothing had been found yet.
      ASSERT_TRUE(f.manager->Start(Background()));
      f.admin->log = c.log;
      f.admin->metric = c.metric;
      auto again = f.manager->Discover(Background());
      ASSERT_FALSE(again);
      EXPECT_THAT(again.error().message(), HasSubstr("is not supported by this version of agent"));
    } else {
      auto started = f.manager->Start(Background());
      ASSERT_TRUE(started) << started.error().message();
    }
    // After a refused provider the earlier payload is gone: elastic logs were found at the start,
    // yet the log count is 0. For metrics the influx entry goes and the S3 entry stays, leaving 1.
    EXPECT_EQ(f.Count("log"), c.want_log);
    EXPECT_EQ(f.Count("fqac"), c.want_fqac);
    EXPECT_EQ(f.Count("health"), c.want_health);
    EXPECT_EQ(f.Count("metric"), c.want_metric);
    if (c.fqac_s3) {
      EXPECT_EQ((*f.manager->GetBackends("fqac"))[0]->UniqueCode(), "S3_Fqac_Payload");
    }
    if (c.want_metric > 0) {
      // The S3 entry comes first in the list, also when an influx entry follows it.
      EXPECT_TRUE(std::dynamic_pointer_cast<discover::MetricReportPayload>(
          (*f.manager->GetBackends("metric"))[0]));
    }
    ASSERT_TRUE(f.manager->Stop(Background()));
    // Stopping clears the lists, so the answer is again nullopt, as before the start.
    EXPECT_EQ(f.manager->GetBackends("metric"), std::nullopt);
  }
}

TEST(DiscoveryManager, ElasticMetricStoreAlwaysUsesTheMetricIndex) {
  DiscoveryFixture f;
  f.admin->metric = model::MetricBackend{"elasticco", ElasticJson("http://es:9200", "other")};
  ASSERT_TRUE(f.manager->Start(Background()));
  auto metric = f.manager->GetBackends("metric");
  ASSERT_TRUE(metric && metric->size() == 1);
  auto es = std::dynamic_pointer_cast<model::ElasticResourcePayload>((*metric)[0]);
  ASSERT_TRUE(es);
  // The assignment named "other"; discovery replaces it for metrics.
  EXPECT_EQ(es->Index, "fq-agent-metric");
  // No self configuration was given, so the settings are reported as an error and not as defaults.
  EXPECT_THAT(f.manager->MetricsIngestionSettings().error().message(),
              HasSubstr("metric report configuration is not set"));
}

TEST(DiscoveryManager, SelfConfigurationEventsApplyAtTheNextDiscovery) {
  DiscoveryFixture f;
  ASSERT_TRUE(f.manager->Start(Background()));
  // There is neither a log store nor a configuration, so health has nowhere to go.
  EXPECT_EQ(f.Count("health"), 0u);
  auto conf = std::make_shared<model::AgentLogIngestResourcePayload>();
  conf->HealthReportConfiguration = std::make_shared<model::HealthReportConfiguration>();
  conf->HealthReportConfiguration->UseS3Upload = true;
  // A payload of another type changes nothing.
  f.manager->ProcessEvent({.Type = std::string(model::kAgentSelfConfigurationChangedEvent),
                           .Scope = "",
                           .Payload = std::string("nope")});
  EXPECT_TRUE(f.log.Has("incompatible payload type"));
  f.manager->ProcessEvent({.Type = std::string(model::kAgentSelfConfigurationChangedEvent),
                           .Scope = "",
                           .Payload = conf});
  // The event stores the new configuration but leaves the payload lists as they were.
  EXPECT_EQ(f.Count("health"), 0u);
  ASSERT_TRUE(f.manager->Discover(Background()));
  // With no log store assigned, the one entry comes from the S3 flag in the event's configuration.
  EXPECT_EQ(f.Count("health"), 1u);
}

TEST(DiscoveryManager, AFailedStartLeavesAStoppableManager) {
  FakeClock clock;
  DiscoveryFixture f(nullptr, &clock);
  // Makes each log lookup fail, so the retries cannot succeed before their time is up.
  f.admin->log_err = Error("backend down");
  // The retries wait on the fake clock. Without the driver the ten seconds would not pass and
  // Start would not return.
  ClockDriver drive(clock);
  auto started = f.manager->Start(Background());
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error().message(),
              HasSubstr("discovery failed after retrying for 10s, err: "));
  EXPECT_TRUE(f.manager->Stop(Background()));
  EXPECT_TRUE(f.log.Has("DiscoveryManager-fq stopped"));
}

// ---- selectors against a fake Elasticsearch -------------------------------------------------

struct SelectorFixture : DiscoveryFixture {
  SelectorFixture() {
    // The server must be running before its URL is written into the assignment below.
    EXPECT_TRUE(es.Start());
    admin->log = model::LogBackend{"elasticco", ElasticJson(es.URL())};
    factory = NewFactory(StreamerView(log, SystemClock()), "fq");
    factory->Start(Background());
    deps.logger = Shared(log);
    // The manager is handed over without being started, so a test can look at a selection made
    // before discovery.
    deps.discovery = manager;
    deps.factory = factory;
    deps.org_id = "org-1";
    // Repositories use the fake clock while the streamers keep the system clock. A write that
    // waits for a flush therefore needs a ClockDriver.
    deps.clock = &clock;
  }
  // Runs before this struct's members and the base are destroyed, so the streamers end while the
  // clock, the server and the log still exist.
  ~SelectorFixture() { (void)factory->Stop(Background()); }
  FakeClock clock;
  fq::test::elastic::ElasticFake es;
  std::shared_ptr<Factory> factory;
  Deps deps;
};

TEST(LogRepo, KeepsTheRepositoryWhileTheAssignmentStaysAndWritesDocuments) {
  SelectorFixture f;
  // Before discovery: the no-op repository, and a second one replaces it without a stop.
  auto none = log::CreateRepoIfNeeded(f.deps, nullptr);
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)->UniqueCode(), "NoOpRepo");
  EXPECT_TRUE(f.log.Has("No log backend found. Returning NoOpRepo"));

  ASSERT_TRUE(f.manager->Start(Background()));
  auto first = log::CreateRepoIfNeeded(f.deps, *none);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ((*first)->RepoType(), "elastic");
  auto second = log::CreateRepoIfNeeded(f.deps, *first);
  ASSERT_TRUE(second);
  // The assignment has not changed, so the very same object comes back and its client stays in
  // use.
  EXPECT_EQ(*second, *first);

  std::vector<stores::elastic::Log> docs(2);
  docs[0].Type = "log";
  docs[0].Message = "a";
  docs[0].LogicalSource = "src";
  docs[1] = docs[0];
  docs[1].Message = "b";
  // The lambda limits the driver to this one call. The clock has to move for the flush timer to
  // fire, and should stand still afterwards.
  auto written = [&] {
    ClockDriver drive(f.clock);
    return (*first)->WriteLogs(Background(), docs);
  }();
  EXPECT_FALSE(written.Err) << written.Err->message();
  EXPECT_EQ(written.Stats.NumLines, 2);
  // Statistics are grouped by source and type. Both documents share "src" and "log", so there is
  // one group with 2 lines.
  ASSERT_EQ(written.Stats.GranularStats.size(), 1u);
  EXPECT_EQ(written.Stats.GranularStats.begin()->second->NumLines, 2);
  EXPECT_EQ(f.es.Documents("logs").size(), 2u);

  // No driver runs here: an empty batch returns at once and does not wait for a flush.
  auto empty = (*first)->WriteLogs(Background(), {});
  EXPECT_FALSE(empty.Err);
  EXPECT_EQ(empty.Stats.NumLines, 0);

  // A changed password is a changed assignment.
  model::ElasticResourcePayload changed;
  changed.Addresses = {f.es.URL()};
  changed.Index = "logs";
  changed.Password = "new";
  f.admin->log = model::LogBackend{"elasticco", *codec::EncodeJson(changed)};
  // A changed answer reaches the selector only through a new discovery.
  ASSERT_TRUE(f.manager->Discover(Background()));
  auto third = log::CreateRepoIfNeeded(f.deps, *first);
  ASSERT_TRUE(third);
  EXPECT_NE(*third, *first);
  // The test stops both repositories itself; the one that was replaced still accepts its Stop
  // here.
  EXPECT_TRUE((*first)->Stop());
  EXPECT_TRUE((*third)->Stop());
}

TEST(HealthAndFqacRepos, FollowTheLogStore) {
  SelectorFixture f;
  ASSERT_TRUE(f.manager->Start(Background()));
  auto health = health::CreateRepoIfNeeded(f.deps, nullptr);
  ASSERT_TRUE(health) << health.error().message();
  EXPECT_EQ((*health)->RepoType(), "elastic");
  model::HealthEntry entry;
  entry.Name = "c1";
  entry.Type = "health";
  // Entries of this type are not an error but are not stored: the single document found later
  // comes from the "health" write.
  auto diag = (*health)->WriteEntries(Background(), "diagnostic", {entry});
  EXPECT_FALSE(diag.Err);
  auto written = [&] {
    ClockDriver drive(f.clock);
    return (*health)->WriteEntries(Background(), "health", {entry});
  }();
  EXPECT_FALSE(written.Err) << written.Err->message();
  EXPECT_EQ(f.es.Documents("fq-agent-health").size(), 1u);

  EXPECT_TRUE(f.log.Has("Successfully wrote 1/1 health entries"));
  EXPECT_TRUE(f.log.Has(
      "Health backend has changed or initialized for the first time. New repo type: elastic"));

  auto fqac = fqac::CreateRepoIfNeeded(f.deps, nullptr);
  ASSERT_TRUE(fqac) << fqac.error().message();
  // Both kinds are built from the same log store assignment, so their codes are equal although the
  // repositories are separate.
  EXPECT_EQ((*fqac)->UniqueCode(), (*health)->UniqueCode());
  EXPECT_TRUE(f.log.Has(
      "Fqac backend has changed or initialized for the first time. New repo type: elastic"));
  EXPECT_TRUE(f.log.Has("Successfully changed FQAC backend to elastic address: "));
  auto same = fqac::CreateRepoIfNeeded(f.deps, *fqac);
  ASSERT_TRUE(same);
  // The message checked next is logged only on this second selection, where the previous
  // repository is handed back.
  EXPECT_EQ(*same, *fqac);
  EXPECT_TRUE(f.log.Has("FQAC backend has not changed. Returning previous repo"));
  EXPECT_TRUE((*health)->Stop());
  EXPECT_TRUE((*fqac)->Stop());
}

TEST(HealthRepo, ElasticWritesReportRefusalsTimeOutsAndTheCallersEnd) {
  SelectorFixture f;
  ASSERT_TRUE(f.manager->Start(Background()));
  auto made = health::CreateRepoIfNeeded(f.deps, nullptr);
  ASSERT_TRUE(made) << made.error().message();
  auto repo = *made;
  std::vector<model::HealthEntry> entries(2);
  entries[0].Name = "c1";
  entries[1].Name = "c2";

  // Every row refused: the call fails with each refusal once the store has answered.
  f.es.RefuseWhere([](const Value&) {
    // A default Refusal carries the type and reason that the error text below repeats.
    return std::optional<fq::test::elastic::Refusal>(fq::test::elastic::Refusal{});
  });
  auto refused = [&] {
    ClockDriver drive(f.clock);  // the flush timer; the answer, not the clock, ends the wait
    return repo->WriteEntries(Background(), "health", entries);
  }();
  ASSERT_TRUE(refused.Err);
  // The message opens with the number of refusals, one for each of the two entries; find returning
  // 0 pins it to the start.
  EXPECT_EQ(refused.Err->message().find("2 errors occurred"), 0u) << refused.Err->message();
  EXPECT_THAT(refused.Err->message(),
              HasSubstr("elastic bulk write error type: mapper_parsing_exception, reason: failed "
                        "to parse"));
  // An empty answer for each row makes the store accept writes again before the next steps.
  f.es.RefuseWhere([](const Value&) { return std::nullopt; });

  // A caller whose context has ended gets its error before anything is queued.
  {
    // Cancelled before the call, and no driver runs, so the write has to return without waiting on
    // the clock.
    auto [ctx, cancel] = WithCancel(Background(f.clock));
    cancel();
    auto ended = repo->WriteEntries(ctx, "health", entries);
    ASSERT_TRUE(ended.Err);
    EXPECT_EQ(ended.Err->message(), "context canceled");
  }

  // Rows the store never answers: the wait gives up after 60 s, or when the caller's context
  // ends first.
  f.es.Hold();
  auto late = [&] {
    ClockDriver drive(f.clock);
    return repo->WriteEntries(Background(f.clock), "health", entries);
  }();
  ASSERT_TRUE(late.Err);
  // 0/2 says that neither row was confirmed, and the error count of 0 that none was refused: the
  // store was silent.
  EXPECT_EQ(late.Err->message(),
            "failed to finish flushing of data to Elastic within 1m0s. success/total=0/2, async "
            "write error count: 0");
  auto gave_up = [&] {
    // 20 s is shorter than the 60 s limit of the write, so the caller's deadline ends the wait and
    // its error is returned, not the flush message.
    auto [ctx, cancel] = WithTimeout(Background(f.clock), 20s);
    ClockDriver drive(f.clock);
    auto out = repo->WriteEntries(ctx, "health", entries);
    cancel();
    return out;
  }();
  ASSERT_TRUE(gave_up.Err);
  EXPECT_EQ(gave_up.Err->message(), "context deadline exceeded");
  EXPECT_TRUE(f.log.Has("context is done so returning from WriteEntries"));
  f.es.Release();

  // A stopped store refuses the rows at once.
  EXPECT_TRUE(repo->Stop());
  // No driver is needed, because the stopped client refuses before there is anything to wait for.
  auto stopped = repo->WriteEntries(Background(f.clock), "health", entries);
  ASSERT_TRUE(stopped.Err);
  EXPECT_EQ(stopped.Err->message(),
            "failed to send health data, err: unable to BulkWriteHealthEntries, client already "
            "stopped");
}

// Time and value keep their defaults; a test that sends the point to a store sets them itself.
model::DataPoint Point(std::string name, std::map<std::string, std::string> attrs) {
  model::DataPoint p;
  p.Name = std::move(name);
  p.Attributes = std::move(attrs);
  return p;
}

// ---- metric filter --------------------------------------------------------------------------

TEST(MetricRepo, CategoryFlagsDecideWhichStoreTakesAPoint) {
  // The flags are set so that a point put in the wrong category tends to give a different pair of
  // answers. For example, heartbeat gives influx only and traffic gives S3 only.
  model::MetricReportConfigurationPayload conf;
  conf.Heartbeat = {.OrgResource = true, .S3 = false};
  conf.EBPFMetrics = {.OrgResource = false, .S3 = true};
  conf.K8sMetrics = {.OrgResource = false, .S3 = false};
  conf.ProcessorMetrics = {.OrgResource = true, .S3 = true};
  conf.IncomingOutgoingMetrics = {.OrgResource = false, .S3 = true};
  conf.ResourceMetrics["cpu"] = {.OrgResource = true, .S3 = false};
  struct Case {
    std::string name;
    std::map<std::string, std::string> attrs;
    bool influx, s3;
  };
  // The name "heartbeat" wins over its traffic source, giving true, false. "memory" has no entry
  // under ResourceMetrics, so both stores refuse it, while "cpu" follows its entry. A name that
  // fits no other group, such as "app.count", follows the processor flags.
  const Case cases[] = {
      {"heartbeat", {{"sourceType", "K8sTraffic"}}, true, false},
      {"traffic", {{"sourceType", "K8sTraffic"}}, false, true},
      {"pods", {{"sourceType", "K8s/pods"}}, false, false},
      {"cpu", {{"metricCategory", "systat"}}, true, false},
      {"memory", {{"metricCategory", "systat"}}, false, false},
      {"incoming_lines.count", {}, false, true},
      {"app.count", {}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::DataPoint p = Point(c.name, c.attrs);
    EXPECT_EQ(metric::DataPointSupportedForBackend(p, &conf, "influx"), c.influx);
    EXPECT_EQ(metric::DataPointSupportedForBackend(p, &conf, "s3"), c.s3);
    // Without a configuration nothing is filtered, not even "pods", which both stores refuse
    // above.
    EXPECT_TRUE(metric::DataPointSupportedForBackend(p, nullptr, "s3"));
  }
}

TEST(MetricRepo, StatisticsPerLogicalSource) {
  std::vector<model::DataPoint> points = {
      Point("a", {{"logicalSource", "x"}}),
      Point("heartbeat", {{"logicalSource", "y"}}),
      Point("b", {{"logicalSource", "x"}}),
  };
  // The null configuration lets the three points through, so the counts depend on grouping alone.
  auto stats = metric::GenerateStats(points, nullptr, "influx");
  EXPECT_EQ(stats.NumLines, 3);
  ASSERT_EQ(stats.GranularStats.size(), 2u);
  // The key is source and type. The type is "heartbeat" for the point of that name and "metric"
  // for the other two, which share source "x" and so form one group of 2.
  auto x = stats.GranularStats.at({"x", "metric"});
  auto y = stats.GranularStats.at({"y", "heartbeat"});
  EXPECT_EQ(x->NumLines, 2);
  // The groups split the total between them, with no bytes lost or counted twice.
  EXPECT_EQ(x->NumBytes + y->NumBytes, stats.NumBytes);
}

// A payload type that no selector knows, used to make a build fail.
class OtherPayload final : public model::BackendPayload {
 public:
  std::string UniqueCode() const override { return "other"; }
};

TEST(MetricRepo, AFailedBuildStopsTheMembersMadeBeforeIt) {
  SelectorFixture f;
  model::MetricReportConfigurationPayload conf;
  conf.ProcessorMetrics.S3 = true;
  // The order matters: the S3 member has to be built before the unknown payload fails, or there
  // would be nothing to stop.
  std::vector<std::shared_ptr<model::BackendPayload>> backends{
      std::make_shared<discover::MetricReportPayload>(conf), std::make_shared<OtherPayload>()};
  auto made = metric::CreateRepo(f.deps, backends);
  ASSERT_FALSE(made);
  EXPECT_THAT(made.error().message(), HasSubstr("is not supported by this version of agent"));
  // Shows that the first member really was made, so the stop message below is about a live
  // repository.
  EXPECT_TRUE(f.log.Has("Successfully created S3 repo for metrics"));
  // The S3 member's buffer task ended with it: a selection retried every minute leaks nothing.
  EXPECT_TRUE(f.log.Has("S3 metric repo is stopped"));
}

TEST(MetricRepo, ElasticMembersWriteMetricDocumentsAndRefusePushesOnceStopped) {
  SelectorFixture f;
  f.admin->metric = model::MetricBackend{"elasticco", ElasticJson(f.es.URL())};
  ASSERT_TRUE(f.manager->Start(Background()));
  auto none = metric::CreateRepoIfNeeded(f.deps, nullptr);
  ASSERT_TRUE(none) << none.error().message();
  // Even a single store is wrapped in the multi repository; there is no S3 entry because the
  // fixture has no self configuration.
  EXPECT_EQ((*none)->RepoType(), "multi");
  auto multi = std::dynamic_pointer_cast<metric::MultiRepo>(*none);
  ASSERT_TRUE(multi);
  ASSERT_EQ(multi->repos().size(), 1u);
  EXPECT_TRUE(
      f.log.Has("Metric backend has changed or initialized for the first time. New "
                "repo type: multi, unique code: " +
                (*none)->UniqueCode()));
  auto same = metric::CreateRepoIfNeeded(f.deps, *none);
  EXPECT_EQ(*same, *none);

  // Raised on a streamer's thread and read by the test's thread, hence atomic.
  std::atomic<int> written{0};
  auto item = std::make_shared<metric::RepoItem>();
  model::DataPoint point = Point("app.count", {});
  point.Nanosec = 1'700'000'000'000'000'000;
  point.Val = 2;
  item->Points = {point};
  // The item brings its own write function and is given the repository to write to. The call is
  // counted before the error is looked at, so a failed write is seen by the wait below as well.
  item->Write =
      [&](const Context& ctx, const std::vector<model::DataPoint>& points,
          const std::shared_ptr<metric::Repo>& repo) -> Result<std::optional<model::StreamStats>> {
    auto out = repo->WriteMetrics(ctx, points);
    ++written;
    if (out.Err) return std::unexpected(*out.Err);
    return std::optional<model::StreamStats>(out.Stats);
  };
  ASSERT_TRUE((*none)->Push(item));
  {
    // The write waits for a flush on the fake clock, so the driver must run until the count shows
    // that it has returned.
    ClockDriver drive(f.clock);
    ASSERT_TRUE(backend::test::Eventually([&] { return written.load() == 1; }));
  }
  // The assignment's index was "logs"; the document lands in the metric index that discovery put
  // in its place.
  EXPECT_EQ(f.es.Documents("fq-agent-metric").size(), 1u);
  EXPECT_TRUE((*none)->Stop());
  EXPECT_TRUE((*none)->Stopped());
  // The same item that was accepted earlier is now refused with an error rather than dropped in
  // silence.
  auto refused = (*none)->Push(item);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(),
              HasSubstr("unable to push to Elasticsearch, repo already stopped"));
  // A second Stop succeeds as well.
  EXPECT_TRUE((*none)->Stop());
}

}  // namespace
}  // namespace fq::backend::repo
