/*
 * Covers the observation model from naming to wire forms. An observation's report name comes from
 * its group's source and name plus its own tags, and a flattened observation turns into a string
 * map or JSON. The remaining tests deal with push options, with completions that run when their
 * last holder releases them, and with tag sets that must survive copying and a protobuf round
 * trip.
 */
#include "fq/model/observation.h"

#include <gtest/gtest.h>

#include "fq/base/context.h"
#include "fq/codec/record.h"
#include "fq/model/proto_convert.h"

namespace fq::model {
namespace {

// Attributes is a shared pointer and has to be created before its fields are set. The group starts
// without observations.
ObservationGroup Group(std::string source, std::string name) {
  ObservationGroup g;
  g.Attributes = std::make_shared<ObservationAttributes>();
  g.Attributes->Source = std::move(source);
  g.Attributes->Name = std::move(name);
  return g;
}

TEST(ObservationReportName, PartsCaptureAndBeat) {
  auto g = Group("t|stat|h|agent|h", "cpu.avg");
  Observation plain;
  // The five parts of the source, the name and one additional part make seven. A dash fills the
  // last when there is nothing to add.
  EXPECT_EQ(g.ReportName(plain), "t|stat|h|agent|h|cpu.avg|-");
  EXPECT_EQ(g.ReportNameInTags(plain).at("additional_tag"), "-");

  Observation capture;
  capture.Tags["capture_id"] = "42";
  // A capture id changes the second part from stat to fqac and takes the last place. In the tag
  // form the last key changes too, from additional_tag to fqac_id.
  EXPECT_EQ(g.ReportName(capture), "t|fqac|h|agent|h|cpu.avg|42");
  auto tags = g.ReportNameInTags(capture);
  EXPECT_EQ(tags.at("fqac_id"), "42");
  EXPECT_EQ(tags.count("additional_tag"), 0u);
  EXPECT_EQ(tags.at("sourcefile"), "h");
  EXPECT_EQ(tags.at("metric"), "cpu.avg");

  auto beat = Group("t|agent|h|heartbeat|h-1", "beat");
  auto first = std::make_shared<Observation>();
  first->Tags = {{"confID", "c"}};
  beat.Observations.push_back(first);
  // For a heartbeat the last part stays a dash while only confID is known; once orgID is there as
  // well, both are written.
  EXPECT_EQ(beat.ReportName(*first), "t|agent|h|heartbeat|h-1|beat|-");
  first->Tags["orgID"] = "o";
  EXPECT_EQ(beat.ReportName(*first), "t|agent|h|heartbeat|h-1|beat|conf_id=c,org_id=o");

  // A short source gives fewer parts and never fails.
  auto short_group = Group("", "x");
  // Three parts instead of seven, so code that reads parts by position has to check the count
  // first.
  EXPECT_EQ(short_group.ReportNameParts(capture).size(), 3u);
  EXPECT_NO_THROW(short_group.ReportNameInTags(capture));
}

TEST(ObservationAttributes, RuleIdsAndTimes) {
  ObservationAttributes a;
  a.Source = "s";
  a.Name = "rule";
  EXPECT_EQ(a.RuleID(), "s|rule");
  a.Name = "rule.count.x";
  // The short name ends at the first dot, not the last: rule.count.x gives rule.
  EXPECT_EQ(a.ShortRuleName(), "rule");
  Observation o;
  // Nanoseconds before the epoch. Division truncates toward zero: -1.5 ms becomes -1 where
  // rounding down would give -2, and the seconds become 0, not -1.
  o.Timestamp = -1'500'000;
  EXPECT_EQ(o.UnixMilliTimestamp(), -1);
  EXPECT_EQ(o.UnixTimestamp(), 0);
}

TEST(FlattenedObservation, FieldMapCases) {
  FlattenedObservation f;
  f.Name = "n";
  f.Host = "h1";
  f.Timestamp = 7;
  f.MetricValue = 1'000'000;
  f.LogMessage = "line";
  // The custom tag named host collides with the Host field, and the field wins; env has no rival
  // and passes through.
  f.CustomTags = {{"host", "other"}, {"env", "prod"}};
  f.HealthData = {{"ok", fq::Value(true)}, {"n", fq::Value::Int64(3)}, {"s", fq::Value("x")}};
  auto m = FlattenedObsToFieldMap(f);
  ASSERT_TRUE(m);
  // The metric value takes precedence over the log message, which is set too.
  EXPECT_EQ(m->at("_value"), "1e+06");
  EXPECT_EQ(m->at("host"), "h1");
  EXPECT_EQ(m->at("env"), "prod");
  EXPECT_EQ(m->at("_time"), "7");
  EXPECT_EQ(m->at("_name"), "n");
  EXPECT_EQ(m->at("logType"), "");
  EXPECT_EQ(m->at("health_data.ok"), "true");
  EXPECT_EQ(m->at("health_data.n"), "3");
  EXPECT_EQ(m->at("health_data.s"), "x");

  struct Case {
    double v;
    std::string want;
  };
  // These results agree with printf's %g: 123456 stays plain where 1000000 became 1e+06, and
  // 0.0001 stays plain where 2.5e-05 needs an exponent.
  for (const Case& c :
       {Case{123456, "123456"}, Case{0.0001, "0.0001"}, Case{2.5e-05, "2.5e-05"}, Case{0, "0"}}) {
    f.MetricValue = c.v;
    EXPECT_EQ(FlattenedObsToFieldMap(f)->at("_value"), c.want);
  }
  f.MetricValue.reset();
  // Without a metric the log message supplies _value. With neither, the key is left out, unlike
  // logType, which is present even when empty.
  EXPECT_EQ(FlattenedObsToFieldMap(f)->at("_value"), "line");
  f.LogMessage.reset();
  EXPECT_EQ(FlattenedObsToFieldMap(f)->count("_value"), 0u);
}

TEST(FlattenedObservation, JsonKeepsTimestampAndZeroMetric) {
  FlattenedObservation f;
  EXPECT_EQ(*codec::EncodeJson(f), R"({"timestamp":0})");
  // The metric is optional, so a zero that was set is written, while an unset one is omitted as
  // above.
  f.MetricValue = 0;
  EXPECT_EQ(*codec::EncodeJson(f), R"({"timestamp":0,"metric_value":0})");
  JSONObservation j;
  j.CustomSourceTags.K8sNamespace = "ns";
  j.Pattern = "p";
  j.FlattenedObservation.Name = "n";
  // The nested structs add their fields to one flat object, so their JSON names must not clash.
  EXPECT_EQ(*codec::EncodeJson(j),
            R"({"k8s_namespace":"ns","pattern":"p","name":"n","timestamp":0})");
}

TEST(PushOptions, FlagsAndJson) {
  EXPECT_EQ(*codec::EncodeJson(PushOptions{}), "{}");
  PushOptions options{.SyncMode = true, .PreserveOriginalHost = true, .Acks = {}, .Until = {}};
  options.Acks.push_back(std::make_shared<Completion>(nullptr));  // never stored
  options.Until = std::make_shared<const Context>(Background());  // nor this
  EXPECT_EQ(*codec::EncodeJson(options), R"({"sync_mode":true,"preserve_original_host":true})");
}

// The input hears once, when the last holder lets go, and whether any holder gave the share up.
TEST(Completion, RunsOnceAtTheLastReleaseWithWhetherItWasAbandoned) {
  for (const bool abandon : {false, true}) {
    // Both variables are declared before the completion that captures them by reference, so they
    // still exist whenever it runs.
    int calls = 0;
    bool abandoned = false;
    auto ack = std::make_shared<Completion>([&](bool a) {
      ++calls;
      abandoned = a;
    });
    Completions held;
    AddCompletion(held, ack);
    AddCompletion(held, ack);  // a batch's items mostly share one
    EXPECT_EQ(held.size(), 1u);
    Completions other{ack};
    ack.reset();
    held.clear();
    EXPECT_EQ(calls, 0) << "still held";
    // Abandoning only marks the share; the callback waits for the clear below, where the last
    // holder goes.
    if (abandon) AbandonAll(other);
    other.clear();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(abandoned, abandon);
  }
}

TEST(TagsData, AddCopyAndProto) {
  TagsData t;
  t.Add("a", "1", kTagTypeSource);
  // The later add wins for a repeated key, in the value and in its type, so a ends as 3 with type
  // enrichment.
  t.AddAll({{"b", "2"}, {"a", "3"}}, kTagTypeEnrichment);
  EXPECT_EQ(t.Tags.at("a"), "3");
  EXPECT_EQ(t.Metadata.at("a").Type, "enrichment");
  TagsData copy = t.Copy();
  copy.Add("c", "4", kTagTypeMetricDimension);
  EXPECT_EQ(t.Tags.count("c"), 0u);
  auto m = ToProto(t);
  EXPECT_EQ(m.tags().at("b"), "2");
  EXPECT_EQ(m.metadata().at("b").type(), "enrichment");
  auto back = TagsDataFromProto(m);
  EXPECT_EQ(back.Tags, t.Tags);
  EXPECT_EQ(back.Metadata, t.Metadata);
}

}  // namespace
}  // namespace fq::model
