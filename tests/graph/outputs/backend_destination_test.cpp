// The backend push strategy: which repositories its data sets make it keep, the metric and
// heartbeat checks, and the records it makes of each kind of item. The backend assigns no
// store here, so every kind holds its no-op repository.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fq/graph/outputs/backend/destination.h"
#include "fq/model/noop.h"
#include "fq/runtime/host.h"
#include "graph/outputs/support.h"
#include "support/capture_logger.h"
#include "support/forwarding_admin_client.h"

namespace fq::graph::outputs::backend {
namespace {

using ::testing::ElementsAre;

// Builds a strategy from a set of data sets and stops it again on destruction. A null `admin` or
// `throttle` is replaced by a default that does nothing special, so a test passes just the
// collaborator it is about.
struct StrategyRun {
  explicit StrategyRun(std::map<std::string, bool> data_sets, std::string org = "org-run",
                       std::shared_ptr<model::AdminClient> admin = nullptr,
                       std::shared_ptr<model::ThrottleManager> throttle = nullptr) {
    BackendDestinationView view;
    view.dest = run.View();
    view.dest.org_id = std::move(org);
    // The logger is a member of this struct, so the shared pointer gets a deleter that does
    // nothing. The strategy must therefore not outlive `log`.
    view.dest.logger = std::shared_ptr<runtime::Logger>(&log, [](runtime::Logger*) {});
    view.admin = admin ? admin : std::make_shared<fq::test::ForwardingAdminClient>();
    view.throttle = throttle ? throttle : std::make_shared<model::NoOpThrottleManager>();
    view.loader = std::make_shared<model::NoOpSelfConfigurationLoader>();
    auto made = NewBackendDestination(Background(), std::move(view), std::move(data_sets), false);
    EXPECT_TRUE(made) << made.error().message();
    strategy = *made;
  }
  // Runs after the test body, so a test that stops the strategy itself also relies on a repeated
  // stop succeeding.
  ~StrategyRun() { EXPECT_TRUE(strategy->Stop(Background())); }
  // `log` and `run` come before `strategy` because members are destroyed in reverse order, and the
  // strategy uses both.
  fq::test::CaptureLogger log{{.trace = true}};
  testing::Run run;
  std::shared_ptr<BackendDestination> strategy;
};

TEST(BackendDestination, AnEmptyOrganisationGivesAStrategyThatSendsNothing) {
  // The metric set is switched on here, so the missing repository below is due to the empty
  // organisation and not to the data sets.
  StrategyRun r({{"metric", true}}, "");
  EXPECT_FALSE(r.strategy->Running());
  auto metric = r.run.Metric("app.count", 1);
  item::Item* items[] = {metric.get()};
  // A push to the disabled strategy reports success, so an upstream caller sees no error for items
  // that go nowhere.
  EXPECT_TRUE(r.strategy->BatchPush(items, {}));
  EXPECT_EQ(r.strategy->MetricRepo(), nullptr);
  EXPECT_EQ(r.strategy->GetArchiveStoreConf(), std::nullopt);
  EXPECT_TRUE(r.log.Has("Org ID is empty so fernquill push strategy will be disabled"));
  EXPECT_TRUE(r.strategy->Stop(Background()));
}

TEST(BackendDestination, DataSetsDecideWhichRepositoriesAreKept) {
  // The four flags tell whether the repository of that kind is expected to be non-null for the
  // given sets.
  struct Case {
    std::string name;
    std::map<std::string, bool> sets;
    bool log, metric, health, fqac;
  };
  // Plain log lines do not bring a log repository on their own; alerts and pattern samples do.
  // Heartbeats use the metric repository because they leave as metric points. A set that is
  // present but false counts as absent.
  const Case cases[] = {
      {"log alone keeps no log repository", {{"log", true}}, false, false, false, false},
      {"alerts keep one", {{"log", true}, {"alert", true}}, true, false, false, false},
      {"samples keep one", {{"cluster_sample", true}}, true, false, false, false},
      {"heartbeats keep the metric one", {{"heartbeat", true}}, false, true, false, false},
      {"a switched-off set keeps none",
       {{"metric", false}, {"health", true}},
       false,
       false,
       true,
       false},
      {"captures", {{"fqac", true}}, false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new strategy for each row, as the repositories are chosen when it is built.
    StrategyRun r(c.sets);
    ASSERT_TRUE(r.strategy->Running());
    EXPECT_EQ(r.strategy->LogRepo() != nullptr, c.log);
    EXPECT_EQ(r.strategy->MetricRepo() != nullptr, c.metric);
    EXPECT_EQ(r.strategy->HealthRepo() != nullptr, c.health);
    EXPECT_EQ(r.strategy->FqacRepo() != nullptr, c.fqac);
    if (c.metric) {
      EXPECT_EQ(r.strategy->MetricRepo()->UniqueCode(), "NoOpRepo");
    }
  }
}

// Assigns a presigned archive store with a window and a size.
class ArchiveAdmin final : public fq::test::ForwardingAdminClient {
 public:
  Result<std::optional<model::ArchiveStoreBackend>> GetArchiveBackend(const Context&) override {
    // Window and size are strings in the store's JSON and reach `GetArchiveStoreConf` unparsed, as
    // "5m" and "2MB".
    return model::ArchiveStoreBackend{
        "s3", R"({"bucket":"b","window":"5m","size_byte":"2MB","force_presigned_upload":true})"};
  }
};

// Throttles S3 alone, so a refused item can be put down to the archive path.
class S3Throttle final : public model::ThrottleManager {
 public:
  bool IsElasticThrottled() override { return false; }
  bool IsInfluxThrottled() override { return false; }
  bool IsS3Throttled() override { return true; }
  std::string Name() const override { return "s3-throttled"; }
  Result<void> Start(const Context&) override { return Ok(); }
  Result<void> Stop(const Context&) override { return Ok(); }
};

TEST(BackendDestination, ArchivesFollowTheAssignedArchiveStore) {
  {
    StrategyRun r({{"archive", true}}, "org-run", std::make_shared<ArchiveAdmin>());
    ASSERT_TRUE(r.strategy->ArchiveRepo());
    EXPECT_EQ(r.strategy->ArchiveRepo()->RepoType(), "s3");
    auto conf = r.strategy->GetArchiveStoreConf();
    ASSERT_TRUE(conf);
    EXPECT_EQ(conf->Window, "5m");
    EXPECT_EQ(conf->SizeByte, "2MB");
    // Stopping also drops the archive store's settings, so a reader that asks afterwards gets
    // nullopt and not stale values. The destructor then stops the strategy a second time.
    ASSERT_TRUE(r.strategy->Stop(Background()));
    EXPECT_EQ(r.strategy->GetArchiveStoreConf(), std::nullopt);
  }
  {
    // A throttled store refuses each archive and counts it.
    StrategyRun r({{"archive", true}}, "org-run", std::make_shared<ArchiveAdmin>(),
                  std::make_shared<S3Throttle>());
    auto a = r.run.factory->CreateArchiveItem(Value(), "bytes", "", 2, "");
    auto b = r.run.factory->CreateArchiveItem(Value(), "bytes", "", 2, "");
    item::Item* items[] = {a.get(), b.get()};
    // The push succeeds although both archives are refused. The refusal shows in the counter,
    // which goes up once per item, to 2.
    EXPECT_TRUE(r.strategy->BatchPush(items, {}));
    EXPECT_EQ(r.strategy->ThrottledArchiveCount(), 2);
  }
  {
    // Without the data set no archive repository is kept.
    StrategyRun r({{"metric", true}}, "org-run", std::make_shared<ArchiveAdmin>());
    // The admin client does assign a store here, so it is the missing "archive" set that keeps the
    // repository null.
    EXPECT_EQ(r.strategy->ArchiveRepo(), nullptr);
    EXPECT_EQ(r.strategy->GetArchiveStoreConf(), std::nullopt);
  }
}

TEST(BackendDestination, ExemptMetricsFollowTheHeartbeatSet) {
  struct Case {
    std::string name;
    bool metric_on, heartbeat_on;
    bool sent;
  };
  // "incoming_lines.count" and "pod_count.value" follow the heartbeat set: the first is sent with
  // heartbeat on and metric off, and held back the other way round. "app.count" does the opposite
  // and follows the metric set.
  const Case cases[] = {
      {"incoming_lines.count", false, true, true}, {"incoming_lines.count", true, false, false},
      {"pod_count.value", false, true, true},      {"app.count", true, false, true},
      {"app.count", false, true, false},           {"heartbeat", false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (c.metric_on ? " metric" : "") + (c.heartbeat_on ? " heartbeat" : ""));
    StrategyRun r({{"metric", c.metric_on}, {"heartbeat", c.heartbeat_on}});
    // The two factories return different types, so both branches are brought to a pointer to the
    // base item before the conditional can choose between them.
    std::unique_ptr<item::Item> it =
        c.name == "heartbeat"
            ? std::unique_ptr<item::Item>(r.run.factory->CreateHeartbeatItem(r.run.Source(), {}))
            : r.run.Metric(c.name, 3);
    EXPECT_EQ(r.strategy->GetDatapoint(*it).has_value(), c.sent);
  }
}

TEST(BackendDestination, MetricPointsRenameAttributesAndKeepTheirOwnSourceFields) {
  StrategyRun r({{"metric", true}});
  // The attributes contain "source" and "statType" on purpose. The point must carry the item's own
  // source and its "sum" type in their place, so users cannot overwrite these fields.
  auto it = r.run.factory->CreateMetricItem(
      r.run.Source(), "app.count", "sum",
      TextMap{{"build_version", "1.2"}, {"source", "user"}, {"statType", "user"}}, 4);
  // Items carry milliseconds and points nanoseconds, so the value is multiplied by 1,000,000:
  // 1.7e12 becomes 1.7e18.
  it->SetTimestamp(1'700'000'000'000);
  auto p = r.strategy->GetDatapoint(*it);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Name, "app.count");
  EXPECT_EQ(p->Val, 4);
  EXPECT_EQ(p->Nanosec, 1'700'000'000'000'000'000);
  EXPECT_EQ(p->Attributes.at("buildVersion"), "1.2");
  EXPECT_EQ(p->Attributes.count("build_version"), 0u);
  EXPECT_EQ(p->Attributes.at("source"), "app.log");
  EXPECT_EQ(p->Attributes.at("sourceType"), "File");
  EXPECT_EQ(p->Attributes.at("statType"), "sum");
}

TEST(BackendDestination, AlertsWithoutATitleAreNamedAfterTheirCapture) {
  StrategyRun r({{"alert", true}});
  // An empty title is treated like a missing one, and the title is then made from the capture id,
  // 7.
  auto it = r.run.factory->CreateAlertItem(
      r.run.Source(), ValueMap{{"title", Value("")}, {"name", Value("errors")}}, 7, "", {});
  // Records are made in two steps: the template takes the fields common to the item kinds, then a
  // populate call for the specific kind fills in the rest of the same record.
  auto log = r.strategy->CreateTemplateLog(*it);
  ASSERT_TRUE(log);
  ASSERT_TRUE(r.strategy->PopulateLogFromAlert(*it, *log));
  EXPECT_EQ(log->Title, "Fern Quill Anomaly Capture (FQAC: 7)");
  EXPECT_EQ(log->FqacID, "7");
  EXPECT_EQ(log->Name, "errors");
  EXPECT_EQ(log->Type, "signal");
  // Without a capture id an alert is not sent.
  auto bare =
      r.run.factory->CreateAlertItem(r.run.Source(), ValueMap{{"name", Value("x")}}, 0, "", {});
  // The capture id 0 passed above means that there is none. Making the template is not what fails;
  // the populate step is where the alert is turned down.
  auto bare_log = r.strategy->CreateTemplateLog(*bare);
  EXPECT_FALSE(r.strategy->PopulateLogFromAlert(*bare, *bare_log));
}

TEST(BackendDestination, PatternItemsGiveAPatternRecordAndOneRecordPerSample) {
  struct Case {
    std::map<std::string, bool> sets;
    std::vector<std::string> types;
  };
  // The item below has one pattern and three samples. Both sets on give 1 + 3 = 4 records with the
  // pattern first, samples alone give 3, and the pattern alone gives 1.
  const Case cases[] = {
      {{{"cluster_pattern", true}, {"cluster_sample", true}},
       {"cluster_pattern", "cluster_sample", "cluster_sample", "cluster_sample"}},
      {{{"cluster_sample", true}}, {"cluster_sample", "cluster_sample", "cluster_sample"}},
      {{{"cluster_pattern", true}}, {"cluster_pattern"}},
  };
  for (const auto& c : cases) {
    StrategyRun r(c.sets);
    auto it = r.run.factory->CreateClusterPatternSamplesItem(
        r.run.Source(), "GET *", {"GET /a", "GET /b", "GET /c"}, 5, {}, 0.25);
    auto tmpl = r.strategy->CreateTemplateLog(*it);
    ASSERT_TRUE(tmpl);
    // The records are added to a vector owned by the caller, since one item can yield several of
    // them.
    std::vector<stores::elastic::Log> out;
    ASSERT_TRUE(r.strategy->CraftLogsFromClusterPatternSamples(*it, *tmpl, out));
    std::vector<std::string> types;
    for (const auto& l : out) types.push_back(l.Type);
    EXPECT_EQ(types, c.types);
    // The first record can be checked against the pattern's text, count and score just where the
    // pattern set is on; otherwise it is a sample.
    if (c.types[0] == "cluster_pattern") {
      EXPECT_EQ(out[0].Message, "GET *");
      EXPECT_EQ(out[0].Value, 5);
      EXPECT_EQ(out[0].Score, 0.25);
    }
  }
}

TEST(BackendDestination, HealthEntriesWithoutPropertiesAndRecordsCarryTheRunsOrganisation) {
  StrategyRun r({{"health", true}, {"alert", true}});
  // The item has neither properties nor an error count, so the entry must fill them with "{}" and
  // 0 and still be produced.
  auto it = r.run.factory->CreateHealthItem(
      r.run.Source(),
      ValueMap{{"name", Value("c1")}, {"status", Value("ok")}, {"running", Value(true)}}, "health",
      {});
  auto e = r.strategy->GetHealthEntry(*it);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Properties, "{}");
  EXPECT_EQ(e->ErrorCount, 0);
  EXPECT_TRUE(e->Running);
  EXPECT_EQ(e->OrgID, "org-run");
  // A line that names another organisation still gets the run's.
  auto line = r.run.Log("hello");
  // The organisation named in the line's data must not win over the run's, or a line could be
  // filed under another organisation.
  line->GetData()->Set("org_id", Value("org-other"));
  auto log = r.strategy->CreateTemplateLog(*line);
  ASSERT_TRUE(log);
  EXPECT_EQ(log->OrgID, "org-run");
  ASSERT_TRUE(r.strategy->PopulateLogFromRawLog(*line, *log));
  EXPECT_EQ(log->Message, "hello");
}

TEST(BackendDestination, ASecondStopDoesNothing) {
  StrategyRun r({{"metric", true}});
  EXPECT_TRUE(r.strategy->Stop(Background()));
  // The second call finds nothing left to stop and still returns success. The destructor of
  // `StrategyRun` adds a third.
  EXPECT_TRUE(r.strategy->Stop(Background()));
  EXPECT_FALSE(r.strategy->Running());
}

}  // namespace
}  // namespace fq::graph::outputs::backend
