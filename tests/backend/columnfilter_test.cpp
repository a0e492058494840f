// The metric column filter's rules and the configurator that follows the self-configuration.
#include "fq/backend/columnfilter/filter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/support.h"
#include "support/capture_logger.h"

namespace fq::backend::columnfilter {
namespace {

using Attrs = std::map<std::string, std::string>;

// Categories come before exceptions in the parameters because most rules here need only
// categories; a rule with exceptions alone has to pass an empty category list, as in
// Rule("region*", {}, {"region_name"}).
model::DroppedColumn Rule(std::string name, std::vector<std::string> categories = {},
                          std::vector<std::string> exceptions = {}) {
  // Designated initialisers must follow the order in which the struct declares its fields, so
  // exceptions are set before categories here even though the parameters come the other way round.
  return {.Name = std::move(name),
          .Exceptions = std::move(exceptions),
          .MetricCategories = std::move(categories)};
}

TEST(MetricColumnFilter, RulesDropTheirColumnsForTheirCategories) {
  struct Case {
    std::string name;
    std::vector<model::DroppedColumn> rules;
    std::string metric;
    Attrs in, want;
  };
  // When two rules match a column, one of them settles its fate. With "po*" limited to k8s and
  // "pod" without categories, "po*" decides for the column pod: app.count is outside its category,
  // so pod stays, although the "pod" rule alone would have dropped it. For fq_k8s_metric_x the
  // category fits and pod goes.
  const Case cases[] = {
      {"never-dropped columns stay", {Rule("host"), Rule("tag")}, "app.count",
       {{"host", "h"}, {"tag", "t"}}, {{"host", "h"}, {"tag", "t"}}},
      {"a star needs one more character", {Rule("region*")}, "app.count",
       {{"region", "r"}, {"region_name", "n"}}, {{"region", "r"}}},
      {"an exception keeps its column", {Rule("region*", {}, {"region_name"})}, "app.count",
       {{"region_id", "i"}, {"region_name", "n"}}, {{"region_name", "n"}}},
      {"a k8s rule drops from k8s metrics", {Rule("pod", {"k8s"})}, "fq_k8s_metric_cpu",
       {{"pod", "p"}}, {}},
      {"a k8s rule keeps processor metrics", {Rule("pod", {"k8s"})}, "app.count",
       {{"pod", "p"}}, {{"pod", "p"}}},
      {"an empty name drops whatever the categories", {Rule("pod", {"k8s"})}, "",
       {{"pod", "p"}}, {}},
      {"no categories: every metric", {Rule("pod")}, "heartbeat", {{"pod", "p"}}, {}},
      {"the shorter star rule decides", {Rule("po*", {"k8s"}), Rule("pod")}, "app.count",
       {{"pod", "p"}}, {{"pod", "p"}}},
      {"the shorter star rule decides for k8s", {Rule("po*", {"k8s"}), Rule("pod")},
       "fq_k8s_metric_x", {{"pod", "p"}}, {}},
      {"no rules", {}, "app.count", {{"a", "1"}}, {{"a", "1"}}},
      {"resource category", {Rule("x", {"resource"})}, "memory_used.value", {{"x", "1"}}, {}},
      {"incoming/outgoing category", {Rule("x", {"incoming_outgoing"})}, "incoming_lines.count",
       {{"x", "1"}}, {}},
      {"ebpf category", {Rule("x", {"ebpf"})}, "fq_k8s_traffic_bytes", {{"x", "1"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fq::test::CaptureLogger log;
    MetricColumnFilter f(log, c.rules);
    // DropAttributeColumns edits the map it is given, so it works on a copy and the table entry
    // stays constant.
    Attrs attrs = c.in;
    f.DropAttributeColumns(attrs, c.metric);
    EXPECT_EQ(attrs, c.want);
  }
}

// Both lines are logged by the constructor, before any column is dropped. A refused rule does not
// spoil the list: host is reported as refused while pod from the same list is still accepted.
TEST(MetricColumnFilter, NeverDroppedRulesAreRefusedWithAnErrorLine) {
  fq::test::CaptureLogger log;
  MetricColumnFilter f(log, {Rule("host"), Rule("pod")});
  EXPECT_TRUE(log.Has("Following metric columns can not be dropped, [host]"));
  EXPECT_TRUE(log.Has("Following metric columns will be dropped, [pod]"));
}

// Builds the nested configuration down to the dropped columns. Each level is a shared pointer that
// starts out null, so all of them have to be created on the way.
std::shared_ptr<model::AgentLogIngestResourcePayload> SelfConf(
    std::vector<model::DroppedColumn> columns) {
  auto c = std::make_shared<model::AgentLogIngestResourcePayload>();
  c->MetricReportConf = std::make_shared<model::MetricReportConfigurationPayload>();
  c->MetricReportConf->MetricColumnOptions = std::make_shared<model::MetricColumnOptions>();
  c->MetricReportConf->MetricColumnOptions->DroppedColumns = std::move(columns);
  return c;
}

model::EventData Changed(std::shared_ptr<model::AgentLogIngestResourcePayload> conf) {
  model::EventData e;
  e.Type = model::kAgentSelfConfigurationChangedEvent;
  e.Payload = model::Payload(std::move(conf));
  return e;
}

TEST(MetricColumnFilterConfigurator, FollowsTheSelfConfigurationUnlessTheAgentSetsColumns) {
  fq::test::CaptureLogger log;
  auto events = std::make_shared<test::RecordingEvents>();
  auto logger = std::shared_ptr<runtime::Logger>(&log, [](runtime::Logger*) {});
  // The configuration is a temporary that dies at the end of this statement, so the raw pointer
  // passed here is good only during the call.
  auto org = NewDefaultConfigurator(events, logger, {}, SelfConf({Rule("pod")}).get());
  ASSERT_TRUE(org->Start(Background()));
  EXPECT_EQ(events->Subscribers(), 1u);
  Attrs a{{"pod", "p"}, {"ns", "n"}};
  org->DropAttributeColumns(a, "app.count");
  EXPECT_EQ(a, (Attrs{{"ns", "n"}}));
  // A changed configuration replaces the earlier rules and does not add to them: after this event
  // ns is dropped and pod, dropped a moment ago, stays.
  org->ProcessEvent(Changed(SelfConf({Rule("ns")})));
  a = {{"pod", "p"}, {"ns", "n"}};
  org->DropAttributeColumns(a, "app.count");
  EXPECT_EQ(a, (Attrs{{"pod", "p"}}));
  // Without column options: nothing is dropped.
  auto bare = std::make_shared<model::AgentLogIngestResourcePayload>();
  org->ProcessEvent(Changed(bare));
  a = {{"pod", "p"}, {"ns", "n"}};
  org->DropAttributeColumns(a, "app.count");
  EXPECT_EQ(a.size(), 2u);
  EXPECT_TRUE(org->Stop(Background()));
  EXPECT_EQ(events->Subscribers(), 0u);

  // Columns set by the agent win over the organisation's. Start then succeeds without subscribing,
  // and even an event handed over directly leaves the rule for pod in force, so ns survives.
  auto agent = NewDefaultConfigurator(events, logger, {Rule("pod")}, nullptr);
  EXPECT_TRUE(log.Has("Agent config has metric column options, column options from org settings "
                      "will not be honored."));
  ASSERT_TRUE(agent->Start(Background()));
  EXPECT_EQ(events->Subscribers(), 0u);
  agent->ProcessEvent(Changed(SelfConf({Rule("ns")})));
  a = {{"pod", "p"}, {"ns", "n"}};
  agent->DropAttributeColumns(a, "app.count");
  EXPECT_EQ(a, (Attrs{{"ns", "n"}}));
  EXPECT_EQ(agent->Name(), "DefaultMetricColumnFilterConfigurator");
  EXPECT_TRUE(agent->Stop(Background()));
}

}  // namespace
}  // namespace fq::backend::columnfilter
