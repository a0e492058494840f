// The multi-notifier's fan-out, saving and announcing, its own suppressor and the global mode.
#include "fq/output/notify/multi_notifier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "fq/base/clock.h"
#include "output/notify/notify_fakes.h"
#include "support/capture_logger.h"
#include "support/eventually.h"
#include "support/observation_pusher.h"

namespace fq::output::notify {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::RecordingEvents;
using testing::ScriptedNotifier;
using testing::SimilarAlertsClient;

model::ObservationAttributes Alert(std::string name = "errors.count") {
  model::ObservationAttributes a;
  a.Name = std::move(name);
  a.Source = "src-1";
  a.SourceName = "app.log";
  a.SourceType = "File";
  a.CustomTags = {{"app", "billing"}, {"region", "eu"}};
  return a;
}

std::vector<model::NotifyObject> Objects(std::string fqac = "abc") {
  std::vector<model::NotifyObject> o = {{"CurrentValue", "12.5"}, {"ThresholdValue", "10"}};
  if (!fqac.empty()) o.push_back({"FQAC", fqac});
  return o;
}

class MultiNotifierTest : public ::testing::Test {
 protected:
  MultiNotifierTest() {
    view_.tag = "t1";
    view_.config_id = "key-1";
    view_.host = "h1";
    view_.logger = log_.logger;
    view_.clock = &clock_;
    view_.alert_pusher = pusher_;
    view_.event_manager = events_;
  }
  std::shared_ptr<MultiNotifier> Make(std::vector<std::shared_ptr<model::StoppableNotifier>> n) {
    auto m = MultiNotifier::New(view_, "wf", std::move(n), nullptr);
    EXPECT_TRUE(m) << m.error().message();
    return m ? *m : nullptr;
  }

  FakeClock clock_{WallTime(std::chrono::milliseconds(1714557600000))};
  fq::test::CaptureLogger log_{{.trace = true}};
  std::shared_ptr<fq::test::ObservationPusher> pusher_ =
      std::make_shared<fq::test::ObservationPusher>();
  std::shared_ptr<RecordingEvents> events_ = std::make_shared<RecordingEvents>();
  IntegrationView view_;
};

struct FanOutCase {
  const char* name;
  std::vector<model::NotifyResult> answers;  // none: the workflow has no trigger notifier
  std::vector<std::string> alerts;           // alert names sent in order
  std::string fqac;
  bool want_suppressed;  // of the last alert
  bool want_error;
  size_t want_saved;
};

TEST_F(MultiNotifierTest, FanOutTable) {
  const model::NotifyResult sent{.Error = std::nullopt, .WasSuppressed = false};
  const model::NotifyResult held{.Error = std::nullopt, .WasSuppressed = true};
  const model::NotifyResult failed{.Error = Error("boom"), .WasSuppressed = false};
  const FanOutCase cases[] = {
      {"no notifier, first alert", {}, {"errors.count"}, "abc", false, false, 1},
      {"no notifier, one key for errors.count and errors.rate",
       {},
       {"errors.count", "errors.rate"},
       "abc",
       true,
       false,
       1},
      {"one suppressed, one not", {held, sent}, {"errors.count"}, "abc", true, false, 1},
      {"all suppressed", {held, held}, {"errors.count"}, "abc", true, false, 0},
      {"a failing notifier still saves", {failed, sent}, {"errors.count"}, "abc", false, true, 1},
      {"no FQAC: nothing saved", {sent}, {"errors.count"}, "", false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pusher_->ClearAlerts();
    events_->events.clear();
    std::vector<std::shared_ptr<model::StoppableNotifier>> notifiers;
    for (const auto& a : c.answers) notifiers.push_back(std::make_shared<ScriptedNotifier>(a));
    auto m = Make(notifiers);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Name(), "MultiNotifier: wf");
    EXPECT_EQ(m->OwnSuppressor() != nullptr, c.answers.empty());
    model::NotifyResult last;
    for (const auto& name : c.alerts) last = m->Notify(Alert(name), Objects(c.fqac), "Anomaly");
    EXPECT_EQ(last.WasSuppressed, c.want_suppressed);
    EXPECT_EQ(last.Error.has_value(), c.want_error);
    EXPECT_EQ(pusher_->Alerts().size(), c.want_saved);
    ASSERT_EQ(events_->events.size(), c.want_saved) << "only saved alerts are announced";
    for (const auto& e : events_->events) {
      EXPECT_EQ(e.Type, "alert-triggered");
      EXPECT_EQ(e.Scope, "");
      EXPECT_FALSE(e.SyncMode);
    }
    EXPECT_TRUE(m->Stop(Background()));
    for (const auto& n : notifiers) EXPECT_EQ(static_cast<ScriptedNotifier&>(*n).stops, 1);
  }
  EXPECT_TRUE(log_.Has("Notify object doesn't have FQAC. Skipping saving alert"));
  EXPECT_TRUE(log_.Has(
      "is called with [{CurrentValue 12.5} {ThresholdValue 10} {FQAC abc}]. wasSuppressed: "));
}

TEST_F(MultiNotifierTest, SavedRecordAndFailedSave) {
  pusher_->Fail("backend down");
  view_.capture_size = 7;
  view_.capture_duration = 90s;
  auto m = Make({});
  auto objects = Objects();
  objects.push_back({"CurrentValue", "not a number"});  // a later object that does not parse
  objects.push_back({"ThresholdType", "above"});
  m->Notify(Alert(), objects, "Anomaly Detected.");
  ASSERT_EQ(pusher_->Alerts().size(), 1u);
  const model::AlertRecord r = pusher_->Alerts()[0];
  EXPECT_EQ(r.FQAC, "abc");
  EXPECT_EQ(r.Timestamp, 1714557600000);  // now, no "Timestamp" object
  EXPECT_EQ(r.Tag, "t1");
  EXPECT_EQ(r.Host, "h1");
  EXPECT_EQ(r.MetricName, "errors.count");
  EXPECT_EQ(r.SourceName, "app.log");
  EXPECT_EQ(r.Title, "Anomaly Detected.");
  EXPECT_EQ(r.App, "billing");
  EXPECT_EQ(r.Region, "eu");
  EXPECT_EQ(r.Environment, "");
  EXPECT_EQ(r.CurrentValue, 12.5) << "a value that does not parse keeps the earlier one";
  EXPECT_EQ(r.ThresholdValue, 10);
  EXPECT_EQ(r.ThresholdType, "above");
  EXPECT_EQ(r.CaptureSize, 7);
  EXPECT_EQ(r.CaptureDuration, "1m30s");
  EXPECT_EQ(events_->events.size(), 1u) << "the event goes out although saving failed";
  EXPECT_TRUE(log_.Has("Failed to save triggered alert to fernquill backend, err: backend down"));
}

TEST_F(MultiNotifierTest, TimestampObject) {
  auto n = std::make_shared<ScriptedNotifier>(model::NotifyResult{});
  auto m = Make({n});
  auto objects = Objects();
  objects.push_back({"Timestamp", "2024-05-01T10:00:07.250Z"});
  m->Notify(Alert(), objects, "t");
  ASSERT_EQ(pusher_->Alerts().size(), 1u);
  EXPECT_EQ(pusher_->Alerts()[0].Timestamp, 1714557607250);

  clock_.Advance(1s);
  objects.back().Value = "2024-05-01 10:00:07";
  objects.push_back({"Timestamp", "2024-05-01T10:00:07.250Z"});  // only the first is read
  m->Notify(Alert("other.count"), objects, "t");
  ASSERT_EQ(pusher_->Alerts().size(), 2u);
  EXPECT_EQ(pusher_->Alerts()[1].Timestamp, 1714557601000) << "an unreadable time is now";
  ASSERT_EQ(n->seen.size(), 2u);
  EXPECT_EQ(n->seen[1][3].Value, "0001-01-01T00:00:00.000Z") << "what every notifier sees";
  EXPECT_EQ(n->seen[1][4].Value, "2024-05-01T10:00:07.250Z");

  for (const char* bad : {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00.000+01:00",
                          "2024-13-01T10:00:00.000Z", "2024-05-01T10:00:00.0000Z"}) {
    EXPECT_FALSE(ParseAlertTimestamp(bad)) << bad;
  }
}

TEST_F(MultiNotifierTest, WindowAndModeSettings) {
  struct Case {
    const char* window;
    const char* mode;
    Duration want_window;
    model::SuppressionMode want_mode;
  };
  const Case cases[] = {
      {"", "", 30min, model::SuppressionMode::kLocal},
      {"0s", "", 20min, model::SuppressionMode::kLocal},
      {"5m", "global", 5min, model::SuppressionMode::kGlobal},
      {"", "Global", 30min, model::SuppressionMode::kLocal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window);
    view_.default_suppression_window = c.window;
    view_.suppression_mode = c.mode;
    auto m = Make({});
    ASSERT_TRUE(m && m->OwnSuppressor());
    EXPECT_EQ(m->OwnSuppressor()->Window(), c.want_window);
    EXPECT_EQ(m->OwnSuppressor()->Mode(), c.want_mode);
    EXPECT_TRUE(m->Stop(Background()));
  }
  view_.default_suppression_window = "abc";
  auto bad = MultiNotifier::New(view_, "wf", {}, nullptr);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(),
              HasSubstr("failed to parse FQ_DEFAULT_SUPPRESSION_WINDOW=\"abc\", err: "));
  // With a notifier the settings are not read.
  EXPECT_TRUE(MultiNotifier::New(
      view_, "wf", {std::make_shared<ScriptedNotifier>(model::NotifyResult{})}, nullptr));
}

TEST_F(MultiNotifierTest, GaugesMarkTheNotifiers) {
  fq::test::CaptureLogger quiet;
  auto registry = metrics::NewRegistry("notify-test", quiet);
  auto m = MultiNotifier::New(
      view_, "wf", {std::make_shared<ScriptedNotifier>(model::NotifyResult{})}, registry);
  ASSERT_TRUE(m);
  EXPECT_TRUE(registry->Values().contains("agent.workflows.wf.notifiers.ScriptedNotifier"));
  EXPECT_TRUE((*m)->Stop(Background()));
  EXPECT_FALSE(registry->Values().contains("agent.workflows.wf.notifiers.ScriptedNotifier"));
}

// ---- the suppressor's global mode ---------------------------------------------------------

class GlobalSuppressionTest : public MultiNotifierTest {
 protected:
  std::unique_ptr<Suppressor> MakeGlobal(SimilarAlertsClient::SimilarFn fn) {
    admin_ = std::make_shared<SimilarAlertsClient>(std::move(fn));
    view_.admin_client = admin_;
    auto s = Suppressor::New(view_, 30min, model::SuppressionMode::kGlobal);
    EXPECT_TRUE(s);
    return std::move(*s);
  }
  std::shared_ptr<SimilarAlertsClient> admin_;
};

TEST_F(GlobalSuppressionTest, BackendAlertInMillisecondsHoldsForTheRestOfTheWindow) {
  int answers = 0;
  auto s = MakeGlobal([&](const Context&) -> Result<std::vector<model::AlertRecord>> {
    if (answers++ > 0) return std::vector<model::AlertRecord>{};
    model::AlertRecord a, b;
    a.Timestamp = 1714557600000 - 25 * 60 * 1000;  // 25 minutes ago
    b.Timestamp = 1714557600000 - 20 * 60 * 1000;  // 20 minutes ago: the latest
    return std::vector<model::AlertRecord>{a, b};
  });
  EXPECT_TRUE(s->WasSuppressed(Alert()));
  EXPECT_TRUE(log_.Has(
      "Found a similar alert in the backend so suppressing this alert. observation: "
      "model.ObservationAttributes{Name:\"errors.count\", Source:\"src-1\", SourceType:\"File\", "
      "SourceName:\"app.log\", StatType:\"\", LogType:\"\", LogPattern:\"\", "
      "CustomTags:map[\"app\":\"billing\" \"region\":\"eu\"], Host:\"\"}"))
      << ::testing::PrintToString(log_.Messages());
  ASSERT_EQ(admin_->lookbacks.size(), 1u);
  EXPECT_EQ(admin_->lookbacks[0], 30min);
  clock_.Advance(9min);
  EXPECT_TRUE(s->WasSuppressed(Alert()));
  EXPECT_EQ(admin_->lookbacks.size(), 1u) << "the key is cached";
  clock_.Advance(4min);  // past the remaining 10 minutes and a sweep
  test::Eventually([&] { return !s->WasSuppressed(Alert()); }, 20s);
  EXPECT_FALSE(s->WasSuppressed(Alert())) << "the mark ends with the window";
  s->Stop();
  s->Stop();
}

TEST_F(GlobalSuppressionTest, SlowBackendTimesOutAfterFiveSeconds) {
  auto s = MakeGlobal([](const Context& ctx) -> Result<std::vector<model::AlertRecord>> {
    ctx.Done().Wait();
    return std::unexpected(*ctx.Err());
  });
  const size_t armed = clock_.Armed();
  bool suppressed = true;
  std::thread t([&] { suppressed = s->WasSuppressed(Alert()); });
  ASSERT_TRUE(clock_.WaitForArmed(armed + 1));
  clock_.Advance(5s);
  t.join();
  EXPECT_FALSE(suppressed);
  EXPECT_TRUE(
      log_.Has("so global suppression will not be honored, err: context deadline exceeded"));
  s->Stop();
}

}  // namespace
}  // namespace fq::output::notify
