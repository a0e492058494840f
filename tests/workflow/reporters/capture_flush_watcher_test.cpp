/*
 * Drives a capture flush watcher through its event bus and, for the pollers, through scripted
 * query sources, then checks which workflow stores were asked to capture. Pipeline definitions and
 * alerts enter as synchronous events; capture requests leave through AlertStore, and records found
 * by polling also leave as bus events kept by Recorder. Watcher covers the event path, Polling
 * adds a fake admin client and a fake aggregator, and BackendPolling puts the real client in front
 * of a fake HTTP backend. Timers run on a fake clock the tests advance, while the waits are
 * bounded by real time. Tests wait for a visible effect before the next step, because the work
 * goes on outside the test's thread.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <deque>
#include <thread>

#include "aggregator.pb.h"
#include "fakes/backend/fake_backend.h"
#include "fq/backend/client/client.h"
#include "fq/base/format.h"
#include "fq/codec/record.h"
#include "fq/model/event/manager.h"
#include "fq/workflow/reporters/reporters.h"
#include "support/capture_logger.h"
#include "support/forwarding_admin_client.h"
#include "workflow/rules/fake_aggregator.h"

namespace fq::workflow::reporters::test {
namespace {

using namespace std::chrono_literals;
namespace hist = metrics::histogram;

// A workflow store that keeps the capture requests handed to it; can hold them until released
// or until the hand-over's context ends.
class AlertStore final : public ptypes::MetricProvider {
 public:
  void Enqueue(const hist::Item&, const std::vector<hist::KeyVal>&) override {}
  void EnqueueAll(const std::map<std::string, double>&, const std::vector<hist::KeyVal>&) override {
  }
  std::optional<std::map<std::string, std::shared_ptr<hist::Stat>>> Peek() override {
    return std::nullopt;
  }
  // Blocks the caller for as long as the store is held, as a slow store would, and gives way when
  // the context ends. An alert is kept only if the context is still live after the wait, so a
  // cancelled hand-over leaves no trace in Alerts().
  Result<void> EnqueueAlert(const Context& ctx, std::shared_ptr<metrics::Alert> a) override {
    std::unique_lock lock(mu_);
    // Counted and announced before the wait starts, so WaitWaiting can tell that a caller has
    // arrived even though its alert may never be stored.
    ++waiting;
    cv_.notify_all();
    while (hold_ && !ctx.IsDone()) cv_.wait_for(lock, 5ms);
    --waiting;
    // Checked after the loop and not only inside it: a context that has ended refuses the alert
    // even when the store was not held at all.
    if (ctx.IsDone()) return std::unexpected(*ctx.Err());
    alerts_.push_back(std::move(a));
    cv_.notify_all();
    return Ok();
  }
  Result<void> AddClusterSample(const model::SourceDef&, std::shared_ptr<model::ClusterData>,
                                const model::Log&) override {
    return Ok();
  }
  std::optional<ptypes::RuleContext> GetRuleContextSource(std::string_view, std::string_view,
                                                          std::string_view) override {
    return std::nullopt;
  }
  void RegisterClusterSource(const model::SourceDef&,
                             std::shared_ptr<const model::ClusterRule>) override {}
  void RegisterContextSource(std::string_view, std::shared_ptr<ptypes::ContextProvider>) override {}
  void RegisterDropRateRecorder(const model::SourceDef&,
                                std::shared_ptr<metrics::ratelimit::DropRateRecorder>) override {}
  void RegisterRuleContextSource(std::string_view, std::string_view, std::string_view,
                                 std::string_view,
                                 std::shared_ptr<ptypes::ContextProvider>) override {}
  Result<void> RemoveCluster(const model::SourceDef&, uint64_t) override { return Ok(); }
  void UnRegisterContextSource(std::string_view) override {}
  void UnRegisterRuleContextSource(std::string_view) override {}
  void UnregisterClusters(const model::SourceDef&) override {}

  std::vector<std::shared_ptr<metrics::Alert>> Alerts() const {
    std::lock_guard lock(mu_);
    return alerts_;
  }
  // The sources asked, in order.
  std::vector<std::string> Sources() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    // The first metric carries the source name; at(0) throws for an alert without metrics, which
    // fails the test instead of reading past the end.
    for (const auto& a : alerts_) out.push_back(a->Metrics.at(0).Metric->SourceName);
    return out;
  }
  // Returns true as soon as at least n alerts are kept, counted since the store was made and not
  // since the last call. The 30 s are a ceiling for a broken run; a passing run is woken by the
  // notify in EnqueueAlert.
  bool WaitAlerts(size_t n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return alerts_.size() >= n; });
  }
  // True once a caller sits inside EnqueueAlert at this moment. Useful with Hold(true), since
  // without a hold the count drops back to zero almost at once.
  bool WaitWaiting() const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return waiting > 0; });
  }
  // Must be switched on before the alert is sent, otherwise the request may already have passed
  // through. Releasing wakes the held callers, which then store their alerts if their contexts are
  // live.
  void Hold(bool on) {
    std::lock_guard lock(mu_);
    hold_ = on;
    cv_.notify_all();
  }
  // Callers currently inside EnqueueAlert. It is changed and read under mu_, so tests go through
  // WaitWaiting rather than reading it directly.
  int waiting = 0;

 private:
  mutable std::mutex mu_;
  // Mutable, like the mutex, because the const waiters must lock and sleep. It serves both kinds
  // of waiters, so changes are announced with notify_all and each waiter checks its own condition
  // again.
  mutable std::condition_variable cv_;
  std::vector<std::shared_ptr<metrics::Alert>> alerts_;
  bool hold_ = false;
};

class Tags final : public model::AttributeProvider {
 public:
  model::ObservationAttributes Get(std::string_view) override { return {}; }
  // Gives any source the logical name "web", the same value Record puts in LogicalSourceName. The
  // two must stay equal, or an alert would name a different logical source than the definitions it
  // should match.
  model::TagsData GetCustomTags(std::string_view) override { return {{{"logicalSource", "web"}}, {}}; }
  std::optional<std::string> GetDummyKey(std::string_view) override { return std::nullopt; }
  std::optional<std::map<std::string, std::string>> GetHiddenCustomTags(std::string_view) override {
    return std::nullopt;
  }
  std::string Name() const override { return "tags"; }
  void RegisterCustomTags(std::string_view, const model::TagsData&) override {}
  void RegisterHiddenCustomTags(std::string_view, const std::map<std::string, std::string>&) override {}
  void SetDummyKey(std::string_view, std::string_view) override {}
  Result<void> Stop(const Context&) override { return Ok(); }
  void UnregisterSource(std::string_view) override {}
};

// Builds a definition with one regex rule. Tag, host and type are the same for all definitions, so
// two of them with the same path and labels describe the same source even when their workflows or
// rules differ.
model::PipelineDef Def(std::string workflow, std::string path, std::string rule,
                       std::vector<std::string> labels = {}) {
  model::PipelineDef d;
  d.Workflow = std::move(workflow);
  d.Source.Tag = "tag";
  d.Source.Host = "host";
  d.Source.Type = "File";
  d.Source.Path = std::move(path);
  // Labels are a set kept as map keys: a label given twice is stored once.
  for (auto& l : labels) d.Source.Labels[l] = true;
  model::RegexRule r;
  r.Name = std::move(rule);
  d.Rule.Regexes.push_back(std::move(r));
  return d;
}

// An alert as the bus carries it. SourceType and LogicalSourceName agree with Def and Tags, so the
// metric and source names decide what a test matches. Host and Timestamp stay at their defaults;
// HostAlert fills them for the pollers.
model::AlertRecord Record(std::string metric, std::string source_name) {
  model::AlertRecord a;
  a.FQAC = "111111";
  a.MetricName = std::move(metric);
  a.StatType = "count";
  a.SourceType = "File";
  a.SourceName = std::move(source_name);
  a.LogicalSourceName = "web";
  return a;
}

// Fixture for the event path: a started watcher with three registered workflows. Members are built
// in the order declared, so the logger exists before the bus that takes it, and the clock, which
// the watcher holds by raw pointer, is destroyed after the fixture's own reference to the watcher.
struct Watcher {
  FakeClock clock;
  std::shared_ptr<fq::test::CaptureLogger> log =
      std::make_shared<fq::test::CaptureLogger>();
  // Initialised after log, so it gets the logger picked by the constructor, including its trace
  // option, and not the default one written above.
  std::shared_ptr<model::event::Manager> bus = std::make_shared<model::event::Manager>(log);
  std::shared_ptr<AlertStore> wf1 = std::make_shared<AlertStore>();
  std::shared_ptr<AlertStore> wf2 = std::make_shared<AlertStore>();
  // A workflow of its own whose source only its own alerts reach: once its capture request
  // arrives, every alert before it has been handled.
  std::shared_ptr<AlertStore> fence = std::make_shared<AlertStore>();
  // Fence alerts sent so far. The fence store never forgets, so the nth call of Fence has to wait
  // for n alerts and not for one.
  size_t fences = 0;
  std::shared_ptr<CaptureFlushWatcher> w;

  explicit Watcher(std::string mode, std::string agent_mode = "standalone",
                   model::CaptureFlushCustom custom = {}, bool trace = false)
      : log(std::make_shared<fq::test::CaptureLogger>(
            fq::test::CaptureLoggerOptions{.trace = trace})) {
    w = NewCaptureFlushWatcher(NewStaticRuntime({.logger = log,
                                                 .clock = &clock,
                                                 .agent_mode = agent_mode,
                                                 .attributes = std::make_shared<Tags>(),
                                                 .capture_flush_custom = std::move(custom),
                                                 .capture_flush_mode = std::move(mode),
                                                 .events = bus}));
    // EXPECT and not ASSERT, because a fatal assertion returns from the function and cannot be
    // used in a constructor.
    EXPECT_TRUE(w->Start(Background()));
    // Workflows are registered after Start here and before it in Polling, so the tests lean on
    // both orders working. The name must equal the Workflow field of the definitions, as that is
    // what ties a source to its store.
    for (auto [name, store] : {std::pair{"wf1", wf1}, {"wf2", wf2}, {"fence", fence}}) {
      auto c = std::make_shared<ptypes::WorkflowContext>();
      c->Name = name;
      c->Store = store;
      w->RegisterWorkflow(c);
    }
  }
  // Tests that stop the watcher themselves stop it a second time here, so Stop has to accept
  // repeated calls. The result is dropped because a destructor has nobody to report it to.
  ~Watcher() { (void)w->Stop(Background()); }
  // Has to come before the first Fence. The rule name equals the metric name of the fence alert,
  // so the per-source and group modes lead that alert to this source.
  void AddFence() { Added(Def("fence", "/var/log/fence.log", "fence")); }
  // Sends one more alert and waits until it comes out at the far end. This works because alerts
  // are handled in order, and it suits modes that pick sources by rule; in the all modes any alert
  // reaches the fence store, so an arrival there proves nothing.
  void Fence() {
    Alert(Record("fence", "/var/log/fence.log"));
    ASSERT_TRUE(fence->WaitAlerts(++fences));
  }
  // Sync mode matters here: tests send an alert right after a definition with no wait between
  // them, and the definition has to be indexed by then.
  void Added(const model::PipelineDef& d) {
    bus->Emit({.Type = std::string(model::kPipelineDefAddedEvent), .Scope = "", .Payload = d, .SyncMode = true});
  }
  void Removed(const model::PipelineDef& d) {
    bus->Emit(
        {.Type = std::string(model::kPipelineDefRemovedEvent), .Scope = "", .Payload = d, .SyncMode = true});
  }
  void Alert(const model::AlertRecord& a) {
    bus->Emit({.Type = std::string(model::kAlertTriggeredEvent), .Scope = "", .Payload = a, .SyncMode = true});
  }
};

TEST(CaptureFlushWatcher, ModesPickTheSourcesAskedToCapture) {
  struct Case {
    std::string mode, agent_mode;
    std::string metric;
    // For the all modes these lists only illustrate a possible split; the check below compares the
    // two workflows' sources together.
    std::vector<std::string> wf1, wf2;  // the short source names asked, per workflow
  };
  const Case cases[] = {
      {"local_per_source", "standalone", "errors.anomaly1", {"a.log"}, {}},
      {"local_per_source", "processor", "errors.anomaly1", {"a.log", "b.log"}, {}},
      {"tag_per_source", "standalone", "errors", {"a.log", "b.log"}, {}},
      // Prefix search: the longest indexed rule name that begins the alert's.
      {"tag_per_source", "standalone", "errors_total.count", {"a.log", "b.log"}, {}},
      {"local_all", "standalone", "anything", {"a.log", "b.log"}, {"c.log"}},
      {"tag_all", "standalone", "anything", {"a.log", "b.log"}, {"c.log"}},
      {"unknown", "standalone", "errors", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.agent_mode + " " + c.metric);
    Watcher t(c.mode, c.agent_mode);
    t.Added(Def("wf1", "/var/log/a.log", "errors"));
    t.Added(Def("wf1", "/var/log/b.log", "errors"));
    t.Added(Def("wf1", "/var/log/a.log", "latency"));  // one source under two rules
    t.Added(Def("wf2", "/var/log/c.log", "other"));
    t.Added(Def("wf2", "/var/log/a.log", "err"));      // asked once in the all modes
    t.AddFence();
    t.Alert(Record(c.metric, "/var/log/a.log"));
    if (c.mode.ends_with("_all")) {
      // The all modes ask the fence's source too, somewhere in the flush: wait for the total.
      ASSERT_TRUE(t.fence->WaitAlerts(1));
      // b.log belongs to wf1 alone, so wf1 is asked at least once no matter which workflow is met
      // first.
      ASSERT_TRUE(t.wf1->WaitAlerts(1));
      // a.log may be asked through either workflow, so neither store has a fixed target. If wf1
      // already has two, the wait is for one in wf2; if it has one, for two. The bound of 100
      // rounds ends the loop when the total of three is never reached.
      for (size_t n = 0; n < 100 && t.wf1->Alerts().size() + t.wf2->Alerts().size() < 3; ++n) {
        (void)t.wf2->WaitAlerts(3 - t.wf1->Alerts().size());
      }
    } else if (c.mode != "unknown") {
      // The unknown mode is left out of this: it asks no source, so a fence alert would never
      // arrive and the wait would run into its limit.
      t.Fence();
    }
    // Stopping before reading the stores means no flush can add a source between the two reads
    // below.
    ASSERT_TRUE(t.w->Stop(Background()));
    std::vector<std::string> got1, got2;
    // Cuts the path down to its last part, "/var/log/a.log" to "a.log". With no slash, npos + 1
    // wraps to 0 and the whole name stays.
    for (auto& s : t.wf1->Sources()) got1.push_back(s.substr(s.rfind('/') + 1));
    for (auto& s : t.wf2->Sources()) got2.push_back(s.substr(s.rfind('/') + 1));
    // The all modes ask every source name once, in the first workflow met.
    if (c.mode.ends_with("_all")) {
      std::vector<std::string> all = got1;
      all.insert(all.end(), got2.begin(), got2.end());
      // Order is left open, but the count is not: a second request for a.log, which both workflows
      // hold, would make a fourth element and fail.
      EXPECT_THAT(all, ::testing::UnorderedElementsAre("a.log", "b.log", "c.log"));
    } else {
      EXPECT_EQ(got1, c.wf1);
      EXPECT_EQ(got2, c.wf2);
    }
  }
}

// Checks the content of a single request. The metric "errors.anomaly1" is split in two: Name is
// the matched rule, "errors", and VisibleName keeps the full name from the alert. The request asks
// for the log context but not for a notification.
TEST(CaptureFlushWatcher, CaptureRequestsSkipNotifyAndNameTheMetric) {
  Watcher t("local_per_source");
  t.Added(Def("wf1", "/var/log/a.log", "errors"));
  t.Alert(Record("errors.anomaly1", "/var/log/a.log"));
  ASSERT_TRUE(t.wf1->WaitAlerts(1));
  ASSERT_TRUE(t.w->Stop(Background()));
  auto alerts = t.wf1->Alerts();
  // Fatal, because the lines below index the first alert. The log lines are printed on failure,
  // since they may tell why a request is missing or doubled.
  ASSERT_EQ(alerts.size(), 1u) << ::testing::PrintToString(t.log->Lines());
  const auto& a = *alerts[0];
  EXPECT_TRUE(a.SkipNotify);
  EXPECT_FALSE(a.SkipContextLogFlush);
  EXPECT_EQ(a.FQAC, "111111");
  const auto& m = *a.Metrics.at(0).Metric;
  EXPECT_EQ(m.Name, "errors");
  EXPECT_EQ(m.Type, "count");
  EXPECT_EQ(m.VisibleName, "errors.anomaly1");
  EXPECT_EQ(m.Source, Def("wf1", "/var/log/a.log", "errors").Source.GroupName());
  // An exact value can be expected because this test never advances the fake clock.
  EXPECT_EQ(a.Metrics[0].Timestamp, 1'704'067'200'000'000'000);
}

// Pins the wording of the trace lines, so a change in how records are formatted shows up here. The
// watcher is stopped first, which leaves the captured log complete before it is searched.
TEST(CaptureFlushWatcher, TraceLinesShowTheDefinitionsFoundAndTheAlertEnqueued) {
  Watcher t("local_per_source", "standalone", {}, /*trace=*/true);
  const auto def = Def("wf1", "/var/log/a.log", "errors");
  t.Added(def);
  t.Added(Def("wf1", "/var/log/b.log", "errors"));  // left out: another source name
  t.Alert(Record("errors.anomaly1", "/var/log/a.log"));
  ASSERT_TRUE(t.wf1->WaitAlerts(1));
  ASSERT_TRUE(t.w->Stop(Background()));
  // Two forms of the same source appear in the expected lines: Name() in the list of definitions
  // and after "source:", GroupName() inside the metric.
  const std::string source = def.Source.Name();
  EXPECT_TRUE(t.log->Has(
      Sprintf("CaptureFlushWatcher found following pipeline definitions for rulesource: "
              "{ruleName:errors srcType:File logicalSrcName:web}: [{Workflow:wf1 Source:%s}]",
              source)))
      << ::testing::PrintToString(t.log->Messages());
  EXPECT_TRUE(t.log->Has(Sprintf(
      "CaptureFlushWatcher is enqueueing new alert: {Metrics:[{Metric:&{Source:%s Name:errors "
      "Type:count SourceType:File SourceName:/var/log/a.log VisibleName:errors.anomaly1 "
      "FullName:} Val:<nil> Timestamp:1704067200000000000 Description: Threshold:0 "
      "ThresholdType:}] SkipNotify:true SkipContextLogFlush:false FQAC:111111}, source: %s",
      def.Source.GroupName(), source)))
      << ::testing::PrintToString(t.log->Messages());
  // The event and the alert taken from the queue show their records, not a type or an id.
  const auto lines = t.log->Messages();
  // True when a single line starts with the prefix and holds all the parts, in any order. Fields
  // between the parts are free to change without breaking the test.
  auto has = [&](const std::string& prefix, const std::vector<std::string>& parts) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      if (!l.starts_with(prefix)) return false;
      return std::all_of(parts.begin(), parts.end(),
                         [&](const std::string& p) { return l.find(p) != std::string::npos; });
    });
  };
  EXPECT_TRUE(
      has("CaptureFlushWatcher got an event model.EventData{Type:\"alert-triggered\", "
          "Scope:\"\", Payload:AlertRecord{",
          {"FQAC:\"111111\"", "MetricName:\"errors.anomaly1\"", "LogicalSourceName:\"web\"",
           "SyncMode:true, Ordered:false}"}))
      << ::testing::PrintToString(lines);
  EXPECT_TRUE(
      has("CaptureFlushWatcher is going to trigger flush because it got alert: AlertRecord{",
          {"FQAC:\"111111\"", "SourceName:\"/var/log/a.log\""}))
      << ::testing::PrintToString(lines);
}

TEST(CaptureFlushWatcher, CustomGroupsAskLinkedLabelsFirstElseTheFallback) {
  model::CaptureFlushCustom custom;
  // Labels a and b become linked through group "g"; label c is in no group. An alert for a.log
  // therefore leads to b.log through the link, although b.log's only rule is "other" and does not
  // match the metric.
  custom.LabelGrouping = {{"g", {"a", "b"}}};
  Watcher t("custom_local_per_group", "standalone", custom);
  t.Added(Def("wf1", "/var/log/a.log", "errors", {"a"}));
  t.Added(Def("wf1", "/var/log/b.log", "other", {"b"}));
  t.Added(Def("wf1", "/var/log/c.log", "errors", {"c"}));
  t.AddFence();
  t.Alert(Record("errors", "/var/log/a.log"));
  t.Fence();
  ASSERT_TRUE(t.w->Stop(Background()));
  auto got = t.wf1->Sources();
  // b is linked to a: asked first; then the sources of a (and c, which has the rule too).
  ASSERT_GE(got.size(), 2u);
  EXPECT_THAT(got[0], ::testing::EndsWith("b.log"));
  EXPECT_THAT(got, ::testing::Contains(::testing::EndsWith("a.log")));
}

// One source is reachable twice, in wf2 through the linked label b and in wf1 through the rule
// "errors". It must be asked once, and the second meeting must leave a trace line that shows the
// alert's fields.
TEST(CaptureFlushWatcher, AGroupFlushTracesTheSkippedSourceWithTheAlertRecord) {
  model::CaptureFlushCustom custom;
  custom.LabelGrouping = {{"g", {"a", "b"}}};
  Watcher t("custom_local_per_group", "standalone", custom, /*trace=*/true);
  t.Added(Def("wf1", "/var/log/a.log", "errors", {"a"}));
  t.Added(Def("wf2", "/var/log/a.log", "other", {"b"}));  // the same source, a linked label
  t.AddFence();
  t.Alert(Record("errors", "/var/log/a.log"));
  t.Fence();
  ASSERT_TRUE(t.w->Stop(Background()));
  // The sum is checked so that the test does not depend on which of the two workflows is asked.
  EXPECT_EQ(t.wf1->Alerts().size() + t.wf2->Alerts().size(), 1u);
  const auto lines = t.log->Messages();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("is skipping enqueueing an alert for srcName in workflow") != std::string::npos &&
           l.find("Alert: {Type: FQAC:111111 FqacPath: MetricName:errors ") != std::string::npos;
  })) << ::testing::PrintToString(lines);
}

TEST(CaptureFlushWatcher, RemovalTakesTheSourceOutOfEveryWorkflow) {
  Watcher t("tag_per_source");
  t.Added(Def("wf1", "/var/log/a.log", "errors"));
  t.Added(Def("wf2", "/var/log/a.log", "errors"));
  t.Added(Def("wf1", "/var/log/b.log", "errors"));
  // The removal names wf1 only, yet a.log goes from wf2 as well. What stays under "errors" is
  // b.log in wf1, so the alert for a.log still causes one request, for b.log.
  t.Removed(Def("wf1", "/var/log/a.log", "errors"));
  t.AddFence();
  t.Alert(Record("errors", "/var/log/a.log"));
  t.Fence();
  ASSERT_TRUE(t.w->Stop(Background()));
  EXPECT_EQ(t.wf1->Sources().size(), 1u);
  EXPECT_THAT(t.wf1->Sources().at(0), ::testing::EndsWith("b.log"));
  EXPECT_TRUE(t.wf2->Sources().empty());
}

// The store is held before the alert is sent and Stop is called only once the request is inside
// it, so the flush is certain to be waiting. The store returns when its context ends, keeps
// nothing, and the alert is counted as dropped.
TEST(CaptureFlushWatcher, StopEndsAFlushWaitingOnAStore) {
  Watcher t("tag_per_source");
  t.Added(Def("wf1", "/var/log/a.log", "errors"));
  t.wf1->Hold(true);
  t.Alert(Record("errors", "/var/log/a.log"));
  ASSERT_TRUE(t.wf1->WaitWaiting());
  ASSERT_TRUE(t.w->Stop(Background()));  // returns although the store never takes it
  EXPECT_TRUE(t.wf1->Alerts().empty());
  EXPECT_EQ(t.w->Health().Metrics.Find("dropped_alert_count")->AsInt64(), 1);
  // After the stop events change nothing.
  t.wf1->Hold(false);
  t.Alert(Record("errors", "/var/log/a.log"));
  EXPECT_TRUE(t.wf1->Alerts().empty());
}

// Start succeeds in this mode, as the fixture checks, but no subscription for alerts appears on
// the bus. Health still reports the component and the configured mode.
TEST(CaptureFlushWatcher, AggregatorModeSubscribesNothing) {
  Watcher t("tag_all", "aggregator");
  EXPECT_FALSE(t.bus->HasTopic(model::kAlertTriggeredEvent, ""));
  auto h = t.w->Health();
  EXPECT_EQ(h.Metrics.Find("component")->AsText().value_or(""), "capture_flush_watcher");
  EXPECT_EQ(h.Metrics.Find("mode")->AsText().value_or(""), "tag_all");
  EXPECT_TRUE(t.log->Has("is started in no-op mode because agent mode is aggregator"));
}


// A backend that answers the alert and finding queries from scripts, keeps each query's window
// and, while told to, holds a query until its context ends.
class PollAdmin final : public fq::test::ForwardingAdminClient {
 public:
  using Window = std::pair<WallTime, WallTime>;
  Result<std::vector<model::AlertRecord>> GetAlertsByTag(const Context& ctx, model::TimePoint from,
                                                         model::TimePoint to) override {
    return Answer(ctx, alert_windows_, alerts_, from, to);
  }
  Result<std::vector<model::FindingRecord>> GetMetricFindingsByTag(const Context& ctx,
                                                                   model::TimePoint from,
                                                                   model::TimePoint to) override {
    return Answer(ctx, finding_windows_, findings_, from, to);
  }
  // Answers are used up in the order they were added, one per query. They have to be queued before
  // the Tick that triggers the query, or that query gets an empty list.
  void AnswerAlerts(Result<std::vector<model::AlertRecord>> a) {
    std::lock_guard lock(mu_);
    alerts_.push_back(std::move(a));
  }
  void AnswerFindings(Result<std::vector<model::FindingRecord>> a) {
    std::lock_guard lock(mu_);
    findings_.push_back(std::move(a));
  }
  // No notify is needed here: a held query wakes every 5 ms and looks at the flag again.
  void Hold(bool on) {
    std::lock_guard lock(mu_);
    hold_ = on;
  }
  // Counts queries that have arrived, not ones that were answered. After it returns, the poller
  // may still be working on the answer, so effects of the answer need a wait of their own.
  bool WaitQueries(size_t alerts, size_t findings) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] {
      return alert_windows_.size() >= alerts && finding_windows_.size() >= findings;
    });
  }
  std::vector<Window> AlertWindows() const {
    std::lock_guard lock(mu_);
    return alert_windows_;
  }
  std::vector<Window> FindingWindows() const {
    std::lock_guard lock(mu_);
    return finding_windows_;
  }

 private:
  // Shared by both query kinds; the references are to members guarded by mu_. The wait lets go of
  // the mutex, so an alert query and a finding query can hang at the same time.
  template <class T>
  Result<std::vector<T>> Answer(const Context& ctx, std::vector<Window>& windows,
                                std::deque<Result<std::vector<T>>>& script, WallTime from,
                                WallTime to) {
    std::unique_lock lock(mu_);
    // Recorded before the hold and before the answer is chosen, so failed and hanging queries show
    // up in the windows too.
    windows.emplace_back(from, to);
    cv_.notify_all();
    while (hold_ && !ctx.IsDone()) cv_.wait_for(lock, 5ms);
    // Comes before the script is touched: a cancelled query does not use up an answer.
    if (ctx.IsDone()) return std::unexpected(*ctx.Err());
    // A query beyond the script succeeds with no records, so tests need not script the quiet polls
    // at their end.
    if (script.empty()) return std::vector<T>{};
    auto a = std::move(script.front());
    script.pop_front();
    return a;
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Window> alert_windows_, finding_windows_;
  std::deque<Result<std::vector<model::AlertRecord>>> alerts_;
  std::deque<Result<std::vector<model::FindingRecord>>> findings_;
  bool hold_ = false;
};

// Keeps the events of the topics it is subscribed to, in order of arrival. Events() returns a
// copy, so a test can walk through it while more events come in.
class Recorder final : public model::Subscriber {
 public:
  std::string Name() const override { return "recorder"; }
  void ProcessEvent(const model::EventData& e) override {
    std::lock_guard lock(mu_);
    events.push_back(e);
    cv_.notify_all();
  }
  bool Wait(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return events.size() >= n; });
  }
  std::vector<model::EventData> Events() {
    std::lock_guard lock(mu_);
    return events;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<model::EventData> events;
};

model::DataPreferences AlertIngest() {
  model::DataPreferences p;
  // Toggles starts out without a value, so it is given an empty map before the next line
  // dereferences it.
  p.Toggles.emplace();
  (*p.Toggles)["alert"] = {.Ingest = true};
  return p;
}

// Anything finer than a millisecond is cut off, so FromMs(Ms(t)) equals t only for times on a
// whole millisecond. Record timestamps use this unit.
int64_t Ms(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
WallTime FromMs(int64_t ms) { return WallTime(std::chrono::milliseconds(ms)); }

// The host decides how the alert poller treats the record: "me" is this agent's own and is passed
// over, any other name is a sibling.
model::AlertRecord HostAlert(std::string host, int64_t ts_ms) {
  auto a = Record("errors", "/var/log/a.log");
  a.Host = std::move(host);
  a.Timestamp = ts_ms;
  return a;
}

// Fixture for the pollers. Both recorders are subscribed before the watcher exists, so no
// announced event can be missed, and the agent's host is "me" to match the own records made with
// HostAlert.
struct Polling {
  FakeClock clock;
  std::shared_ptr<fq::test::CaptureLogger> log = std::make_shared<fq::test::CaptureLogger>();
  std::shared_ptr<model::event::Manager> bus = std::make_shared<model::event::Manager>(log);
  std::shared_ptr<PollAdmin> admin = std::make_shared<PollAdmin>();
  std::shared_ptr<rules::test::FakeAggregator> agg =
      std::make_shared<rules::test::FakeAggregator>();
  std::shared_ptr<AlertStore> wf1 = std::make_shared<AlertStore>();
  std::shared_ptr<Recorder> backend_alerts = std::make_shared<Recorder>();
  std::shared_ptr<Recorder> findings = std::make_shared<Recorder>();
  // The fake clock's time when the watcher was made. The first query window is measured from here,
  // not from Start.
  WallTime made;
  std::shared_ptr<CaptureFlushWatcher> w;

  Polling(std::string mode, std::string agent_mode, bool on_findings, Duration before_start = {}) {
    EXPECT_TRUE(bus->Subscribe(model::kBackendAlertTriggeredEvent, "", backend_alerts));
    EXPECT_TRUE(bus->Subscribe(model::kFindingTriggeredEvent, "", findings));
    made = clock.Now();
    w = NewCaptureFlushWatcher(NewStaticRuntime({.logger = log,
                                                 .clock = &clock,
                                                 .host = "me",
                                                 .fq_client = admin,
                                                 .agent_mode = agent_mode,
                                                 .attributes = std::make_shared<Tags>(),
                                                 .capture_flush_mode = std::move(mode),
                                                 .data_preferences = AlertIngest(),
                                                 .events = bus,
                                                 .aggregator = agg,
                                                 .archive_flush_on_metric_finding = on_findings}));
    // Moves the clock between construction and Start, which lets a test open a gap between the
    // two.
    clock.Advance(before_start);
    auto c = std::make_shared<ptypes::WorkflowContext>();
    c->Name = "wf1";
    c->Store = wf1;
    w->RegisterWorkflow(c);
    EXPECT_TRUE(w->Start(Background()));
    bus->Emit({.Type = std::string(model::kPipelineDefAddedEvent),
               .Scope = "",
               .Payload = Def("wf1", "/var/log/a.log", "errors"),
               .SyncMode = true});
  }
  ~Polling() { (void)w->Stop(Background()); }
  int64_t Metric(std::string_view name) {
    // A value that is not an integer turns into -1, which no counter check in these tests expects.
    return w->Health().Metrics.Find(name)->AsInt64().value_or(-1);
  }
  // One period of the pollers' clock; the ticker is re-armed before the poll runs.
  void Tick(Duration period) {
    // Advancing before a ticker exists would lose the tick, so this waits for one first. Being
    // armed does not mean that the previous poll has finished; tests wait for its query before
    // they tick again.
    ASSERT_TRUE(clock.WaitForArmed(1));
    clock.Advance(period);
  }
};

// Follows one window through five polls. The end is the current time; the start moves to the
// newest sibling's timestamp plus 1 ms, and stays where it was after a failure or when only own
// alerts came back.
TEST(CaptureFlushPollers, SiblingAlertsFlushAndMoveTheWindow) {
  Polling t("tag_per_source", "standalone", false);
  const WallTime start = t.made - 2s;
  // All record times are offsets from T, one second after construction, so they fall inside the
  // first window.
  const int64_t T = Ms(t.made) + 1000;
  // Poll 1: alerts of this host only; poll 2: two siblings at T and T + 5 ms, and one of ours;
  // poll 3: a failure; poll 4: a sibling stamped an hour ahead of the clock.
  t.admin->AnswerAlerts(std::vector{HostAlert("me", T)});
  // The siblings are at T and T + 5 and the own record at T + 9. The next start is T + 6: taking
  // the own record into account would give T + 10. The newest sibling is also the last here, the
  // oldest the first.
  t.admin->AnswerAlerts(std::vector{HostAlert("b", T), HostAlert("me", T + 9), HostAlert("c", T + 5)});
  t.admin->AnswerAlerts(std::unexpected(Errorf("backend down")));
  // One hour ahead, while the poll's window ends at made + 40 s. The next start is capped at that
  // end; without the cap, alerts of the coming hour would fall before the window.
  t.admin->AnswerAlerts(std::vector{HostAlert("b", Ms(t.made) + 3'600'000)});

  t.Tick(10s);
  ASSERT_TRUE(t.admin->WaitQueries(1, 0));
  t.Tick(10s);
  ASSERT_TRUE(t.admin->WaitQueries(2, 0));
  ASSERT_TRUE(t.wf1->WaitAlerts(2));
  ASSERT_TRUE(t.backend_alerts->Wait(2));
  t.Tick(10s);
  ASSERT_TRUE(t.admin->WaitQueries(3, 0));
  t.Tick(10s);
  ASSERT_TRUE(t.admin->WaitQueries(4, 0));
  ASSERT_TRUE(t.wf1->WaitAlerts(3));
  t.Tick(10s);
  ASSERT_TRUE(t.admin->WaitQueries(5, 0));

  const auto windows = t.admin->AlertWindows();
  struct Row {
    WallTime from, to;
  };
  const Row want[] = {
      {start, t.made + 10s},         // construction minus 2 s
      {start, t.made + 20s},         // own alerts alone leave the window where it was
      {FromMs(T + 6), t.made + 30s},  // the newest sibling + 1 ms
      {FromMs(T + 6), t.made + 40s},  // a failed query asks for the same window again
      {t.made + 40s, t.made + 50s},   // a record from the future moves it only to the window's end
  };
  // at() throws if fewer windows were recorded than expected, which ends the test instead of
  // comparing garbage.
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(windows.at(i).first, want[i].from);
    EXPECT_EQ(windows.at(i).second, want[i].to);
  }
  EXPECT_EQ(t.Metric("siblingAlertCount"), 3);
  EXPECT_EQ(t.wf1->Sources(), std::vector<std::string>(3, "/var/log/a.log"));
  // Announced synchronously, each before it was queued, without this host's.
  const auto events = t.backend_alerts->Events();
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events) {
    EXPECT_TRUE(e.SyncMode);
    EXPECT_NE(e.Payload.As<model::AlertRecord>()->Host, "me");
  }
  EXPECT_TRUE(t.log->Has("failed to get alerts. Log flushing for same tag alerts might be delayed"));
}

// The first query still reaches back to construction, a little over two hours. Once it has been
// answered the bound applies: its window ended at made + 2 h + 10 s, so the second starts at made
// + 1 h + 10 s, even though the answer was empty.
TEST(CaptureFlushPollers, WindowNeverStartsMoreThanAnHourBack) {
  Polling t("tag_all", "", false, 2h);
  t.Tick(10s);
  ASSERT_TRUE(t.admin->WaitQueries(1, 0));
  t.Tick(10s);
  ASSERT_TRUE(t.admin->WaitQueries(2, 0));
  const auto windows = t.admin->AlertWindows();
  EXPECT_EQ(windows.at(0).first, t.made - 2s);
  EXPECT_EQ(windows.at(1).first, windows.at(0).second - 1h);
}

// Counts pollers by their armed tickers. A tag mode brings one, flushing on findings adds another,
// and the aggregator agent mode runs none whatever the other settings say.
TEST(CaptureFlushPollers, WhichPollersRun) {
  struct Case {
    std::string mode, agent_mode;
    bool on_findings;
    size_t armed;  // the pollers' tickers
  };
  const Case cases[] = {
      {"tag_per_source", "standalone", false, 1}, {"tag_all", "standalone", true, 2},
      {"local_per_source", "standalone", false, 0}, {"local_per_source", "standalone", true, 1},
      {"tag_per_source", "processor", false, 1},    {"tag_all", "aggregator", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.agent_mode);
    Polling t(c.mode, c.agent_mode, c.on_findings);
    // Waiting gives the pollers time to arm; the exact comparison below then catches one too many.
    // With zero expected there is nothing to wait for.
    if (c.armed > 0) {
      EXPECT_TRUE(t.clock.WaitForArmed(c.armed));
    }
    EXPECT_EQ(t.clock.Armed(), c.armed);
  }
}

// An answer with n identical alerts and the sequence number to ask from next. The two arguments
// are independent, so a test can make the number grow by more than the alerts delivered.
rpc::v1::GetAlertsResponse AggAnswer(int n, int64_t next) {
  rpc::v1::GetAlertsResponse r;
  for (int i = 0; i < n; ++i) {
    // The new element is owned by the response; the pointer is only for filling it in.
    auto* a = r.add_alerts();
    a->set_fqac("222222");
    a->set_metric_name("errors");
    a->set_source_type("File");
    a->set_source_name("/var/log/a.log");
    a->set_logical_source_name("web");
  }
  r.set_next_seq_no(next);
  return r;
}

// The gap in sequence numbers shows the loss. From 5 to 10 there should be five alerts, three
// came, so two are missed. A next number below the current one, 2 after 10, is taken as a restart:
// its alert is used, no loss is counted and the sequence goes on from 2.
TEST(CaptureFlushPollers, AggregatorSequence) {
  Polling t("local_per_source", "processor", false);
  t.agg->AnswerAlerts(AggAnswer(2, 5));   // the first answer only sets the sequence
  t.agg->AnswerAlerts(AggAnswer(3, 10));  // 3 of 5: 2 missed
  t.agg->AnswerAlerts(std::unexpected(Errorf("aggregator down")));
  t.agg->AnswerAlerts(AggAnswer(1, 2));  // the aggregator started again: nothing missed
  t.agg->AnswerAlerts(AggAnswer(0, 2));
  for (size_t i = 1; i <= 5; ++i) {
    t.Tick(5s);
    ASSERT_TRUE(t.agg->WaitForAlertQueries(i));
  }
  ASSERT_TRUE(t.wf1->WaitAlerts(4));
  // A sixth query shows that the fifth answer has been dealt with, and which number it left
  // behind.
  t.Tick(5s);
  ASSERT_TRUE(t.agg->WaitForAlertQueries(6));
  // The first query asks from 0. The second 10 is the query after the failure, which asks again
  // from the same place.
  EXPECT_EQ(t.agg->AlertFroms(), (std::vector<int64_t>{0, 5, 10, 10, 2, 2}));
  // Three alerts from the second answer and one after the restart; the two in the first answer are
  // neither counted nor flushed.
  EXPECT_EQ(t.Metric("aggregatorAlertCount"), 4);
  EXPECT_EQ(t.Metric("aggregatorMissedAlertCount"), 2);
  EXPECT_TRUE(t.log->Has("missed 2 alerts from aggregator"));
  EXPECT_TRUE(t.log->Has("failed to get alerts from aggregator"));
  EXPECT_EQ(t.backend_alerts->Events().size(), 4u);
  EXPECT_EQ(t.wf1->Alerts().size(), 4u);
}

// A whole answer becomes one event whose payload is the list of findings. Unlike alerts, findings
// of this host count as well, both in the payload and for the next window.
TEST(CaptureFlushPollers, FindingsBecomeFindingEvents) {
  Polling t("local_per_source", "standalone", true);
  const int64_t T = Ms(t.made) + 1000;
  model::FindingRecord f1, f2;
  f1.Timestamp = T;
  f1.Host = "me";
  f2.Timestamp = T + 5;
  f2.Host = "b";
  t.admin->AnswerFindings(std::unexpected(Errorf("backend down")));
  // The newer record comes first on purpose: the next start is T + 6, so the poller has to look
  // for the latest timestamp and not take the last record's.
  t.admin->AnswerFindings(std::vector{f2, f1});
  t.Tick(60s);
  ASSERT_TRUE(t.admin->WaitQueries(0, 1));
  t.Tick(60s);
  ASSERT_TRUE(t.findings->Wait(1));
  t.Tick(60s);
  ASSERT_TRUE(t.admin->WaitQueries(0, 3));
  const auto windows = t.admin->FindingWindows();
  EXPECT_EQ(windows.at(0).first, t.made - 2s);
  EXPECT_EQ(windows.at(1).first, t.made - 2s);  // the failed window again
  EXPECT_EQ(windows.at(2).first, FromMs(T + 6));
  const auto events = t.findings->Events();
  ASSERT_EQ(events.size(), 1u);  // none for the failure
  const auto* list = events[0].Payload.As<std::vector<model::FindingRecord>>();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->size(), 2u);  // not filtered by host, passed on whole
  EXPECT_TRUE(t.log->Has("failed to get metric findings"));
  EXPECT_TRUE(t.admin->AlertWindows().empty());
}

// The fake queries would hang for good, so Stop can return only by ending their contexts. Waiting
// for one query of each kind first makes sure that both pollers really are inside.
TEST(CaptureFlushPollers, StopCutsAHangingQueryShort) {
  Polling t("tag_all", "standalone", true);
  t.admin->Hold(true);
  ASSERT_TRUE(t.clock.WaitForArmed(2));
  t.clock.Advance(60s);  // both pollers fall due and hang in their queries
  ASSERT_TRUE(t.admin->WaitQueries(1, 1));
  // Taken from the real clock, because the fake one stands still and would show no time passing.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(t.w->Stop(Background()));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  EXPECT_TRUE(t.backend_alerts->Events().empty());
  EXPECT_TRUE(t.findings->Events().empty());
}


TEST(CaptureFlushPollers, StopWhileAPollerWaitsOnAFullQueue) {
  Polling t("tag_per_source", "standalone", false);
  t.wf1->Hold(true);  // the main task's first flush waits on the store
  std::vector<model::AlertRecord> many;
  // Twelve is the first alert in the store, ten in the queue and one more that finds no room.
  for (int i = 0; i < 12; ++i) many.push_back(HostAlert("b", Ms(t.made) + i));
  t.admin->AnswerAlerts(many);
  t.Tick(10s);
  // An alert is announced before it is queued, so the twelfth event arrives although its alert is
  // stuck. This is what makes the full queue visible to the test.
  ASSERT_TRUE(t.backend_alerts->Wait(12));  // the twelfth waits for room in the queue
  ASSERT_TRUE(t.wf1->WaitWaiting());
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(t.w->Stop(Background()));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
  EXPECT_TRUE(t.wf1->Alerts().empty());
  // The flush cut short at the store, the alert waiting for room and the ten queued.
  EXPECT_EQ(t.Metric("dropped_alert_count"), 12);
  EXPECT_EQ(t.Metric("siblingAlertCount"), 12);
}

// ---- the pollers through the backend client, against the fake backend ----------------------

constexpr const char* kBackendKey = "3e9a1c5f-7b2d-4e8a-9c6f-1d3b5a7e9f20";

// The client's query form of a time: UTC with milliseconds and "Z".
std::string QueryTime(WallTime t) {
  // Split into whole seconds for the calendar fields and a remainder for the fraction: 1500 ms
  // gives second 1 and the ending ".500Z". The tm fields count years from 1900 and months from 0,
  // hence the two corrections below.
  const int64_t ms = Ms(t);
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return Sprintf("%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
}

// A query's parameters, unescaped.
std::map<std::string, std::string> QueryOf(std::string_view q) {
  std::map<std::string, std::string> out;
  // Decodes "%3A" to ":" and "+" to a space. The hex digits go through stoi, which throws if they
  // do not start with a hex number.
  auto unescape = [](std::string_view v) {
    std::string r;
    for (size_t i = 0; i < v.size(); ++i) {
      // Needs two characters after the percent sign; one that stands too close to the end is
      // copied as it is. The extra step of 2 skips the digits, and the loop's own step the sign.
      if (v[i] == '%' && i + 2 < v.size()) {
        r.push_back(static_cast<char>(std::stoi(std::string(v.substr(i + 1, 2)), nullptr, 16)));
        i += 2;
      } else {
        r.push_back(v[i] == '+' ? ' ' : v[i]);
      }
    }
    return r;
  };
  while (!q.empty()) {
    const size_t amp = q.find('&');
    std::string_view kv = q.substr(0, amp);
    const size_t eq = kv.find('=');
    // A parameter without "=" gets an empty value, and a repeated name keeps its last one.
    // "from=a%3Ab&x" gives from as "a:b" and x as "".
    out[unescape(kv.substr(0, eq))] = eq == std::string_view::npos ? "" : unescape(kv.substr(eq + 1));
    // The last parameter has no "&" after it, so the rest becomes empty and the loop ends; adding
    // 1 to npos would start over from the beginning.
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
  }
  return out;
}

template <class T>
std::string JsonList(const std::vector<T>& records) {
  std::string out = "[";
  for (const auto& r : records) {
    // Beyond the opening bracket something has been written already, so a comma is due. An empty
    // list comes out as "[]".
    if (out.size() > 1) out += ",";
    out += *codec::EncodeJson(r);
  }
  return out + "]";
}

// The same wiring as Polling, but queries travel over HTTP through the real client. The backend is
// declared first and so outlives the other members, and the destructor stops the pollers before
// any member goes away.
struct BackendPolling {
  fq::test::FakeBackend backend{kBackendKey};
  FakeClock clock;
  std::shared_ptr<fq::test::CaptureLogger> log = std::make_shared<fq::test::CaptureLogger>();
  std::shared_ptr<model::event::Manager> bus = std::make_shared<model::event::Manager>(log);
  std::shared_ptr<AlertStore> wf1 = std::make_shared<AlertStore>();
  std::shared_ptr<Recorder> backend_alerts = std::make_shared<Recorder>();
  std::shared_ptr<Recorder> findings = std::make_shared<Recorder>();
  WallTime made;
  std::shared_ptr<CaptureFlushWatcher> w;

  BackendPolling(std::string mode, bool on_findings) {
    // Has to come before the client is made, which is given the backend's URL.
    EXPECT_TRUE(backend.Start());
    backend::client::Options opts;
    // The same name as the watcher's host, so client and watcher agree on who "me" is.
    opts.host_source = [] { return std::string("me"); };
    auto client = backend::client::Client::NewClient(
        std::make_shared<backend::client::StaticRuntime>("t1", kBackendKey), *log, backend.URL(),
        kBackendKey, false, std::move(opts));
    EXPECT_TRUE(client) << client.error().message();
    EXPECT_TRUE(bus->Subscribe(model::kBackendAlertTriggeredEvent, "", backend_alerts));
    EXPECT_TRUE(bus->Subscribe(model::kFindingTriggeredEvent, "", findings));
    made = clock.Now();
    w = NewCaptureFlushWatcher(NewStaticRuntime({.logger = log,
                                                 .clock = &clock,
                                                 .host = "me",
                                                 .fq_client = *client,
                                                 .agent_mode = "standalone",
                                                 .attributes = std::make_shared<Tags>(),
                                                 .capture_flush_mode = std::move(mode),
                                                 .data_preferences = AlertIngest(),
                                                 .events = bus,
                                                 .archive_flush_on_metric_finding = on_findings}));
    auto c = std::make_shared<ptypes::WorkflowContext>();
    c->Name = "wf1";
    c->Store = wf1;
    w->RegisterWorkflow(c);
    EXPECT_TRUE(w->Start(Background()));
    bus->Emit({.Type = std::string(model::kPipelineDefAddedEvent),
               .Scope = "",
               .Payload = Def("wf1", "/var/log/a.log", "errors"),
               .SyncMode = true});
  }
  ~BackendPolling() { (void)w->Stop(Background()); }
  void Tick(Duration period) {
    ASSERT_TRUE(clock.WaitForArmed(1));
    clock.Advance(period);
  }
  // Waits for the backend to have seen `n` queries of `resource`.
  bool WaitRequests(std::string_view resource, size_t n) {
    // The limit runs on the real clock, as the fake clock moves only when a test advances it.
    // Requests are counted from the start of the fixture.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (backend.Requests(resource).size() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);  // polling the fake's record
    }
    return true;
  }
  std::map<std::string, std::string> Query(std::string_view resource, size_t i) {
    // The index counts this resource's requests from 0, and at() throws for one that has not
    // arrived; wait with WaitRequests first.
    return QueryOf(backend.Requests(resource).at(i).query);
  }
};

// Repeats the window rules on the wire, where a failure is an HTTP status and times are text.
// Request i is compared with poll i, so the test also depends on a refused query not being sent
// again within the same poll.
TEST(CaptureFlushBackendPollers, SiblingAlertsThroughTheBackendClient) {
  BackendPolling t("tag_per_source", false);
  const int64_t T = Ms(t.made) + 1000;
  t.backend.SetBody("alerts", JsonList(std::vector{HostAlert("b", T), HostAlert("me", T + 9)}));
  t.Tick(10s);
  ASSERT_TRUE(t.wf1->WaitAlerts(1));  // the sibling's alert only
  ASSERT_TRUE(t.backend_alerts->Wait(1));
  // A refused query asks for the same window again; an empty answer moves nothing.
  t.backend.Script("alerts", {400});
  t.Tick(10s);
  ASSERT_TRUE(t.WaitRequests("alerts", 2));
  // Set only once the refused request has been seen. With the old body still in place, the next
  // poll would bring the sibling's alert again and cause a second capture request.
  t.backend.SetBody("alerts", "[]");
  t.Tick(10s);
  ASSERT_TRUE(t.WaitRequests("alerts", 3));
  t.Tick(10s);
  ASSERT_TRUE(t.WaitRequests("alerts", 4));

  struct Row {
    WallTime from, to;
  };
  const Row want[] = {
      {t.made - 2s, t.made + 10s},
      {FromMs(T + 1), t.made + 20s},  // the newest sibling + 1 ms; this host's is not counted
      {FromMs(T + 1), t.made + 30s},  // after the refusal, the same start
      {FromMs(T + 1), t.made + 40s},
  };
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    auto q = t.Query("alerts", i);
    EXPECT_EQ(q["from"], QueryTime(want[i].from));
    EXPECT_EQ(q["to"], QueryTime(want[i].to));
    EXPECT_EQ(q["tag"], "t1");
    EXPECT_EQ(t.backend.Requests("alerts").at(i).header.Get("X-FQ-Config-Id"), kBackendKey);
  }
  EXPECT_EQ(t.wf1->Alerts().size(), 1u);
  EXPECT_EQ(t.wf1->Sources(), std::vector<std::string>{"/var/log/a.log"});
  EXPECT_EQ(t.backend_alerts->Events().at(0).Payload.As<model::AlertRecord>()->Host, "b");
  EXPECT_TRUE(t.log->Has("failed to get alerts. Log flushing for same tag alerts might be delayed"));
  EXPECT_TRUE(t.backend.Requests("findings").empty());
}

// The window moves past the newest finding, T + 5 from host "b", to T + 6. Waiting for the event
// before changing the body makes sure that the first answer was the one with the two records.
TEST(CaptureFlushBackendPollers, MetricFindingsThroughTheBackendClient) {
  BackendPolling t("local_per_source", true);
  const int64_t T = Ms(t.made) + 1000;
  model::FindingRecord f1, f2;
  f1.Timestamp = T;
  f1.Host = "me";
  f2.Timestamp = T + 5;
  f2.Host = "b";
  t.backend.SetBody("findings", JsonList(std::vector{f1, f2}));
  t.Tick(60s);
  ASSERT_TRUE(t.findings->Wait(1));
  t.backend.SetBody("findings", "[]");
  t.Tick(60s);
  ASSERT_TRUE(t.WaitRequests("findings", 2));
  auto q0 = t.Query("findings", 0);
  EXPECT_EQ(q0["from"], QueryTime(t.made - 2s));
  EXPECT_EQ(q0["to"], QueryTime(t.made + 60s));
  EXPECT_EQ(q0["sub_type"], "metric_alert_finding");
  EXPECT_EQ(q0["tag"], "t1");
  EXPECT_EQ(t.Query("findings", 1)["from"], QueryTime(FromMs(T + 6)));
  const auto* list = t.findings->Events().at(0).Payload.As<std::vector<model::FindingRecord>>();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->size(), 2u);
  EXPECT_TRUE(t.backend.Requests("alerts").empty()) << "local modes poll no sibling alerts";
}

}  // namespace
}  // namespace fq::workflow::reporters::test
