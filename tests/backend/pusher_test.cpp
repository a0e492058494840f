// The workflow generation's backend pusher: its records, which repositories its data sets keep,
// how a batch is split into the kinds' lists, and the documents that reach a fake
// Elasticsearch the backend assigns.
#include "fq/backend/pusher/pusher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/support.h"
#include "fakes/elastic/elastic_fake.h"
#include "fq/codec/json.h"
#include "fq/codec/record.h"
#include "fq/model/noop.h"
#include "support/capture_logger.h"
#include "support/forwarding_admin_client.h"

namespace fq::backend::pusher {
namespace {

using ::testing::HasSubstr;

// Wraps a logger that the caller owns. The empty deleter keeps the shared pointer from destroying
// it, so the logger must outlive whatever holds the result.
std::shared_ptr<runtime::Logger> Shared(runtime::Logger& l) {
  return std::shared_ptr<runtime::Logger>(&l, [](runtime::Logger*) {});
}

// Gives the store settings in the JSON text form in which a backend assignment carries them. The
// index applies to the log documents; the tests find metrics under "fq-agent-metric".
std::string ElasticJson(std::string address, std::string index = "logs") {
  model::ElasticResourcePayload p;
  p.Addresses = {std::move(address)};
  p.Index = std::move(index);
  return *codec::EncodeJson(p);
}

// Assigns what the test sets: logs and metrics to one Elasticsearch.
class StoreAdmin final : public fq::test::ForwardingAdminClient {
 public:
  // An unset optional is a successful answer that says no store is assigned, which differs from a
  // failed lookup.
  Result<std::optional<model::LogBackend>> GetLogBackend(const Context&) override { return log; }
  Result<std::optional<model::MetricBackend>> GetMetricBackend(const Context&) override {
    return metric;
  }
  std::optional<model::LogBackend> log;
  std::optional<model::MetricBackend> metric;
};

// Only the Elasticsearch answer can be chosen; the other two stores report no throttling. Tests
// that need throttling therefore have to assign an Elasticsearch store as well.
class Throttle final : public model::ThrottleManager {
 public:
  explicit Throttle(bool elastic) : elastic_(elastic) {}
  bool IsElasticThrottled() override { return elastic_; }
  bool IsInfluxThrottled() override { return false; }
  bool IsS3Throttled() override { return false; }
  std::string Name() const override { return "throttle"; }
  Result<void> Start(const Context&) override { return Ok(); }
  Result<void> Stop(const Context&) override { return Ok(); }

 private:
  bool elastic_;
};

// Starts a pusher with fixed identity values that the record tests compare against, and stops it
// on destruction. The pusher is declared last, so it is destroyed before the events, clock and
// logger it was given.
struct PusherRun {
  explicit PusherRun(std::map<std::string, bool> sets, std::string org = "org-run",
                     std::shared_ptr<model::AdminClient> admin = nullptr, bool throttled = false,
                     bool custom_labels = false, bool system_clock = false)
      : system_clock(system_clock) {
    PusherView rt;
    rt.admin = admin ? admin : std::make_shared<fq::test::ForwardingAdminClient>();
    rt.throttle = std::make_shared<Throttle>(throttled);
    rt.loader = std::make_shared<model::NoOpSelfConfigurationLoader>();
    rt.events = events;
    rt.logger = Shared(log);
    // A null clock selects the system clock. Otherwise the pusher gets a pointer to this object's
    // own fake clock, which has to stay alive as long as the pusher does.
    rt.clock = system_clock ? nullptr : &clock;
    rt.tag = "tag-1";
    rt.config_id = "cfg-1";
    rt.org_id = std::move(org);
    rt.host = "host-1";
    auto made =
        NewPusher(Background(), std::move(rt), std::move(sets), custom_labels, nullptr, nullptr);
    EXPECT_TRUE(made) << made.error().message();
    pusher = *made;
  }
  // Tests may call Stop themselves to look at the state afterwards, and the destructor then calls
  // it again, so stopping a pusher twice has to work.
  ~PusherRun() { Stop(); }
  Result<void> Stop() {
    if (system_clock) return pusher->Stop(Background());
    // Under the fake clock, the stop runs with a driver attached to that clock for the length of
    // the call. The system clock moves by itself and needs none.
    test::ClockDriver drive(clock);
    return pusher->Stop(Background());
  }
  bool system_clock;
  fq::test::CaptureLogger log{{.trace = true}};
  FakeClock clock;
  std::shared_ptr<test::RecordingEvents> events = std::make_shared<test::RecordingEvents>();
  std::shared_ptr<Pusher> pusher;
};

// An empty log type marks the observations as plain metrics. The source and statistic fields are
// filled in because metric points copy them into their attributes.
model::ObservationAttributes Attrs(std::string log_type, std::string name = "app.count") {
  model::ObservationAttributes a;
  a.Name = std::move(name);
  a.SourceType = "File";
  a.SourceName = "app.log";
  a.StatType = "sum";
  a.LogType = std::move(log_type);
  return a;
}

model::Observation Text(std::string text, std::map<std::string, std::string> tags = {}) {
  model::Observation o;
  // The time is in nanoseconds. Log documents cut it to milliseconds, 1'234'567'891 becoming 1234,
  // while metric points keep the full value.
  o.Timestamp = 1'234'567'891;
  o.StringValue = std::move(text);
  o.Tags = std::move(tags);
  return o;
}

// Puts the observations into one group under a copy of the attributes. Tests that need several log
// types in one batch build one batch for each and append its Groups[0] to the first.
model::Observations Batch(const model::ObservationAttributes& a,
                          std::vector<model::Observation> list) {
  auto g = std::make_shared<model::ObservationGroup>();
  g->Attributes = std::make_shared<model::ObservationAttributes>(a);
  for (auto& o : list) g->Observations.push_back(std::make_shared<model::Observation>(o));
  model::Observations b;
  b.Groups.push_back(g);
  return b;
}

// A pusher without an organisation is still a usable object: callers need no special case, since
// pushes and saves report success, the counters read zero and the repositories are null.
TEST(BackendPusher, AnEmptyOrganisationGivesAPusherThatSendsNothing) {
  PusherRun r({{"metric", true}, {"health", true}, {"alert", true}}, "");
  EXPECT_FALSE(r.pusher->Running());
  model::Observation o;
  o.FloatValue = 1;
  EXPECT_TRUE(r.pusher->BatchPush(Batch(Attrs(""), {o})));
  EXPECT_TRUE(r.pusher->SaveHealth(Background(), {model::HealthEntry{}}));
  // This alert has no capture, which a running pusher refuses with an error. Here it succeeds, so
  // the disabled state is looked at before the alert is checked.
  EXPECT_TRUE(r.pusher->SaveAlert(model::AlertRecord{}, {}));
  EXPECT_EQ(r.pusher->GetArchiveStoreConf(), std::nullopt);
  EXPECT_EQ(r.pusher->TotalBytes(), 0);
  EXPECT_EQ(r.pusher->MetricRepo(), nullptr);
  EXPECT_FALSE(*r.pusher->Health().Metrics.Find("running")->AsBool());
  // A pusher that was not started reports the zero time, year 1, as its start, so the field is
  // present in the health record either way.
  EXPECT_EQ(*r.pusher->Health().Metrics.Find("started_at")->AsText(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(r.log.Count("Org ID is empty so fernquill pusher will be disabled"), 1u);
  EXPECT_TRUE(r.pusher->Stop(Background()));
}

TEST(BackendPusher, DataSetsDecideWhichRepositoriesAreKept) {
  struct Case {
    std::string name;
    std::map<std::string, bool> sets;
    bool log, metric, health, fqac, archive;
  };
  // A repository depends on the set's value and not just on its presence: {"metric", false} keeps
  // none. The "log" set is the odd one out, as switching it on alone gives no log repository,
  // while events or patterns do.
  const Case cases[] = {
      {"log alone keeps no log repository", {{"log", true}}, false, false, false, false, false},
      {"events keep one", {{"event", true}}, true, false, false, false, false},
      {"patterns keep one", {{"cluster_pattern", true}}, true, false, false, false, false},
      {"heartbeats keep the metric one", {{"heartbeat", true}}, false, true, false, false, false},
      {"a switched-off set keeps none", {{"metric", false}}, false, false, false, false, false},
      {"health, captures and archives",
       {{"health", true}, {"fqac", true}, {"archive", true}},
       false,
       false,
       true,
       true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PusherRun r(c.sets);
    // A pusher runs even when it keeps no repository at all, so running tells nothing about which
    // of the getters return null.
    ASSERT_TRUE(r.pusher->Running());
    EXPECT_EQ(r.pusher->LogRepo() != nullptr, c.log);
    EXPECT_EQ(r.pusher->MetricRepo() != nullptr, c.metric);
    EXPECT_EQ(r.pusher->HealthRepo() != nullptr, c.health);
    EXPECT_EQ(r.pusher->FqacRepo() != nullptr, c.fqac);
    EXPECT_EQ(r.pusher->ArchiveRepo() != nullptr, c.archive);
    // Without an assigned store each kind holds the repository that discards.
    if (c.metric) {
      EXPECT_EQ(r.pusher->MetricRepo()->UniqueCode(), "NoOpRepo");
    }
  }
}

TEST(BackendPusher, ExemptMetricsFollowTheHeartbeatSetAndSkipTheThrottle) {
  struct Case {
    std::string name;
    bool metric_on, heartbeat_on, throttled;
    bool allowed;
  };
  // "heartbeat", "incoming_lines.count" and "pod_count" are exempt names: they ask the heartbeat
  // set and ignore the metric set. So pod_count is refused with metrics on and heartbeats off,
  // while heartbeat passes a throttled store. The ordinary app.count needs the metric set and a
  // store that is not throttled.
  const Case cases[] = {
      {"heartbeat", false, true, true, true},
      {"incoming_lines.count", false, true, false, true},
      {"pod_count", true, false, false, false},
      {"app.count", false, true, false, false},
      {"app.count", true, false, false, true},
      {"app.count", true, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + (c.metric_on ? " metric" : "") + (c.heartbeat_on ? " heartbeat" : "") +
                 (c.throttled ? " throttled" : ""));
    // The no-op metric repository never throttles: the throttled store is an assigned one.
    auto admin = std::make_shared<StoreAdmin>();
    // The test pushes no documents, so no server has to listen at this address; the assignment
    // matters only for its store type, which makes the throttle count.
    admin->metric = model::MetricBackend{"elasticco", ElasticJson("http://127.0.0.1:1")};
    PusherRun r({{"metric", c.metric_on}, {"heartbeat", c.heartbeat_on}}, "org-run", admin,
                c.throttled);
    EXPECT_EQ(r.pusher->IsMetricAllowed(Attrs("", c.name)), c.allowed);
    // The counter covers refusals by the throttle alone. In this table that is just the last case;
    // app.count refused because its set is off leaves the count at 0.
    EXPECT_EQ(r.pusher->ThrottledMetricCount(), c.throttled && !c.allowed ? 1 : 0);
  }
}

// A record is refused, not half filled, when a tag its type depends on is missing or unreadable: a
// capture needs capture_id, a pattern needs a numeric pattern_count. A missing sentiment_score is
// allowed and reads as 0, but one that is not a number refuses the pattern.
TEST(BackendPusher, LogRecordsOfEachLogType) {
  PusherRun r({{"log", true}});
  struct Case {
    std::string name;
    std::string type;
    std::map<std::string, std::string> tags;
    bool made;
    std::optional<double> value, score;
  };
  const Case cases[] = {
      {"plain log", "log", {}, true, std::nullopt, std::nullopt},
      {"capture", "fqac", {{"capture_id", "7"}}, true, std::nullopt, std::nullopt},
      {"capture without its id", "fqac", {}, false, std::nullopt, std::nullopt},
      {"pattern without a score", "cluster_pattern", {{"pattern_count", "3"}}, true, 3, 0},
      {"pattern with a score",
       "cluster_pattern",
       {{"pattern_count", "3"}, {"sentiment_score", "-0.5"}},
       true,
       3,
       -0.5},
      {"pattern without a count", "cluster_pattern", {}, false, std::nullopt, std::nullopt},
      {"pattern count not a number",
       "cluster_pattern",
       {{"pattern_count", "many"}},
       false,
       std::nullopt,
       std::nullopt},
      {"pattern score not a number",
       "cluster_pattern",
       {{"pattern_count", "3"}, {"sentiment_score", "good"}},
       false,
       std::nullopt,
       std::nullopt},
      {"sample", "cluster_sample", {}, true, std::nullopt, std::nullopt},
      {"another type", "metric", {}, false, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Attrs(c.type, "errors");
    a.LogPattern = "user * logged in";
    // These two tags have fields of their own in the document, App and Environment, and fill them
    // even though custom labels are switched off in this run.
    a.CustomTags = {{"app", "shop"}, {"environment", "prod"}};
    auto doc = r.pusher->CreateLog(a, Text("user 1 logged in", c.tags));
    ASSERT_EQ(doc.has_value(), c.made);
    // The assertion above has already compared the outcome with the table, so an empty result here
    // is an expected refusal with no fields to check.
    if (!doc) continue;
    // 1'234'567'891 nanoseconds are 1234.567891 milliseconds, and the fraction is cut off.
    EXPECT_EQ(doc->Timestamp, 1234);
    EXPECT_EQ(doc->OrgID, "org-run");
    EXPECT_EQ(doc->ConfID, "cfg-1");
    EXPECT_EQ(doc->Host, "host-1");
    EXPECT_EQ(doc->Type, c.type);
    EXPECT_EQ(doc->App, "shop");
    EXPECT_EQ(doc->Environment, "prod");
    EXPECT_EQ(doc->Value, c.value);
    EXPECT_EQ(doc->Score, c.score);
    const bool pattern = c.type == "cluster_pattern";
    // Patterns and samples are both named after the pattern, which ties a sample to its pattern.
    // They differ in the message: a pattern repeats its own text there, while a sample keeps the
    // original line.
    EXPECT_EQ(doc->Name, pattern || c.type == "cluster_sample" ? "user * logged in" : "errors");
    EXPECT_EQ(doc->Message, pattern ? "user * logged in" : "user 1 logged in");
    EXPECT_EQ(doc->FqacID, c.type == "fqac" ? "7" : "");
    EXPECT_TRUE(doc->CustomLabels.empty());
  }
}

// Labels merge the group's custom tags with the observation's own tags, and the observation wins:
// owner is "tag", not "custom". Tags that already feed other fields, such as pattern_count and
// capture_id, are left out, as is logicalSource.
TEST(BackendPusher, CustomLabelsLeaveOutThePatternAndCaptureTags) {
  PusherRun r({{"log", true}}, "org-run", nullptr, false, /*custom_labels=*/true);
  auto a = Attrs("cluster_pattern");
  a.CustomTags = {{"logicalSource", "x"}, {"team", "a"}, {"owner", "custom"}};
  auto doc = r.pusher->CreateLog(
      a, Text("", {{"pattern_count", "1"}, {"sentiment_score", "0"}, {"capture_id", "1"},
                   {"owner", "tag"}}));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->CustomLabels,
            (std::map<std::string, std::string>{{"owner", "tag"}, {"team", "a"}}));
  // With nothing left there are no labels.
  auto bare = r.pusher->CreateLog(Attrs("cluster_pattern"), Text("", {{"pattern_count", "1"}}));
  // The record is still made although its one tag, pattern_count, is consumed as the value; an
  // empty label map is no reason to refuse it.
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->CustomLabels.empty());
}

// The object takes precedence over the text: with an object present its entries become labels and
// Properties stays empty. Custom labels are switched off in this run, so the event's labels do not
// depend on that setting.
TEST(BackendPusher, EventsKeepTheirObjectAsLabels) {
  PusherRun r({{"event", true}});
  auto o = Text("properties text", {{"EventType", "k8s_event"}, {"EventID", "u-1"}});
  o.Object = Value(TextMap{{"reason", "Killing"}});
  auto doc = r.pusher->CreateEvent(Attrs("event", "pod"), o);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Type, "event");
  EXPECT_EQ(doc->CustomLabels.at("reason"), "Killing");
  EXPECT_EQ(doc->Properties, "");
  // SubType and EventID come from the observation's tags, not from the object.
  EXPECT_EQ(doc->SubType, "k8s_event");
  EXPECT_EQ(doc->EventID, "u-1");
  // Without an object the text is the properties; a value map of texts is labels too.
  auto text = r.pusher->CreateEvent(Attrs("event", "pod"), Text("just text"));
  EXPECT_EQ(text->Properties, "just text");
  auto valued = Text("");
  valued.Object = Value(ValueMap{{"kind", Value("Pod")}});
  EXPECT_EQ(r.pusher->CreateEvent(Attrs("event"), valued)->CustomLabels.at("kind"), "Pod");
}

// Where names clash, the order of strength is source fields, then the observation's tags, then
// custom tags. So source is "app.log" and not "custom", and team is "b" and not "a". The tag
// build_version appears under buildVersion and no longer under its old name.
TEST(BackendPusher, MetricPointsRenameTheBuildVersionAndKeepTheirSourceFields) {
  PusherRun r({{"metric", true}});
  auto a = Attrs("");
  a.CustomTags = {{"team", "a"}, {"source", "custom"}};
  model::Observation o;
  o.Timestamp = 1'234'567'891;
  o.FloatValue = 4;
  o.Tags = {{"build_version", "1.2"}, {"team", "b"}};
  auto p = r.pusher->CreateMetric(a, o);
  EXPECT_EQ(p.Name, "app.count");
  EXPECT_EQ(p.Nanosec, 1'234'567'891);
  EXPECT_EQ(p.Val, 4);
  EXPECT_EQ(p.Tag, "tag-1");
  EXPECT_EQ(p.ConfigID, "cfg-1");
  EXPECT_EQ(p.Attributes,
            (std::map<std::string, std::string>{{"buildVersion", "1.2"},
                                                {"source", "app.log"},
                                                {"sourceType", "File"},
                                                {"statType", "sum"},
                                                {"team", "b"}}));
  // The expected text stops after the first attribute, so it pins the layout of the line without
  // repeating the whole map. buildVersion comes first there because the attributes are sorted by
  // name.
  EXPECT_TRUE(r.log.Has(
      "Fernquill-Backend-Pusher created metric dp: {Name:app.count Nanosec:1234567891 Tag:tag-1 "
      "Host:host-1 ConfigID:cfg-1 Source: Val:4 Attributes:map[buildVersion:1.2"));
}

// The alert names another organisation, but the document takes the one the pusher runs for, so an
// alert cannot be filed under a different organisation. Its time is copied as it stands, 1700,
// without the conversion that observations go through.
TEST(BackendPusher, AlertDocumentsCarryTheRunsOrganisation) {
  PusherRun r({{"alert", true}});
  model::AlertRecord alert;
  alert.OrgID = "another-org";
  alert.FQAC = "9";
  alert.MetricName = "errors.count";
  alert.Title = "Errors";
  alert.Timestamp = 1700;
  alert.CustomTags = {{"team", "a"}};
  auto doc = r.pusher->AlertLog(alert);
  EXPECT_EQ(doc.OrgID, "org-run");
  EXPECT_EQ(doc.Type, "alert");
  EXPECT_EQ(doc.Name, "errors.count");
  EXPECT_EQ(doc.FqacID, "9");
  EXPECT_EQ(doc.Timestamp, 1700);
  // Custom tags of an alert are stored as JSON text in Properties, not as labels.
  EXPECT_EQ(doc.Properties, R"({"team":"a"})");
  // An alert without its capture is refused.
  auto refused = r.pusher->SaveAlert(model::AlertRecord{}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "AlertRecord must have FQAC");
  // The same call with FQAC set is accepted, which shows that the missing capture was the reason
  // for the refusal above.
  EXPECT_TRUE(r.pusher->SaveAlert(alert, {}));
}

TEST(BackendPusher, TheThirtiethFailureInAnHourIsAnErrorAndTheLastErrorStays) {
  PusherRun r({{"metric", true}});
  // The fake clock stands still during the loop, so all failures fall within the same hour. The
  // first 29 each log the plain line; from the 30th on the line carries the running count, so the
  // 30th and 31st read "30 times" and "31 times".
  for (int i = 1; i <= 29; ++i) r.pusher->RecordDiscoveryFailure(Error("store list refused"));
  EXPECT_FALSE(r.log.Has("Failed to discover fernquill backends 29 times"));
  EXPECT_EQ(r.log.Count("Failed to discover fernquill backends, err: store list refused"), 29u);
  r.pusher->RecordDiscoveryFailure(Error("store list refused"));
  r.pusher->RecordDiscoveryFailure(Error("store list refused"));
  EXPECT_TRUE(r.log.Has(
      "Failed to discover fernquill backends 30 times in last hour, err: store list refused"));
  EXPECT_TRUE(r.log.Has("Failed to discover fernquill backends 31 times in last hour"));
  // A discovery that succeeds does not clear the failure history: the health record below still
  // shows the last error and a count of 31.
  EXPECT_TRUE(r.pusher->DiscoverRepos(Background()));
  auto h = r.pusher->Health();
  EXPECT_EQ(*h.Metrics.Find("last_discovery_err")->AsText(), "store list refused");
  EXPECT_EQ(*h.Metrics.Find("recent_get_repo_failures.count.one_hour")->AsFloat64(), 31);
  EXPECT_EQ(*h.Metrics.Find("component")->AsText(), "pusher");
}

// "started_at" is the time of the start; a stop ends every task the pusher ran on its clock, its
// counters' windows among them.
TEST(BackendPusher, HealthShowsTheStartTimeAndAStopLeavesNoTimerArmed) {
  PusherRun r({{"metric", true}, {"health", true}});
  // Construction does not move the fake clock, so this reading equals the start time. The advance
  // that follows makes the present differ from it; without that, a health record showing the
  // current time would pass too.
  const WallTime started = r.clock.Now();
  r.clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(*r.pusher->Health().Metrics.Find("started_at")->AsText(), codec::FormatTime(started));
  r.pusher->RecordDiscoveryFailure(Error("store list refused"));  // its window now ticks
  // A timer has to be armed before the stop, or the zero expected afterwards would prove nothing.
  EXPECT_GT(r.clock.Armed(), 0u);
  ASSERT_TRUE(r.Stop());
  EXPECT_EQ(r.clock.Armed(), 0u);
}

// Events are filtered in two steps, by type and then by payload. An unknown type is ignored; a
// backend alert whose payload is a text is logged as incompatible and dropped, without an
// exception reaching the sender.
TEST(BackendPusher, EventsOtherThanBackendAlertsChangeNothing) {
  PusherRun r({{"fqac", true}});
  EXPECT_GT(r.events->Subscribers(), 0u);
  model::EventData other;
  other.Type = "something-else";
  r.pusher->ProcessEvent(other);
  model::EventData wrong;
  wrong.Type = std::string(model::kBackendAlertTriggeredEvent);
  wrong.Payload = std::string("text");
  r.pusher->ProcessEvent(wrong);
  EXPECT_TRUE(r.log.Has("with incompatible payload type"));
  EXPECT_TRUE(r.Stop());
  // Stopping also gives back the subscriptions taken at the start, so the event source no longer
  // holds on to a stopped pusher.
  EXPECT_EQ(r.events->Subscribers(), 0u);
}

// Only the lookup of the log store fails. The test that uses it switches on alerts, which makes
// the start depend on that lookup.
class RefusingAdmin final : public fq::test::ForwardingAdminClient {
 public:
  Result<std::optional<model::LogBackend>> GetLogBackend(const Context&) override {
    return Errorf("store list refused");
  }
};

// The view is built by hand because PusherRun expects its pusher to be made, and here the start
// has to fail.
TEST(BackendPusher, AFailedStartLeavesNothingRunning) {
  fq::test::CaptureLogger log;
  FakeClock clock;
  PusherView rt;
  rt.admin = std::make_shared<RefusingAdmin>();
  rt.throttle = std::make_shared<Throttle>(false);
  rt.loader = std::make_shared<model::NoOpSelfConfigurationLoader>();
  rt.logger = Shared(log);
  rt.clock = &clock;
  rt.org_id = "org-run";
  rt.host = "host-1";
  // The result is declared outside the block so that it outlives the clock driver. It needs some
  // starting value, and an error is one that cannot be mistaken for a made pusher.
  Result<std::shared_ptr<Pusher>> made = Errorf("not made");
  {
    test::ClockDriver drive(clock);
    made = NewPusher(Background(), std::move(rt), {{"alert", true}}, false, nullptr, nullptr);
  }
  ASSERT_FALSE(made);
  // Each layer puts its own text in front of the cause: pusher, then discovery manager, then the
  // store's refusal. Checking the outer text and the cause separately leaves the wording between
  // them free.
  EXPECT_THAT(made.error().message(), HasSubstr("failed to start pusher, err: failed to start "
                                                "DiscoveryManager-Fernquill-Backend-Pusher"));
  EXPECT_THAT(made.error().message(), HasSubstr("store list refused"));
}

// ---- against a fake Elasticsearch -----------------------------------------------------------

struct StoreRun {
  // The fake server has to be started before its URL goes into the assignments, and the
  // assignments have to be set before the pusher is made, since discovery reads them at the start.
  explicit StoreRun(std::map<std::string, bool> sets, bool throttled = false) {
    EXPECT_TRUE(es.Start());
    admin->log = model::LogBackend{"elasticco", ElasticJson(es.URL())};
    admin->metric = model::MetricBackend{"elasticco", ElasticJson(es.URL())};
    // The store clients' writes wait for their flush on the clock: the system one here.
    run = std::make_unique<PusherRun>(std::move(sets), "org-run", admin, throttled, false, true);
  }
  size_t Docs(const std::string& index) { return es.Documents(index).size(); }
  fq::test::elastic::ElasticFake es;
  std::shared_ptr<StoreAdmin> admin = std::make_shared<StoreAdmin>();
  // Declared last so that it is destroyed first: the pusher stops while the fake server it writes
  // to is still up.
  std::unique_ptr<PusherRun> run;
};

// One batch mixes a pattern, two metrics and a plain line. The expected split is two metric
// documents and one log document, with the plain line dropped because it has neither an enabled
// log type nor a value.
TEST(BackendPusher, ABatchIsSplitIntoTheKindsListsAndWrittenToTheAssignedStores) {
  StoreRun s({{"metric", true}, {"heartbeat", true}, {"cluster_pattern", true}, {"fqac", false}});
  Pusher& p = *s.run->pusher;
  ASSERT_EQ(p.LogRepo()->RepoType(), "elastic");
  model::Observation metric;
  metric.Timestamp = 1'700'000'000'000'000'000;
  metric.FloatValue = 2;
  // A text whose log type is off, with a value, is a metric.
  model::Observation text_metric = Text("ignored");
  // The value decides: with "log" switched off, this text observation is judged by its FloatValue
  // and becomes the second metric document. Without a value it would be dropped like the plain
  // line.
  text_metric.FloatValue = 5;
  auto pattern = Text("", {{"pattern_count", "4"}});
  auto batch = Batch(Attrs("cluster_pattern"), {pattern});
  auto metrics = Batch(Attrs("log"), {metric, text_metric});
  // Joins both metrics to the pattern's batch as a second group. Groups keep their own attributes,
  // so each is sorted by its own log type.
  batch.Groups.push_back(metrics.Groups[0]);
  // Logs are never sent ("log" is off), and a capture without the capture kind goes with the
  // logs when its log type is on.
  batch.Groups.push_back(Batch(Attrs("log"), {Text("plain")}).Groups[0]);
  ASSERT_TRUE(p.BatchPush(batch));
  // BatchPush queues and returns, and the writes follow later, so the documents and the byte count
  // are polled for instead of being read once.
  EXPECT_TRUE(test::Eventually([&] { return s.Docs("fq-agent-metric") == 2; }));
  EXPECT_TRUE(test::Eventually([&] { return s.Docs("logs") == 1; }));
  EXPECT_TRUE(test::Eventually([&] { return p.TotalBytes() > 0; }));
  auto logs = s.es.Documents("logs");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_THAT(logs[0].source, HasSubstr(R"("type":"cluster_pattern")"));
  EXPECT_THAT(logs[0].source, HasSubstr(R"("org_id":"org-run")"));
}

// Four groups meet a throttled store: a pattern, a capture, an ordinary metric and a heartbeat.
// Only the heartbeat is exempt and gets written, so exactly one metric document arrives and
// app.count makes up the metric count of 1.
TEST(BackendPusher, AThrottledStoreDropsLogsAndCountsMetrics) {
  StoreRun s({{"metric", true}, {"heartbeat", true}, {"cluster_pattern", true}, {"fqac", true}},
             true);
  Pusher& p = *s.run->pusher;
  model::Observation metric;
  metric.FloatValue = 2;
  auto batch = Batch(Attrs("cluster_pattern"), {Text("", {{"pattern_count", "4"}})});
  // A capture line is dropped by its throttled store; it never goes with the logs.
  batch.Groups.push_back(Batch(Attrs("fqac"), {Text("line", {{"capture_id", "3"}})}).Groups[0]);
  batch.Groups.push_back(Batch(Attrs(""), {metric}).Groups[0]);
  batch.Groups.push_back(Batch(Attrs("", "heartbeat"), {metric}).Groups[0]);
  // Throttled observations are dropped and counted, but the push as a whole still reports success,
  // so a caller learns of them from the counters and not from the result.
  ASSERT_TRUE(p.BatchPush(batch));
  EXPECT_TRUE(test::Eventually([&] { return s.Docs("fq-agent-metric") == 1; }));
  EXPECT_EQ(p.ThrottledMetricCount(), 1);
  // The capture was dropped as well, yet this count is 1: it covers the pattern alone, and
  // captures are not added to it.
  EXPECT_EQ(p.ThrottledLogCount(), 1);
  EXPECT_EQ(s.Docs("logs"), 0u);
}

// A push after the stop is not an error. It returns success and discards the metric, so a late
// caller needs no check of its own.
TEST(BackendPusher, ABatchOnAStoppedPusherQueuesNothing) {
  StoreRun s({{"metric", true}});
  ASSERT_TRUE(s.run->Stop());
  model::Observation metric;
  metric.FloatValue = 2;
  EXPECT_TRUE(s.run->pusher->BatchPush(Batch(Attrs(""), {metric})));
  EXPECT_EQ(s.Docs("fq-agent-metric"), 0u);
}

}  // namespace
}  // namespace fq::backend::pusher

#include "fq/backend/records/records.h"

namespace fq::backend::records {
namespace {

// Checks two guards around the posts: data of the wrong type gets an error that names the
// function, and an empty list ends before anything is written.
TEST(BackendRecords, SendsNameMissingAndWrongData) {
  // What the streamer hands over for an item queued without data.
  struct None final : output::Payload {
    // Reporting the type void means this payload matches no list type, and it lets the error for
    // missing data be told apart from the one for data of a wrong type.
    const std::type_info& Type() const override { return typeid(void); }
  } none;
  const auto wrong = output::MakePayload(std::string("x"));
  struct Case {
    const char* fn;
    const char* want;
  };
  const Case cases[] = {
      {"postLogs", "([]*elastic.Log)"},
      {"postFqacLogs", "([]*elastic.Log)"},
      {"postArchiveData", "([]types.ArchiveData)"},
      {"postHealthLogs", "([]*core.HealthEntry)"},
      {"postMetrics", "[]*core.DataPoint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fn);
    // The kind's send as the streamer calls it: only its own list reaches the write.
    const output::SendFn send = output::TypedSend<std::vector<model::DataPoint>>(
        [](const Context&, const std::vector<model::DataPoint>&) {
          ADD_FAILURE() << "no list to write";
          return output::SendOutcome::Sent();
        },
        WrongData(c.fn, c.want));
    auto missing = send(Background(), none);
    // The outcome has to be permanent because sending the same unusable item again would fail in
    // the same way.
    ASSERT_TRUE(missing.permanent());
    EXPECT_EQ(missing.error->message(),
              Sprintf("fernquill pusher's %s is called with nil data", c.fn));
    auto other = send(Background(), *wrong);
    ASSERT_TRUE(other.permanent());
    // The text ends with the C++ name of the type that was found, and how a standard library
    // spells std::string varies, so only the part up to "std::" is compared.
    EXPECT_THAT(
        other.error->message(),
        ::testing::StartsWith(Sprintf(
            "fernquill pusher's %s expects data to be of type %s but found std::", c.fn, c.want)));
  }
  fq::test::CaptureLogger log;
  // The repositories are all null, so each function has to notice the empty list before it touches
  // its repository.
  const Posted nothing[] = {
      PostLogs(Background(), {}, nullptr),
      PostFqacLogs(Background(), {}, nullptr),
      PostArchiveData(Background(), {}, "t", "h", nullptr),
      PostHealthLogs(Background(), {}, nullptr),
      PostMetrics(Background(), {}, nullptr, log),
  };
  for (const auto& n : nothing) {
    // Two layers are checked: the call itself succeeded, and the value inside it is empty because
    // there was no write to report on.
    ASSERT_TRUE(n);
    EXPECT_FALSE(n->has_value()) << "an empty list writes nothing";
  }
}

}  // namespace
}  // namespace fq::backend::records
