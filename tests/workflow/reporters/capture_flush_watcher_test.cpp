#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fq/model/event/manager.h"
#include "fq/workflow/reporters/reporters.h"
#include "support/capture_logger.h"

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
  Result<void> EnqueueAlert(const Context& ctx, std::shared_ptr<metrics::Alert> a) override {
    std::unique_lock lock(mu_);
    ++waiting;
    cv_.notify_all();
    while (hold_ && !ctx.IsDone()) cv_.wait_for(lock, 5ms);
    --waiting;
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
  void RegisterContextSource(std::string_view, std::shared_ptr<model::ContextProvider>) override {}
  void RegisterDropRateRecorder(const model::SourceDef&,
                                std::shared_ptr<metrics::ratelimit::DropRateRecorder>) override {}
  void RegisterRuleContextSource(std::string_view, std::string_view, std::string_view,
                                 std::string_view,
                                 std::shared_ptr<model::ContextProvider>) override {}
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
    for (const auto& a : alerts_) out.push_back(a->Metrics.at(0).Metric->SourceName);
    return out;
  }
  bool WaitAlerts(size_t n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return alerts_.size() >= n; });
  }
  bool WaitWaiting() const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return waiting > 0; });
  }
  void Hold(bool on) {
    std::lock_guard lock(mu_);
    hold_ = on;
    cv_.notify_all();
  }
  int waiting = 0;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::shared_ptr<metrics::Alert>> alerts_;
  bool hold_ = false;
};

class Tags final : public model::AttributeProvider {
 public:
  model::ObservationAttributes Get(std::string_view) override { return {}; }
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

model::PipelineDef Def(std::string workflow, std::string path, std::string rule,
                       std::vector<std::string> labels = {}) {
  model::PipelineDef d;
  d.Workflow = std::move(workflow);
  d.Source.Tag = "tag";
  d.Source.Host = "host";
  d.Source.Type = "File";
  d.Source.Path = std::move(path);
  for (auto& l : labels) d.Source.Labels[l] = true;
  model::RegexRule r;
  r.Name = std::move(rule);
  d.Rule.Regexes.push_back(std::move(r));
  return d;
}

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

struct Watcher {
  FakeClock clock;
  std::shared_ptr<fq::test::CaptureLogger> log =
      std::make_shared<fq::test::CaptureLogger>();
  std::shared_ptr<model::event::Manager> bus = std::make_shared<model::event::Manager>(log);
  std::shared_ptr<AlertStore> wf1 = std::make_shared<AlertStore>();
  std::shared_ptr<AlertStore> wf2 = std::make_shared<AlertStore>();
  // A workflow of its own whose source only its own alerts reach: once its capture request
  // arrives, every alert before it has been handled.
  std::shared_ptr<AlertStore> fence = std::make_shared<AlertStore>();
  size_t fences = 0;
  std::shared_ptr<CaptureFlushWatcher> w;

  explicit Watcher(std::string mode, std::string agent_mode = "standalone",
                   model::CaptureFlushCustom custom = {}) {
    w = NewCaptureFlushWatcher(NewStaticRuntime({.logger = log,
                                                 .clock = &clock,
                                                 .agent_mode = agent_mode,
                                                 .attributes = std::make_shared<Tags>(),
                                                 .capture_flush_custom = std::move(custom),
                                                 .capture_flush_mode = std::move(mode),
                                                 .events = bus}));
    EXPECT_TRUE(w->Start(Background()));
    for (auto [name, store] : {std::pair{"wf1", wf1}, {"wf2", wf2}, {"fence", fence}}) {
      auto c = std::make_shared<ptypes::WorkflowContext>();
      c->Name = name;
      c->Store = store;
      w->RegisterWorkflow(c);
    }
  }
  ~Watcher() { (void)w->Stop(Background()); }
  void AddFence() { Added(Def("fence", "/var/log/fence.log", "fence")); }
  void Fence() {
    Alert(Record("fence", "/var/log/fence.log"));
    ASSERT_TRUE(fence->WaitAlerts(++fences));
  }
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
      ASSERT_TRUE(t.wf1->WaitAlerts(1));
      for (size_t n = 0; n < 100 && t.wf1->Alerts().size() + t.wf2->Alerts().size() < 3; ++n) {
        (void)t.wf2->WaitAlerts(3 - t.wf1->Alerts().size());
      }
    } else if (c.mode != "unknown") {
      t.Fence();
    }
    ASSERT_TRUE(t.w->Stop(Background()));
    std::vector<std::string> got1, got2;
    for (auto& s : t.wf1->Sources()) got1.push_back(s.substr(s.rfind('/') + 1));
    for (auto& s : t.wf2->Sources()) got2.push_back(s.substr(s.rfind('/') + 1));
    // The all modes ask every source name once, in the first workflow met.
    if (c.mode.ends_with("_all")) {
      std::vector<std::string> all = got1;
      all.insert(all.end(), got2.begin(), got2.end());
      EXPECT_THAT(all, ::testing::UnorderedElementsAre("a.log", "b.log", "c.log"));
    } else {
      EXPECT_EQ(got1, c.wf1);
      EXPECT_EQ(got2, c.wf2);
    }
  }
}

TEST(CaptureFlushWatcher, CaptureRequestsSkipNotifyAndNameTheMetric) {
  Watcher t("local_per_source");
  t.Added(Def("wf1", "/var/log/a.log", "errors"));
  t.Alert(Record("errors.anomaly1", "/var/log/a.log"));
  ASSERT_TRUE(t.wf1->WaitAlerts(1));
  ASSERT_TRUE(t.w->Stop(Background()));
  auto alerts = t.wf1->Alerts();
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
  EXPECT_EQ(a.Metrics[0].Timestamp, 1'704'067'200'000'000'000);
}

TEST(CaptureFlushWatcher, CustomGroupsAskLinkedLabelsFirstElseTheFallback) {
  model::CaptureFlushCustom custom;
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

TEST(CaptureFlushWatcher, RemovalTakesTheSourceOutOfEveryWorkflow) {
  Watcher t("tag_per_source");
  t.Added(Def("wf1", "/var/log/a.log", "errors"));
  t.Added(Def("wf2", "/var/log/a.log", "errors"));
  t.Added(Def("wf1", "/var/log/b.log", "errors"));
  t.Removed(Def("wf1", "/var/log/a.log", "errors"));
  t.AddFence();
  t.Alert(Record("errors", "/var/log/a.log"));
  t.Fence();
  ASSERT_TRUE(t.w->Stop(Background()));
  EXPECT_EQ(t.wf1->Sources().size(), 1u);
  EXPECT_THAT(t.wf1->Sources().at(0), ::testing::EndsWith("b.log"));
  EXPECT_TRUE(t.wf2->Sources().empty());
}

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

TEST(CaptureFlushWatcher, AggregatorModeSubscribesNothing) {
  Watcher t("tag_all", "aggregator");
  EXPECT_FALSE(t.bus->HasTopic(model::kAlertTriggeredEvent, ""));
  auto h = t.w->Health();
  EXPECT_EQ(h.Metrics.Find("component")->AsText().value_or(""), "capture_flush_watcher");
  EXPECT_EQ(h.Metrics.Find("mode")->AsText().value_or(""), "tag_all");
  EXPECT_TRUE(t.log->Has("is started in no-op mode because agent mode is aggregator"));
}

}  // namespace
}  // namespace fq::workflow::reporters::test
