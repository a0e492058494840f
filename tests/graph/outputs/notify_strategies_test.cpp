// The graph's Slack, Teams and webhook notify strategies against a capture server: bodies as
// exact bytes, counters, suppression by source and metric family, and error accounting.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "fq/graph/outputs/notify/node_types.h"
#include "fq/graph/outputs/notify/slack/strategy.h"
#include "fq/graph/outputs/notify/teams/strategy.h"
#include "fq/graph/outputs/notify/webhook/strategy.h"
#include "graph/outputs/support.h"
#include "support/http_receiver.h"

namespace fq::graph::outputs::notify {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Exercises the three notify strategies directly, without a graph, by handing them alert items and
// reading what an HTTP server received. The fixture supplies the parts they share: a fake clock, a
// captured log, an item factory and the server. Most tests follow one path, in which Notify takes
// an alert, a body is made and posted, and the counters in Health tell the outcome. Alerts with
// the same source and metric family suppress each other within a window, so tests vary the metric
// name or the strategy when they want a post each time.
constexpr std::string_view kHookPath = "/services/T1/B1/s3cr3t";

class NotifyStrategyTest : public ::testing::Test {
 protected:
  // Strategies made from this view share the fake log and clock of the fixture, so a test moves
  // their suppression windows by advancing that clock.
  NotifyStrategyView View() {
    NotifyStrategyView v;
    v.tag = "tag-1";
    v.health_manager = run_.fake.health;
    v.item_factory = run_.factory;
    v.logger = run_.fake.log.logger;
    v.clock = &run_.fake.clock;
    // Differs from the src-host that the bodies below show, so a body that used the view's host
    // instead of the source's would be noticed.
    v.host = "agent-host";
    return v;
  }
  // The path becomes the source of the alert and so one half of its suppression key. Alerts made
  // with the default path differ only by metric family.
  std::unique_ptr<item::Item> Alert(ValueMap alert, std::string path = "/var/log/app.log") {
    return run_.factory->CreateAlertItem(run_.Source("File", path), std::move(alert), 7, "", {});
  }
  // Fills the fields that the default message prints. A name with another first part, such as
  // mem.used instead of cpu.usage, puts the alert in another suppression family.
  ValueMap CpuAlert(std::string name = "cpu.usage") {
    return ValueMap{{"title", Value("CPU high")},
                    {"description", Value("cpu > 90")},
                    {"signal_id", Value("sig-1")},
                    {"threshold_filter", Value("host == a")},
                    {"threshold_condition", Value("value > 90")},
                    {"name", Value(name)},
                    {"value", Value(93.456)}};
  }
  model::TriggerNotificationDef Def() {
    model::TriggerNotificationDef d;
    d.Endpoint = hook_.URL(kHookPath);
    return d;
  }
  // Takes the definition by value, so a test can change its own copy afterwards and build a second
  // strategy from it.
  std::shared_ptr<slack::NotifyStrategy> Slack(model::TriggerNotificationDef def,
                                               bool legacy = false) {
    std::vector<slack::Option> options;
    if (legacy) options.push_back(slack::WithLegacyFormatting());
    auto s = slack::NotifyStrategy::New(View(), "ops", def, options);
    EXPECT_TRUE(s) << s.error().message();
    return *s;
  }
  // The body the server got for `item`.
  std::string Posted(Strategy& s, item::Item& item) {
    // The count before the call makes the wait look for a new request, not one left from an
    // earlier post in the same test.
    const size_t before = hook_.Count();
    s.Notify(item);
    // A marker and not an empty string, because an empty body is a valid result for a webhook
    // without a payload.
    if (!hook_.WaitFor(before + 1)) return "<nothing sent>";
    return hook_.Requests().back().body;
  }
  // Returns -1 when the metric is absent or not a number, so a missing key cannot pass for a
  // counter at 0.
  static double Metric(Strategy& s, const char* key) {
    const Health h = s.Health();  // the value below lives in it
    const Value* v = h.Metrics.Find(key);
    return v != nullptr && v->WidenFloat() ? *v->WidenFloat() : -1;
  }

  testing::Run run_;
  fq::test::HttpReceiver hook_;
};

TEST_F(NotifyStrategyTest, NamesAndNonAlertItems) {
  auto s = Slack(Def());
  EXPECT_EQ(s->Name(), "slack-ops");
  auto n = NewNotifier(s);
  ASSERT_TRUE(n);
  EXPECT_EQ((*n)->Name(), "Notifier-slack-ops");
  auto teams = teams::NotifyStrategy::New(View(), "ops", hook_.URL(kHookPath));
  auto hook = webhook::NotifyStrategy::New(View(), "ops", hook_.URL(kHookPath), {}, "x");
  ASSERT_TRUE(teams && hook);
  // The casts to the common base let the same checks run over three unrelated pointer types.
  for (Strategy* st : {static_cast<Strategy*>(s.get()), static_cast<Strategy*>(teams->get()),
                       static_cast<Strategy*>(hook->get())}) {
    auto log = run_.Log("line");
    auto metric = run_.Metric("cpu", 1.5);
    st->Notify(*log);
    st->Notify(*metric);
    // Even the processed counter stays at 0: logs and metrics are turned away before they are
    // counted.
    for (const char* key : {"processed.count.one_hour", "hit.count.one_hour",
                            "suppressed.count.one_hour", "error.count.ten_minutes"}) {
      EXPECT_EQ(Metric(*st, key), 0) << st->Name() << " " << key;
    }
  }
  EXPECT_EQ(hook_.Count(), 0u);
}

TEST_F(NotifyStrategyTest, SlackDefaultEightLines) {
  auto s = Slack(Def());
  auto full = Alert(CpuAlert());
  // The ">" is escaped in the body, and 93.456 is rounded to 93.46.
  EXPECT_EQ(
      Posted(*s, *full),
      R"({"blocks":[{"type":"section","text":{"type":"mrkdwn","text":"*CPU high*"}},)"
      R"({"type":"section","text":{"type":"mrkdwn","text":"*Description*: cpu \u003e 90\n)"
      R"(*Tag*: tag-1\n*Host*: src-host\n*Signal ID*: sig-1\n*Threshold filter*: host == a\n)"
      R"(*Threshold condition*: value \u003e 90\n*Metric name*: cpu.usage\n*Value*: 93.46"}}]})");
  const auto sent = hook_.Requests().back();
  EXPECT_EQ(sent.path, kHookPath);
  EXPECT_EQ(sent.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(Metric(*s, "hit.count.one_hour"), 1);
  EXPECT_EQ(Metric(*s, "processed.count.one_hour"), 1);

  for (Value value : {Value(), Value("93")}) {  // missing, or text: 0.00
    // The request count makes the names differ: one post has been made by now, so they are other1
    // and then other2, and neither alert is suppressed.
    ValueMap m{{"name", Value("other" + std::to_string(hook_.Count()))}};
    // For the null case the key is left out of the map altogether, not stored with a null value.
    if (!value.IsNull()) m["value"] = value;
    auto sparse = Alert(m);
    // A missing description still gets its label, followed by nothing.
    EXPECT_THAT(Posted(*s, *sparse), HasSubstr(R"("*Description*: \n*Tag*: tag-1\n)"));
    EXPECT_THAT(hook_.Requests().back().body, HasSubstr(R"(\n*Value*: 0.00"}})"));
  }
}

// The value line as printf's "%.2f" writes it, halves and numbers past the hundredths included.
TEST_F(NotifyStrategyTest, DefaultValueLineHasTwoDecimals) {
  auto s = Slack(Def());
  // 0.125 and 0.375 are exact halves in binary. 2.675 and 0.995 are stored slightly below the
  // decimal written here, so they come out as 2.67 and 0.99. -0.0 and -0.004 keep their sign as
  // -0.00.
  const double values[] = {93.456,       90.5,
                           -0.0,         0.125,
                           0.375,        0.005,
                           -1.5,         2.675,
                           1e15,         0x1p50,
                           1e17,         1e40,
                           123456789.99, -7.25,
                           1e-300,       0.999,
                           0.995,        4.0,
                           -0.004,       4503599627.375,
                           1.0 / 3,      100000000000000.03,
                           1e61,         -1.7976931348623157e308};
  for (double v : values) {
    ValueMap m = CpuAlert();
    m["value"] = Value(v);
    auto alert = run_.factory->CreateAlertItem(run_.Source("File", "/var/log/app.log"),
                                               std::move(m), 7, "", {});
    // Calling Body directly makes the text without posting it, so the alerts can share one source
    // and metric name without suppression getting in the way.
    auto body = s->Body(*alert);
    ASSERT_TRUE(body);
    // The longest result is the last value: a sign, 309 digits, the point and two decimals make
    // 313 characters, plus the terminating zero.
    char want[400];
    std::snprintf(want, sizeof(want), "%.2f", v);
    EXPECT_THAT(*body, ::testing::EndsWith(std::string(R"(\n*Value*: )") + want + R"("}}]})")) << v;
  }
}

TEST_F(NotifyStrategyTest, SlackLegacyForm) {
  auto def = Def();
  // The first template takes its value from the alert and gives rb/cpu.usage. The second renders
  // to nothing, as the alert is created with an empty message, and its line is missing from the
  // body. The default FQAC line, in contrast, stays although it is empty.
  def.CustomFields.entries = {{"Runbook", "rb/{{ .MetricName }}"}, {"Empty", "{{ .Message }}"}};
  auto s = Slack(def, true);
  auto alert = Alert(CpuAlert());
  EXPECT_EQ(Posted(*s, *alert),
            R"({"blocks":[{"type":"section","text":{"type":"mrkdwn","text":"*CPU high*"}},)"
            R"({"type":"section","text":{"type":"mrkdwn","text":"*Tag* tag-1\n*Host* src-host\n)"
            R"(*Metrics* cpu.usage\n*Source Type* File\n*FQAC* \n*Runbook* rb/cpu.usage"}}]})");

  // With neither default nor custom fields left, the second section is still sent, but its text
  // key is omitted instead of being an empty string.
  def.DisableDefaultFields = true;
  def.CustomFields.entries.clear();
  auto bare = Slack(def, true);
  auto other = Alert(CpuAlert("mem.used"));
  EXPECT_EQ(Posted(*bare, *other),
            R"({"blocks":[{"type":"section","text":{"type":"mrkdwn","text":"*CPU high*"}},)"
            R"({"type":"section","text":{"type":"mrkdwn"}}]})");
}

TEST_F(NotifyStrategyTest, SlackAdvancedContentEscapesThroughJs) {
  // The title is the raw input; want is how it must stand between the quotes of the JSON template.
  struct Case {
    const char* title;
    const char* want;
  };
  const Case cases[] = {
      {R"(say "hi")", R"(say \"hi\")"},
      {"<b>&", R"(\u003Cb\u003E\u0026)"},
      {"a=b", R"(a\u003Db)"},
      {"it's", R"(it\'s)"},
      {R"(back\slash)", R"(back\\slash)"},
      {"tab\there", R"(tab\u0009here)"},
      {"café", "café"},
  };
  auto def = Def();
  def.AdvancedContent = R"({"text":"{{ .Title }}","raw":"{{ .Title | upper }}"})";
  auto s = Slack(def, true);
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    ValueMap m = CpuAlert(Sprintf("m%d", i++));
    m["title"] = Value(c.title);
    auto alert = Alert(m);
    // Alert returns the base item type, while Body wants an alert item.
    auto body = s->Body(*static_cast<item::AlertItem*>(alert.get()));
    ASSERT_TRUE(body);
    EXPECT_THAT(*body, HasSubstr(Sprintf(R"({"text":"%s",)", c.want)));
  }
}

TEST_F(NotifyStrategyTest, TeamsCardAndFixedWindow) {
  auto made = teams::NotifyStrategy::New(View(), "ops", hook_.URL(kHookPath));
  ASSERT_TRUE(made);
  auto& s = **made;
  // An alert without fields still gives the complete card: the title is reduced to its bold marks
  // "****", the labels have nothing after them and the value falls back to 0.00.
  auto empty = Alert(ValueMap{});
  EXPECT_EQ(
      Posted(s, *empty),
      R"({"type":"message","attachments":[{"contentType":"application/vnd.microsoft.card.adaptive",)"
      R"("content":{"$schema":"http://adaptivecards.io/schemas/adaptive-card.json","type":"AdaptiveCard","version":"1.2",)"
      R"("body":[{"type":"ColumnSet","spacing":"large","columns":[{"width":"stretch","items":[)"
      R"({"type":"TextBlock","wrap":true,"text":"****"},{"type":"TextBlock","wrap":true,"text":)"
      R"("**Description**: \n\r**Tag**: tag-1\n\r**Host**: src-host\n\r**Signal ID**: \n\r)"
      R"(**Threshold filter**: \n\r**Threshold condition**: \n\r**Metric name**: \n\r**Value**: 0.00"}]}]}]}}]})");
  auto again = Alert(ValueMap{});
  // Nineteen minutes is just inside the window of twenty, so the same key is still held.
  run_.fake.clock.Advance(19min);
  s.Notify(*again);
  EXPECT_EQ(hook_.Count(), 1u) << "suppressed within 20 minutes";
  EXPECT_EQ(Metric(s, "suppressed.count.one_hour"), 1);
  // A suppressed alert counts as processed too: two were handed in, one of them was suppressed.
  EXPECT_EQ(Metric(s, "processed.count.one_hour"), 2);
  run_.fake.clock.Advance(3min);  // past the window and a sweep (every 2 minutes)
  // The key may still be held for a moment after the advance, so the loop offers new alerts until
  // one gets through. The limit is in real time because the fake clock stands still here.
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (hook_.Count() < 2 && std::chrono::steady_clock::now() < give_up) {
    auto later = Alert(ValueMap{});
    s.Notify(*later);
    std::this_thread::yield();
  }
  // Exactly two: alerts offered after the one that got through fall into the window it opened.
  EXPECT_EQ(hook_.Count(), 2u);
}

TEST_F(NotifyStrategyTest, WebhookTemplateHeadersAndEmptyPayload) {
  // The two headers differ only in case. Both values must be sent, under the one spelling
  // X-Api-Key. The template also names a field the alert lacks, which renders as "<no value>" and
  // is not an error.
  auto made = webhook::NotifyStrategy::New(
      View(), "ops", hook_.URL(kHookPath), {{"x-api-key", "k1"}, {"X-API-KEY", "k2"}},
      R"({"title":"{{ .item._alert.title }}","missing":"{{ .item._alert.nope }}"})");
  ASSERT_TRUE(made);
  auto alert = Alert(CpuAlert());
  EXPECT_EQ(Posted(**made, *alert), R"({"title":"CPU high","missing":"<no value>"})");
  const auto sent = hook_.Requests().back();
  EXPECT_FALSE(sent.header.Has("Content-Type"));
  EXPECT_THAT(sent.header.Values("X-Api-Key"), ::testing::UnorderedElementsAre("k1", "k2"));
  // Goes through the entries to compare the exact spelling, which a lookup by name might not
  // reveal.
  bool canonical = false;
  for (const auto& [name, value] : sent.header.Entries()) canonical |= name == "X-Api-Key";
  EXPECT_TRUE(canonical);

  // An empty template is accepted, and the alert is still posted, with an empty body.
  auto empty = webhook::NotifyStrategy::New(View(), "ops2", hook_.URL("/e"), {}, "");
  ASSERT_TRUE(empty);
  auto other = Alert(CpuAlert());
  EXPECT_EQ(Posted(**empty, *other), "");
  EXPECT_EQ(hook_.Requests().back().method, "POST");

  // This template parses, so New succeeds; it fails only when it is run against an alert. The
  // failure is counted and kept as last_error, and no request is made.
  auto failing = webhook::NotifyStrategy::New(View(), "ops3", hook_.URL("/f"), {},
                                              R"({{ index .item "_alert" 5 }})");
  ASSERT_TRUE(failing);
  const size_t before = hook_.Count();
  auto third = Alert(CpuAlert());
  (*failing)->Notify(*third);
  EXPECT_EQ(hook_.Count(), before);
  EXPECT_EQ(Metric(**failing, "error.count.ten_minutes"), 1);
  EXPECT_THAT(std::string(*(*failing)->Health().Metrics.Find("last_error")->AsText()),
              HasSubstr("failed to execute payload template: "));
}

TEST_F(NotifyStrategyTest, TenFailuresWriteNineErrorLines) {
  auto def = Def();
  def.Endpoint = "http://127.0.0.1:9/hook";
  auto s = Slack(def);
  // The key is present from the start with an empty text, so it can be read before the first
  // failure.
  EXPECT_EQ(*s->Health().Metrics.Find("last_error")->AsText(), "");
  for (int i = 0; i < 10; ++i) {
    auto alert = Alert(CpuAlert(Sprintf("m%d.x", i)));  // ten keys: none suppressed
    s->Notify(*alert);
  }
  // The counter records all ten failures although the log has one line fewer, so the two numbers
  // must not be expected to match.
  EXPECT_EQ(run_.fake.log.Count("Error in slack notifier: slack-ops, err: "), 9u);
  EXPECT_EQ(Metric(*s, "error.count.ten_minutes"), 10);
  EXPECT_THAT(std::string(*s->Health().Metrics.Find("last_error")->AsText()),
              HasSubstr("web notifier http post error "));
}

// With tracing on, a body that cannot be made and an endpoint no request can be made for are
// recorded as errors with their trace lines, and nothing is sent.
TEST_F(NotifyStrategyTest, FailuresBeforeTheSendAreRecordedAndTraced) {
  // Turns tracing on for all files, since the trace lines checked below would otherwise not be
  // written.
  run_.fake.log.UpdateTraceFiles(std::vector<std::string>{"*"}, true);
  struct Case {
    std::string name;
    std::string endpoint;  // empty: the receiver
    std::string advanced;
    std::string trace;
    std::string last_error;
  };
  const std::vector<Case> cases = {
      {"a legacy body that does not render", "", "{{ .Title.Nope }}",
       "Failed to get legacy payload for item: ", "failed to apply advanced template, err: "},
      {"an endpoint without a scheme", "hooks.example.com/services/T1/B1/s3cr3t", "",
       "Failed to create request for item: ",
       "the endpoint is not an absolute http or https URL with a host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto def = Def();
    if (!c.endpoint.empty()) def.Endpoint = c.endpoint;
    // Empty in the second case, so the body can be made and the failure comes from the endpoint.
    def.AdvancedContent = c.advanced;
    // Each case gets its own strategy, which is why the processed counter is 1 both times.
    auto s = Slack(def, /*legacy=*/true);
    auto alert = Alert(CpuAlert());
    const size_t before = hook_.Count();
    s->Notify(*alert);
    EXPECT_EQ(hook_.Count(), before);
    EXPECT_TRUE(run_.fake.log.Has(c.trace)) << c.trace;
    EXPECT_THAT(std::string(*s->Health().Metrics.Find("last_error")->AsText()),
                HasSubstr(c.last_error));
    EXPECT_EQ(Metric(*s, "processed.count.one_hour"), 1);
    // Both endpoints contain this path segment, so the check means something in each case.
    EXPECT_FALSE(run_.fake.log.Has("s3cr3t")) << "the webhook's credential stays out of the log";
    EXPECT_TRUE(s->Stop(Background()));
  }
}

// The key is the source path, a bar and the metric name up to its first dot. http.latency.p95 and
// http.errors from app.log both give "/var/log/app.log|http", so the second is suppressed. The
// same http.errors from other.log has another key and is sent.
TEST_F(NotifyStrategyTest, SuppressionKeyIsSourceAndMetricFamily) {
  auto s = Slack(Def());
  auto p95 = Alert(CpuAlert("http.latency.p95"));
  auto errors = Alert(CpuAlert("http.errors"));
  auto elsewhere = Alert(CpuAlert("http.errors"), "/var/log/other.log");
  s->Notify(*p95);
  s->Notify(*errors);
  s->Notify(*elsewhere);
  ASSERT_TRUE(hook_.WaitFor(2));
  EXPECT_EQ(hook_.Count(), 2u);
  EXPECT_EQ(Metric(*s, "suppressed.count.one_hour"), 1);
  EXPECT_EQ(SuppressionKey(*static_cast<item::AlertItem*>(p95.get())), "/var/log/app.log|http");
}

TEST_F(NotifyStrategyTest, SuppressorWindowsAndModes) {
  struct Case {
    Duration window, want_window, want_sweep;
  };
  // The sweep interval is a tenth of the window: 1 s gives 100 ms and 1 h gives 6 min. A window of
  // zero stands for the default of 20 min, swept every 2 min. Stop is called twice because a
  // repeated call has to be harmless.
  for (const Case& c : {Case{1s, 1s, 100ms}, Case{1h, 1h, 6min}, Case{0s, 20min, 2min}}) {
    auto sup = Suppressor::New(View(), c.window, model::SuppressionMode::kLocal);
    ASSERT_TRUE(sup);
    EXPECT_EQ((*sup)->Window(), c.want_window);
    EXPECT_EQ((*sup)->SweepInterval(), c.want_sweep);
    (*sup)->Stop();
    (*sup)->Stop();
  }
  // Global mode is refused when the suppressor is created, not when it is first used.
  auto global = Suppressor::New(View(), 1min, model::SuppressionMode::kGlobal);
  ASSERT_FALSE(global);
  EXPECT_EQ(global.error().message(), "global suppression is not supported for agent v1");
}

TEST_F(NotifyStrategyTest, LifecycleAndItemsAfterStop) {
  // An empty integration name passes construction and is rejected by Start.
  auto teams = teams::NotifyStrategy::New(View(), "", hook_.URL(kHookPath));
  auto hook = webhook::NotifyStrategy::New(View(), "", hook_.URL(kHookPath), {}, "x");
  ASSERT_TRUE(teams && hook);
  EXPECT_EQ((*teams)->Start(Background()).error().message(), "integration name is empty");
  EXPECT_EQ((*hook)->Start(Background()).error().message(), "integration name is empty");

  auto s = Slack(Def());
  ASSERT_TRUE(s->Start(Background()));
  EXPECT_EQ(s->Health().Metrics.Find("running")->AsBool(), true);
  EXPECT_EQ(*s->Health().Metrics.Find("component")->AsText(), "slack_notify_strategy");
  EXPECT_EQ(*s->Health().Metrics.Find("integration_name")->AsText(), "ops");
  ASSERT_TRUE(s->Stop(Background()));
  // A second Stop must succeed as well.
  ASSERT_TRUE(s->Stop(Background()));
  // AsBool gives an optional, and an empty one does not equal false, so this also requires the key
  // to be present.
  EXPECT_EQ(s->Health().Metrics.Find("running")->AsBool(), false);
  auto late = Alert(CpuAlert());
  s->Notify(*late);
  // The late alert is not dropped silently: it adds to the error counter, as the next check shows.
  EXPECT_EQ(hook_.Count(), 0u) << "nothing is sent after Stop";
  EXPECT_EQ(Metric(*s, "error.count.ten_minutes"), 1) << "the late item is recorded";
}

TEST_F(NotifyStrategyTest, NodeTypesWrapConstructorFailures) {
  config::v3::Node node;
  node.Name = "n";
  node.Type = "slack_output";
  node.Output.Endpoint = hook_.URL(kHookPath);
  // The title's template is not closed, so the strategy cannot be constructed, and Make has to
  // return that error with the node's name in front.
  node.Output.NotifyContent = config::v3::NotifyContentConfig{
      .Title = "{{ .Bad", .CustomFields = {}, .DisableDefaultFields = false, .AdvancedContent = ""};
  auto made = SlackOutputNodeType().Make(FlowServices{}, node);
  ASSERT_FALSE(made);
  EXPECT_THAT(made.error().message(), HasSubstr("failed to create slack notifier for: n, err: "));

  node.Type = "webhook_output";
  node.Output.Payload = "{{ .item";
  made = WebhookOutputNodeType().Make(FlowServices{}, node);
  ASSERT_FALSE(made);
  EXPECT_THAT(made.error().message(), HasSubstr("failed to create webhook notifier for: n, err: "));

  node.Type = "teams_output";
  // The node still carries the broken title and payload from the cases above, yet a Teams notifier
  // is made, so neither field makes its construction fail.
  made = TeamsOutputNodeType().Make(FlowServices{}, node);
  ASSERT_TRUE(made) << made.error().message();
  // Make returns a variant. The pointer is null if it holds another alternative, and the check
  // below also rejects an empty shared_ptr.
  auto* notifier = std::get_if<std::shared_ptr<StoppableItemNotifier>>(&*made);
  ASSERT_TRUE(notifier && *notifier);
  EXPECT_EQ((*notifier)->Name(), "Notifier-teams-n");
  EXPECT_TRUE((*notifier)->Stop(Background()));
}

}  // namespace
}  // namespace fq::graph::outputs::notify
