/*
 * Pins the exact texts, defaults and conversions of the pipeline model, from transformers and
 * filter records to rules, pipeline names and cluster batches. Many checks fill a record by hand
 * and compare its String() output or parsed form with a literal, so a change in decimals, spacing
 * or field order fails here. The cluster test also merges batches into shared state, where the
 * order of the calls decides the result.
 */
#include <gtest/gtest.h>

#include "fq/codec/record.h"
#include "fq/model/cluster.h"
#include "fq/model/enrichment.h"
#include "fq/model/filter_def.h"
#include "fq/model/notification.h"
#include "fq/model/pipeline_def.h"
#include "fq/model/proto_convert.h"

namespace fq::model {
namespace {

// Compiles a pattern for the filter tests. A bad pattern records a failure and yields null,
// because a function that returns a value cannot use ASSERT, so the calling test runs on with a
// null pattern.
RegexPtr Re(std::string_view p) {
  auto r = Regex::Compile(p);
  EXPECT_TRUE(r) << p;
  return r ? *r : nullptr;
}

TEST(Transformers, ReplaceRegexAndOthers) {
  struct Case {
    std::string source, target, type, input, want;
  };
  // In replace mode an empty source matches around each character, so "ab" becomes "xaxbx", and
  // "é" stays whole although it takes two bytes in UTF-8. In regex mode $3 with only two groups
  // expands to nothing, $$ gives one dollar sign, and x* matches the empty string at four places
  // in "abc". An unknown type such as "upper" is accepted and leaves the input unchanged.
  const Case cases[] = {
      {"-", "_", "replace", "a-b-c", "a_b_c"},
      {"", "x", "replace", "ab", "xaxbx"},
      {"", "x", "", "é", "xéx"},
      {R"((\d+)-(\d+))", "$2-$1", "regex", "10-20", "20-10"},
      {R"((\d+)-(\d+))", "$3", "regex", "a 10-20 b", "a  b"},
      {R"((?P<first>\w+) (?P<second>\w+))", "${second}_$first", "regex", "hello world",
       "world_hello"},
      {"a", "$$", "regex", "banana", "b$n$n$"},
      {"x*", "-", "regex", "abc", "-a-b-c-"},
      {"a", "b", "upper", "aaa", "aaa"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source + " -> " + c.target + " on " + c.input);
    auto t = NewTransformer(c.source, c.target, c.type);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->Transform(c.input), c.want);
  }
  EXPECT_EQ(NewTransformer("a", "b", "")->Type(), "replace");
  // The pattern is compiled at construction, so the error comes from NewTransformer and not from a
  // later Transform.
  auto bad = NewTransformer("(", "x", "regex");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("error parsing regexp"), std::string::npos);

  EnrichmentField chain;
  // Transformers run in list order, each on the previous result: a becomes b, then b becomes c. In
  // the reverse order the result would stop at b.
  chain.Transformers = {*NewTransformer("a", "b", "replace"), *NewTransformer("b", "c", "replace")};
  EXPECT_EQ(chain.Transform("a"), "c");
  EXPECT_EQ(EnrichmentField{}.Transform("same"), "same");
  // Pipes and dashes go from both ends, while the dot inside stays.
  EXPECT_EQ(TrimMetricName("|-a.b-|"), "a.b");
}

// String() picks the fields to print by filter type. A type without extra fields, or an empty
// type, ends right after the type.
TEST(FilterDefText, FormsPerType) {
  FilterDef b64;
  b64.Name = "f1";
  b64.Type = "base64-decode";
  EXPECT_EQ(b64.String(), "Name: f1, Type: base64-decode");
  FilterDef empty;
  empty.Name = "f1";
  EXPECT_EQ(empty.String(), "Name: f1, Type: ");
  FilterDef regex;
  regex.Name = "f1";
  regex.Type = "regex";
  regex.Pattern = Re("err.*");
  regex.Negate = true;
  EXPECT_EQ(regex.String(), "Name: f1, Type: regex, Pattern: err.*, Negate: true");
  FilterDef drop;
  drop.Name = "f1";
  drop.Type = "drop-json-fields";
  drop.FieldPaths = {"a.b", "c"};
  EXPECT_EQ(drop.String(), "Name: f1, Type: drop-json-fields, FieldPaths: [a.b c]");
  FilterDef trace;
  trace.Name = "t";
  trace.Type = "buffered-trace";
  trace.TraceIDPattern = Re("id=(\\w+)");
  // The threshold prints with two decimals and the rate with six. Unset patterns, and the
  // threshold after reset() below, print as <nil>.
  trace.LatencyThreshold = 1.5;
  trace.SuccessSampleRate = 0.25;
  EXPECT_EQ(trace.String(),
            "Name: t, Type: buffered-trace, TraceIDPattern: id=(\\w+), FailurePattern: <nil>, "
            "LatencyPattern: <nil>, LatencyThreshold: 1.50, SuccessSampleRate: 0.250000");
  trace.LatencyThreshold.reset();
  EXPECT_NE(trace.String().find("LatencyThreshold: <nil>"), std::string::npos);
  FilterDef mask;
  mask.Name = "m";
  mask.Type = "mask";
  mask.Pattern = Re("\\d{4}");
  EXPECT_EQ(mask.String(), "Name: m, Type: mask, Pattern: \\d{4}, Mask: <nil>");
  // A mask that is set prints as a value starting with 0x, so the text shows that a mask exists
  // without giving its characters.
  mask.Mask = "****secret-mask";
  const std::string masked = mask.String();
  EXPECT_EQ(masked.find("secret-mask"), std::string::npos);
  EXPECT_NE(masked.find("Mask: 0x"), std::string::npos);
  FilterDef otlp;
  otlp.Name = "o";
  otlp.Type = "buffered-otlp-trace-processor";
  EXPECT_EQ(otlp.String(), "Name: o, Type: buffered-otlp-trace-processor, ShouldFilterLogs: false");
  // While this flag was false the text ended at the flag. Setting it adds the failure, latency and
  // sample rate parts.
  otlp.ShouldFilterTraces = true;
  otlp.FailurePath = "status";
  EXPECT_EQ(otlp.String(),
            "Name: o, Type: buffered-otlp-trace-processor, ShouldFilterLogs: true, FailureField: "
            "status, FailureValuePattern: <nil>, LatencyThreshold: <nil>, SuccessSampleRate: "
            "0.000000");
  FilterDef apm;
  apm.Name = "a";
  apm.Type = "buffered-elastic-apm-processor";
  apm.EnabledTypes = "span";
  EXPECT_EQ(apm.String(),
            "Name: a, Type: buffered-elastic-apm-processor, EnabledTypes: span, OptimizeTypes: , "
            "ShouldFilterLogs: false");
  // Adding or removing a filter type changes this count.
  EXPECT_EQ(FilterDefTypes().size(), 20u);
}

TEST(FilterRecords, ApmTypesPathsAndSourceDetection) {
  // The unknown name foo is dropped, and the ordered set puts error before span. An empty list
  // gives four types when the second argument is true and none when it is false.
  EXPECT_EQ(ParseElasticApmTypes("span,foo,error", true), (std::set<std::string>{"error", "span"}));
  EXPECT_EQ(ParseElasticApmTypes("", true).size(), 4u);
  EXPECT_TRUE(ParseElasticApmTypes("", false).empty());
  // A backslash keeps the dot after it inside the part, giving two parts here, not three. An empty
  // path still gives one empty part.
  EXPECT_EQ(SplitFieldPath("a.b\\.c"), (std::vector<std::string>{"a", "b.c"}));
  EXPECT_EQ(SplitFieldPath(""), (std::vector<std::string>{""}));

  // In regex format a mapping is compiled into Pattern, but a lone dash stays plain text with a
  // null Pattern, so a reader must test Pattern before using it.
  auto regex = NewSourceDetection("File", false, "regex", {{"a", "(?P<field>\\w+)"}, {"b", "-"}});
  ASSERT_TRUE(regex);
  ASSERT_NE(regex->FieldMappings.at("a").Pattern, nullptr);
  EXPECT_EQ(regex->FieldMappings.at("b").Pattern, nullptr);
  EXPECT_EQ(regex->FieldMappings.at("b").Text, "-");
  auto json = NewSourceDetection("File", true, "", {{"a", "$.x"}});
  EXPECT_EQ(json->FieldMappings.at("a").Text, "$.x");
  // An unknown format is not an error; it gives a record without mappings.
  EXPECT_TRUE(NewSourceDetection("File", true, "csv", {{"a", "x"}})->FieldMappings.empty());
  auto bad = NewSourceDetection("File", false, "regex", {{"a", "("}});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("\"a\""), std::string::npos);

  auto late = codec::DecodeYaml<LateArrivalHandling>(
      "patterns:\n  ignore_after: 10m\n  report_with_original_timestamp: true\n");
  ASSERT_TRUE(late) << late.error().message();
  EXPECT_EQ(late->Patterns->IgnoreAfter, std::chrono::minutes(10));
  EXPECT_FALSE(late->RuleMetrics);
  // A key the record does not know, here pattern for patterns, is rejected instead of ignored.
  EXPECT_FALSE(codec::DecodeYaml<LateArrivalHandling>("pattern: {}\n"));
}

TEST(RuleRecords, ThresholdTextsAndDefaults) {
  ThresholdCondition c{"latency.p95", nullptr, ">=", 2.5, 0};
  EXPECT_EQ(c.String(), "latency.p95 >= 2.50");
  c.Value = -1;
  EXPECT_EQ(c.String(), "latency.p95 >= -1.00");
  ThresholdDef def;
  def.MetricName = "error.count";
  def.Operator = ">";
  def.Value = 10;
  EXPECT_EQ(def.String(), "error.count > 10.00");

  RuleThreshold t;
  t.Consecutive = 3;
  // Limits that were never set print as -1.00, the same text a real limit of -1 would give.
  EXPECT_EQ(t.String(),
            "AnomalyScoreLimit: -1.00, IntervalUpperLimit: -1.00, IntervalLowerLimit: -1.00, "
            "Consecutive: 3, MaxDuration: -1.00");
  t.AnomalyScoreLimit = 90;
  t.AbsoluteUpperLimit = 5;
  // The first 25 characters are exactly the anomaly part with its comma, so the other limits are
  // not compared here.
  EXPECT_EQ(t.String().substr(0, 25), "AnomalyScoreLimit: 90.00,");

  // Zero becomes the default of 200 only when the second argument is false; otherwise it stays 0.
  // A nonzero limit is kept.
  EXPECT_EQ(ClusterThrottleLimit(0, false), 200);
  EXPECT_EQ(ClusterThrottleLimit(0, true), 0);
  EXPECT_EQ(ClusterThrottleLimit(50, false), 50);
  const auto onboarding = OnboardingClusterRule();
  EXPECT_EQ(onboarding.Name, "onboarding-clustering");
  EXPECT_EQ(onboarding.TopLimit, 50);
  EXPECT_EQ(onboarding.SampleSize, 10);
  EXPECT_EQ(onboarding.LoadFrequency, std::chrono::seconds(10));
  EXPECT_EQ(onboarding.ThrottleLimitPerSecond, 200);

  EXPECT_EQ(ParseSuppressionMode("global"), SuppressionMode::kGlobal);
  // The match is case-sensitive, and a text it does not know falls back to local.
  EXPECT_EQ(ParseSuppressionMode("GLOBAL"), SuppressionMode::kLocal);
  EXPECT_EQ(TriggerNotificationDef{}.SuppressionWindow, std::chrono::minutes(20));
  TriggerNotificationDef n;
  n.Password = "pw-1";
  n.Token = "tok-2";
  n.APIKey = "key-3";
  const std::string text = Sprintf("%+v", n);
  for (auto secret : {"pw-1", "tok-2", "key-3"}) EXPECT_EQ(text.find(secret), std::string::npos);

  EXPECT_EQ(ScopeString(Scope::kSourceScope), "source-scope");
  EXPECT_EQ(ScopeString(7), "unknown scope");
}

TEST(PipelineDefs, NamesAndClusterRuleProto) {
  PipelineOp op;
  op.Operation = std::string(kPipelineOpAdd);
  op.Source.Tag = "t";
  op.Source.Host = "h";
  op.Source.Type = "Demo";
  op.Source.DemoName = "d";
  op.Rule.Name = "wf";
  // The name is the source's own name, t|stat|h|Demo|d, then a dash and the rule name.
  EXPECT_EQ(op.Name(), "t|stat|h|Demo|d-wf");

  ClusterRule r;
  r.TopLimit = 7;
  r.SampleSize = 3;
  r.LoadFrequency = std::chrono::seconds(2);
  r.EnableSendAllPatternsToDestinations = true;
  r.Retention = std::chrono::hours(1);
  // The message carries the load frequency in nanoseconds, so 2 seconds become 2,000,000,000.
  auto m = ToProto(r);
  EXPECT_EQ(m.top_limit(), 7);
  EXPECT_EQ(m.sample_size(), 3);
  EXPECT_EQ(m.load_frequency(), 2'000'000'000);
  EXPECT_TRUE(m.send_all_patterns());
}

TEST(ClusterRecords, TextAndMergeBookkeeping) {
  ClusterData d{7, "user * logged in", 42, {}, "", {}};
  EXPECT_EQ(d.String(), "7,user * logged in,42\n");
  EXPECT_EQ(ClusterData{}.String(), "0,,0\n");

  Clusters c;
  // Only the counter and the number of patterns matter to the merge checks, so the patterns
  // themselves stay default.
  auto batch = [](uint64_t total, int patterns) {
    BucketAggregatorCluster b;
    b.TotalPeriodicCounter = total;
    for (int i = 0; i < patterns; ++i) b.Clusters.push_back(std::make_shared<AggregatorCluster>());
    return b;
  };
  // Patterns are appended in call order, so the three batches take the ranges 0 to 1, 1 to 3 and 3
  // to 4, with the end excluded. The counters add up to 5 + 9 + 5 = 19.
  c.MergeFromHost(0, "h", batch(5, 1));
  c.MergeFromHost(0, "h", batch(9, 2));
  c.MergeFromHost(0, "h", batch(5, 1));
  const auto& meta = c.AggClMergeMetaMap[0].at("h");
  EXPECT_EQ(meta->PeriodicCounter, 19u);
  ASSERT_EQ(meta->ClusterMetaPerProc.size(), 3u);
  // The entries are ordered by counter, highest first, and of two equal counters the later batch
  // comes first. Start and End still point into the unsorted pattern list.
  EXPECT_EQ(meta->ClusterMetaPerProc[0]->PeriodicCounter, 9u);
  EXPECT_EQ(meta->ClusterMetaPerProc[1]->Start, 3);  // the third batch
  EXPECT_EQ(meta->ClusterMetaPerProc[2]->Start, 0);  // the first batch
  EXPECT_EQ(meta->ClusterMetaPerProc[0]->Start, 1);
  EXPECT_EQ(meta->ClusterMetaPerProc[0]->End, 3);
  EXPECT_EQ(c.AggregatorClusters[0]->Clusters.size(), 4u);

  google::protobuf::RepeatedPtrField<aggregator::BucketLogPatterns> none;
  EXPECT_TRUE(AggregatorClustersFromProto(none).empty());
  aggregator::BucketLogPatterns b;
  b.set_total_periodic_counter(11);
  b.set_bucket_index(4);
  auto* p = b.add_clusters();
  p->set_pattern("p *");
  p->set_id(3);
  p->set_count(2);
  auto* s = p->add_samples();
  s->set_raw_data("line");
  s->set_timestamp(99);
  // A pattern without samples must convert to an empty sample list.
  b.add_clusters()->set_pattern("bare");
  *none.Add() = b;
  auto got = AggregatorClustersFromProto(none);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].TotalPeriodicCounter, 11u);
  ASSERT_EQ(got[0].Clusters.size(), 2u);
  EXPECT_EQ(got[0].Clusters[0]->ID, 3u);
  ASSERT_EQ(got[0].Clusters[0]->Samples.size(), 1u);
  // RawData is a byte sequence, so it is rebuilt as a string for the comparison.
  EXPECT_EQ(std::string(got[0].Clusters[0]->Samples[0]->RawData.begin(),
                        got[0].Clusters[0]->Samples[0]->RawData.end()),
            "line");
  EXPECT_EQ(got[0].Clusters[0]->Samples[0]->Timestamp, 99);
  EXPECT_TRUE(got[0].Clusters[1]->Samples.empty());
}

}  // namespace
}  // namespace fq::model
