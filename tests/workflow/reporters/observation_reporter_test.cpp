/*
 * Runs a started `ObservationReporter` between a fake store and recording outputs and checks its
 * two paths. On the timed path, a tick of the fake clock makes it take the queued groups from the
 * store and push them as one batch. On the alert path, an alert sent through the store's channel
 * goes to the notifier, and the context lines of its source are then pushed as a capture. The
 * reporter works concurrently with the test, so tests wait for a timer to be armed, for a push, or
 * for the next alert to be taken before they look at results. A notifier can suppress an alert,
 * and a delayed second capture may follow the first.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fq/workflow/reporters/reporters.h"
#include "fq/workflow/store/provider.h"
#include "workflow/forwarders/fixture.h"

namespace fq::workflow::reporters::test {
namespace {

using forwarders::test::RecordingPusher;
using namespace std::chrono_literals;

// The mutex guards the queue and the context, which the test fills while the reporter reads them.
// The alert channel does its own synchronising and stays outside the lock.
class FakeStore final : public ptypes::output::MetricProvider {
 public:
  Channel<std::shared_ptr<metrics::Alert>>& AlertsChannel() override { return alerts; }
  model::Observations DequeueAll() override {
    std::lock_guard lock(mu_);
    model::Observations out;
    // Swapping under the lock empties the queue in the same step, so each group is handed out once
    // even when ticks and `Stop` follow closely.
    out.Groups.swap(queued_);
    return out;
  }
  // Reading does not consume the lines, so a later capture of the same source sees them again. An
  // unknown source gives an empty list.
  std::vector<std::shared_ptr<model::Log>> ReadContext(std::string_view source) override {
    std::lock_guard lock(mu_);
    auto it = context_.find(std::string(source));
    return it == context_.end() ? std::vector<std::shared_ptr<model::Log>>{} : it->second;
  }
  void Queue(std::string name, double v) {
    auto g = std::make_shared<model::ObservationGroup>();
    g->Attributes = std::make_shared<model::ObservationAttributes>();
    g->Attributes->Name = std::move(name);
    auto o = std::make_shared<model::Observation>();
    o->FloatValue = v;
    g->Observations.push_back(std::move(o));
    std::lock_guard lock(mu_);
    queued_.push_back(std::move(g));
  }
  // Appends to what the source already has; an empty list therefore leaves earlier lines in place.
  void Context(std::string source, std::vector<model::Log> lines) {
    std::lock_guard lock(mu_);
    auto& c = context_[source];
    for (auto& l : lines) c.push_back(std::make_shared<model::Log>(std::move(l)));
  }
  Channel<std::shared_ptr<metrics::Alert>> alerts;

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<model::ObservationGroup>> queued_;
  std::map<std::string, std::vector<std::shared_ptr<model::Log>>> context_;
};

// Keeps copies of the arguments, as the references and the title's view need not outlive the call.
// A call is recorded before its result is made, so failed and suppressed notifications count too.
class RecordingNotifier final : public model::Notifier {
 public:
  struct Call {
    model::ObservationAttributes attrs;
    std::vector<model::NotifyObject> entries;
    std::string title;
  };
  model::NotifyResult Notify(const model::ObservationAttributes& a,
                             const std::vector<model::NotifyObject>& e,
                             std::string_view title) override {
    std::lock_guard lock(mu_);
    calls_.push_back({a, e, std::string(title)});
    return {fail ? std::optional<Error>(Error("webhook down")) : std::nullopt, suppress};
  }
  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Atomic because the test sets them while the reporter is already running.
  std::atomic<bool> suppress{false};
  std::atomic<bool> fail{false};

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

class FixedIDs final : public FqacIDGenerator {
 public:
  std::string Generate() override { return "123456"; }
};

class Attributes final : public model::AttributeProvider {
 public:
  // Echoes the source back, so the pushed group's `Source` shows what was asked for, such as
  // "group|errors.count".
  model::ObservationAttributes Get(std::string_view source) override {
    model::ObservationAttributes a;
    a.Name = "errors";
    a.Source = std::string(source);
    return a;
  }
  model::TagsData GetCustomTags(std::string_view) override { return {}; }
  std::optional<std::string> GetDummyKey(std::string_view) override { return std::nullopt; }
  std::optional<std::map<std::string, std::string>> GetHiddenCustomTags(std::string_view) override {
    return std::nullopt;
  }
  std::string Name() const override { return "attrs"; }
  void RegisterCustomTags(std::string_view, const model::TagsData&) override {}
  void RegisterHiddenCustomTags(std::string_view, const std::map<std::string, std::string>&) override {}
  void SetDummyKey(std::string_view, std::string_view) override {}
  Result<void> Stop(const Context&) override { return Ok(); }
  void UnregisterSource(std::string_view) override {}
};

// Makes an alert with one metric and a fixed threshold of 10. A timestamp of 0 and an empty `FQAC`
// stand for "not set": the reporter then fills in the current time and a generated identifier.
std::shared_ptr<metrics::Alert> AlertOf(std::optional<double> val, int64_t ts = 0,
                                        std::string fqac = "") {
  auto a = std::make_shared<metrics::Alert>();
  auto m = std::make_shared<metrics::Metric>();
  m->Source = "group";
  m->Name = "errors";
  m->Type = "count";
  a->Metrics.push_back({m, val, ts, "too many errors", 10, "max"});
  a->FQAC = std::move(fqac);
  return a;
}

// Owns the fakes and a reporter that is running once the constructor returns. Settings passed in
// are kept, except the logger, clock, tag, host and attributes, which are replaced by the
// fixture's own. The clock is passed as a raw pointer, so it is declared first and outlives the
// reporter.
struct Reporter {
  FakeClock clock;
  std::shared_ptr<fq::test::CaptureLogger> log = std::make_shared<fq::test::CaptureLogger>();
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  std::shared_ptr<RecordingPusher> out = std::make_shared<RecordingPusher>();
  std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
  std::shared_ptr<store::RuleContextLogProvider> rules =
      std::make_shared<store::RuleContextLogProvider>();
  std::shared_ptr<ObservationReporter> r;

  explicit Reporter(StaticRuntimeConfig c = {}, std::shared_ptr<FqacIDGenerator> ids = nullptr) {
    c.logger = log;
    c.clock = &clock;
    c.tag = "tag";
    c.host = "host";
    c.attributes = std::make_shared<Attributes>();
    r = std::make_shared<ObservationReporter>(NewStaticRuntime(std::move(c)), "wf", out, notifier,
                                              rules, store,
                                              ids ? ids : std::make_shared<FixedIDs>());
    EXPECT_TRUE(r->Start(Background()));
  }
  // Stopping here ends the reporter's work before the members it uses are destroyed.
  ~Reporter() { (void)r->Stop(Background()); }
  // Hands the alert over and waits until the reporter has taken the next one (so this one is
  // handled completely).
  void Alert(std::shared_ptr<metrics::Alert> a) {
    ASSERT_TRUE(store->alerts.Send(Background(), std::move(a)));
    // An alert without metrics has no effect, so it can serve as a marker behind the real one. A
    // failed assertion here leaves just this helper; the calling test goes on.
    ASSERT_TRUE(store->alerts.Send(Background(), std::make_shared<metrics::Alert>()));
  }
};

TEST(ObservationReporter, EachCycleMovesTheQueuedGroupsIntoOneBatch) {
  Reporter t;
  EXPECT_EQ(t.r->Name(), "wf-ObservationReporter");
  EXPECT_EQ(t.r->ReportingInterval(), 5s);
  t.store->Queue("a", 1);
  t.store->Queue("b", 2);
  // The ticker must be armed before the clock moves, or the advance could pass unseen and the
  // first tick would come later than the test expects.
  ASSERT_TRUE(t.clock.WaitForArmed(1));
  t.clock.Advance(5s);
  ASSERT_TRUE(t.out->WaitForAttempted(1));
  auto b = t.out->Attempted();
  ASSERT_EQ(b[0].Groups.size(), 2u);
  EXPECT_EQ(b[0].Groups[0]->Attributes->Name, "a");
  EXPECT_EQ(b[0].Groups[1]->Attributes->Name, "b");
  // Two groups with one observation each.
  EXPECT_EQ(t.r->Health().Metrics.Find("observation.count.ten_minutes")->AsFloat64(), 2.0);
  // An empty cycle pushes nothing; what is queued at Stop still goes out.
  t.clock.Advance(5s);
  // The tick just released may run before or after this line. Either it collects "c" or the final
  // flush does, so two batches in all are right in both cases.
  t.store->Queue("c", 3);
  ASSERT_TRUE(t.r->Stop(Background()));
  // Read straight after `Stop`, so the last push must be complete before `Stop` returns.
  b = t.out->Attempted();
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[1].Groups.at(0)->Attributes->Name, "c");
}

TEST(ObservationReporter, ConfigurationTestReportsEveryTwoSeconds) {
  Reporter t({.config_test = true});
  EXPECT_EQ(t.r->ReportingInterval(), 2s);
}

TEST(ObservationReporter, AlertsAreNotifiedWithTheirEntriesAndCaptured) {
  Reporter t;
  // A captured line keeps the record it carried.
  auto carrying = forwarders::test::Line("second", 8);
  carrying.Object = Value(TextMap{{"reason", "Killing"}});
  carrying.ObjectType = "k8s_event";
  t.store->Context("group", {forwarders::test::Line("first", 7), std::move(carrying)});
  auto ctx_line = std::make_shared<model::Log>(forwarders::test::Line("matched line"));
  struct Ctx final : ptypes::ContextProvider {
    std::vector<std::shared_ptr<model::Log>> lines;
    std::vector<std::shared_ptr<model::Log>> Read() override { return lines; }
  };
  auto provider = std::make_shared<Ctx>();
  provider->lines = {ctx_line};
  // The workflow, the source and the metric name must match those of the alert, or the last two
  // entries below would be missing.
  t.rules->Put("wf", "group", "errors", "rule description", provider);
  t.Alert(AlertOf(12.345, 1'704'067'200'123'000'000));
  auto calls = t.notifier->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].title, "Anomaly Detected.");
  // The comparison covers order as well. Values are printed with two decimals, 12.345 as "12.35",
  // and the nanosecond timestamp becomes UTC text with milliseconds. The last two entries come
  // from the rule context: the line its provider returns and the description given to `Put`.
  const std::vector<model::NotifyObject> want = {
      {"FQAC", "123456"},
      {"Timestamp", "2024-01-01T00:00:00.123Z"},
      {"ThresholdDescription", "too many errors"},
      {"ThresholdType", "max"},
      {"ThresholdValue", "10.00"},
      {"CurrentValue", "12.35"},
      {"MatchedTerm", "matched line"},
      {"ProcessorDescription", "rule description"},
  };
  EXPECT_EQ(calls[0].entries, want);
  auto b = t.out->Attempted();
  ASSERT_EQ(b.size(), 1u);
  const auto& g = *b[0].Groups.at(0);
  EXPECT_EQ(g.Attributes->LogType, "fqac");
  EXPECT_EQ(g.Attributes->Source, "group|errors.count");
  ASSERT_EQ(g.Observations.size(), 2u);
  EXPECT_EQ(g.Observations[0]->StringValue, "first");
  EXPECT_EQ(g.Observations[0]->Timestamp, 7);
  EXPECT_EQ(g.Observations[0]->Tags.at("capture_id"), "123456");
  EXPECT_EQ(g.Observations[0]->Tags.at("capture_metric_name"), "errors");
  // The plain line must not inherit the record of the line beside it.
  EXPECT_TRUE(g.Observations[0]->Object.IsNull());
  EXPECT_EQ(g.Observations[0]->ObjectType, "");
  ASSERT_NE(g.Observations[1]->Object.AsTextMap(), nullptr);
  EXPECT_EQ(*g.Observations[1]->Object.AsTextMap()->Find("reason"), "Killing");
  EXPECT_EQ(g.Observations[1]->ObjectType, "k8s_event");
  auto h = t.r->Health();
  // Two alerts went through the channel, but the empty marker is not counted.
  EXPECT_EQ(h.Metrics.Find("alerts_triggered")->AsInt64(), 1);
  EXPECT_EQ(h.Metrics.Find("component")->AsText().value_or(""), "reporter");
}

// Suppression is the notifier's answer, so it takes effect just when the notifier is asked: a
// suppressed alert is notified once, not captured, and counted as suppressed. With notification
// skipped the same setting has no effect, and the alert is captured and counted as triggered.
TEST(ObservationReporter, AlertFlagsDecideNotifyAndCapture) {
  struct Case {
    std::string name;
    bool skip_notify, skip_flush, suppress;
    size_t notified, captures;
    int64_t triggered, suppressed;
  };
  const Case cases[] = {
      {"plain", false, false, false, 1, 1, 1, 0},
      {"skip notify", true, false, false, 0, 1, 1, 0},
      {"skip flush", false, true, false, 1, 0, 1, 0},
      {"suppressed", false, false, true, 1, 0, 0, 1},
      {"suppressed, skip notify", true, false, true, 0, 1, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new reporter for each case starts the counters and the recorded calls at zero.
    Reporter t;
    t.notifier->suppress = c.suppress;
    auto a = AlertOf(1);
    a->SkipNotify = c.skip_notify;
    a->SkipContextLogFlush = c.skip_flush;
    t.Alert(a);
    EXPECT_EQ(t.notifier->Calls().size(), c.notified);
    EXPECT_EQ(t.out->Attempted().size(), c.captures);
    auto h = t.r->Health();
    EXPECT_EQ(h.Metrics.Find("alerts_triggered")->AsInt64(), c.triggered);
    EXPECT_EQ(h.Metrics.Find("alerts_suppressed")->AsInt64(), c.suppressed);
  }
}

TEST(ObservationReporter, EdgesOfOneAlert) {
  Reporter t({}, std::make_shared<DefaultFqacIDGenerator>());
  // No triggered metric: nothing happens.
  t.Alert(std::make_shared<metrics::Alert>());
  EXPECT_TRUE(t.notifier->Calls().empty());
  EXPECT_EQ(t.r->Health().Metrics.Find("alerts_triggered")->AsInt64(), 0);
  // No value and no timestamp; a fresh six-digit identifier; only the first metric counts.
  auto a = AlertOf(std::nullopt);
  auto other = std::make_shared<metrics::Metric>();
  other->Source = "other";
  // A second metric with a source and value of its own; the single notification and single capture
  // below show that it adds nothing.
  a->Metrics.push_back({other, 1.0, 0, "", 0, ""});
  t.store->Context("group", {[] {
    auto l = forwarders::test::Line("x");
    // The line brings its own "capture_id", which collides with the tag the capture adds; "level"
    // has no rival and must survive.
    l.Fields = model::StringMap{{"capture_id", "mine"}, {"level", "warn"}};
    return l;
  }()});
  t.Alert(a);
  auto calls = t.notifier->Calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& e = calls[0].entries;
  ASSERT_GE(e.size(), 6u);
  EXPECT_THAT(e[0].Value, ::testing::MatchesRegex("[0-9]{6}"));
  // The alert had no timestamp, so this is the fake clock's current time.
  EXPECT_EQ(e[1].Value, "2024-01-01T00:00:00.000Z");
  // `CurrentValue` stays in the list with empty text, so the positions of the entries don't shift
  // when there is no value.
  EXPECT_EQ(e[5].Value, "");
  EXPECT_EQ(e.size(), 6u);  // no rule context
  EXPECT_TRUE(t.log->Has("val: nil"));
  auto b = t.out->Attempted();
  ASSERT_EQ(b.size(), 1u);
  const auto& tags = b[0].Groups[0]->Observations.at(0)->Tags;
  EXPECT_EQ(tags.at("capture_id"), e[0].Value);  // the capture's identifier wins
  EXPECT_EQ(tags.at("level"), "warn");
  // A source without context lines still gets one empty group; an identifier is kept.
  t.store->Context("group", {});
  auto kept = AlertOf(1, 0, "654321");
  // Points the alert at a source for which no context was ever stored.
  kept->Metrics[0].Metric->Source = "quiet";
  t.Alert(kept);
  b = t.out->Attempted();
  ASSERT_EQ(b.size(), 2u);
  EXPECT_TRUE(b[1].Groups.at(0)->Observations.empty());
  // An identifier already on the alert is passed on as it is, even though this test uses the real
  // generator.
  EXPECT_EQ(t.notifier->Calls().back().entries[0].Value, "654321");
}

TEST(ObservationReporter, ANotifyErrorIsLoggedAndTheCaptureFollows) {
  Reporter t;
  // The notifier fails without suppressing, so the alert still counts as one to capture.
  t.notifier->fail = true;
  t.Alert(AlertOf(1));
  EXPECT_TRUE(t.log->Has("error occurred while trying to notify, err: webhook down"));
  EXPECT_EQ(t.out->Attempted().size(), 1u);
  // From here on the push fails as well; that error is logged too.
  t.out->Fail("destination refused");
  t.Alert(AlertOf(1));
  EXPECT_TRUE(t.log->Has("Failed to push, err: destination refused"));
}

// With centred capture, an alert is captured at once and again after `capture_duration`, so the
// second push can include lines that arrive after the alert. The second block checks that stopping
// cancels the wait.
TEST(ObservationReporter, CentredCapturesFollowOnceUnlessStopped) {
  {
    Reporter t({.capture_centered = true, .capture_duration = 30s});
    t.Alert(AlertOf(1));
    ASSERT_EQ(t.out->Attempted().size(), 1u);
    // The reporting ticker and the delayed capture's wait.
    // The debug line shows the triggered metric's record, not only its name.
    EXPECT_TRUE(t.log->Has(
        "Sleeping for 30s to flush logs once more for alert: {Metric:&{Source:group Name:errors "
        "Type:count SourceType: SourceName: VisibleName: FullName:} Val:1 Timestamp:0 "
        "Description:too many errors Threshold:10 ThresholdType:max}"))
        << ::testing::PrintToString(t.log->Messages());
    ASSERT_TRUE(t.clock.WaitForArmed(2));
    // The reporting ticker comes due as well, but the store's queue is empty and an empty cycle
    // pushes nothing, so the second batch must be the delayed capture.
    t.clock.Advance(30s);
    ASSERT_TRUE(t.out->WaitForAttempted(2));
    auto b = t.out->Attempted();
    EXPECT_EQ(b[1].Groups[0]->Attributes->LogType, "fqac");
  }
  {
    Reporter t({.capture_centered = true, .capture_duration = 30s});
    t.Alert(AlertOf(1));
    ASSERT_TRUE(t.clock.WaitForArmed(2));
    ASSERT_TRUE(t.r->Stop(Background()));  // the waiting capture ends without pushing
    // Moves past the capture's due time after the stop, so a wait that had survived would show up
    // as a second batch.
    t.clock.Advance(30s);
    EXPECT_EQ(t.out->Attempted().size(), 1u);
  }
}

}  // namespace
}  // namespace fq::workflow::reporters::test
