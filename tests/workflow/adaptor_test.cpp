// Conversion of workflow documents into source, filter, rule and pipeline definitions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fq/base/format.h"
#include "fq/config/v2/config.h"
#include "fq/config/v2/labels.h"
#include "fq/workflow/adaptor/adaptor.h"
#include "support/capture_logger.h"

namespace fq::workflow::adaptor {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace v2 = config::v2;

// Keeps a parsed configuration together with its inputs regrouped by label. The tests convert the
// inputs in `groups`, not those in `cfg`, so both have to come from the same text.
struct Doc {
  v2::Config cfg;
  std::map<std::string, v2::Inputs> groups;

  // A parse failure is recorded with the parser's message. gtest evaluates the streamed part only
  // when the check fails, so `error()` is not called on a good result.
  static Doc Parse(std::string_view text) {
    auto cfg = v2::Unmarshal(text);
    EXPECT_TRUE(cfg) << cfg.error().message();
    Doc d{std::move(*cfg), {}};
    // Reads `d.cfg`, because the local `cfg` was moved from on the line before.
    d.groups = v2::GetInputsMap(d.cfg.Sources);
    return d;
  }
  // Fills in only the labels of a temporary workflow, so the tests pick inputs through the same
  // `GetSources` that a real workflow uses.
  std::vector<v2::Inputs> Select(std::initializer_list<std::string> labels) const {
    v2::WorkflowConfig w;
    w.InputLabels = labels;
    return w.GetSources(groups);
  }
};

// gtest builds a new fixture for each test, so changes to `view` do not leak into the next one.
// `log` is declared before `view`, so it is constructed first and destroyed last.
struct Fixture : ::testing::Test {
  test::CaptureLogger log;
  StaticView view;
  // Routes warnings into `log`. Several bad inputs are only logged and not returned as errors, and
  // `log.Has` is how the tests see them.
  Fixture() { view.logger = log.logger; }

  // Selects the groups afresh on each call and drops them afterwards. Conversion can write
  // defaults into its inputs, so a test that checks this has to call `GetSourceDefs` with groups
  // of its own.
  Result<SourceDefs> Convert(const Doc& doc, std::initializer_list<std::string> labels) {
    auto groups = doc.Select(labels);
    return GetSourceDefs(view, "tag", groups, doc.cfg.Filters);
  }
};

using AdaptorSources = Fixture;

TEST_F(AdaptorSources, OneRecordPerKindWithItsFieldsAndDedupOfPortsFilesAndDocker) {
  // Inputs labelled with both names land in group "a" and group "b", so conversion meets the same
  // port, file and container twice. The stray commas and spaces check how each list is split.
  auto doc = Doc::Parse(R"(
inputs:
  system_stats: {labels: a, enabled: true, interval: 1m}
  ports:
    - {labels: a, port: 514, protocol: udp, filters: [f1, missing, f1]}
    - {labels: 'a, b', port: 514, protocol: tcp}
  files:
    - {labels: 'a ,, b', path: /var/log/x.log, enable_persisting_cursor: true}
  containers:
    - {labels: 'a,b', include: ['image=nginx', 'name=web'], exclude: ['name=db']}
  kubernetes:
    - {labels: 'a,b', include: ['namespace=x']}
  otlp:
    - {labels: a, port: 4317, data_type: metric}
  eventhubs:
    - {labels: a, connection_string: c, partition_ids: '0,, 1'}
  kafkas:
    - {labels: a, endpoint: 'b:9092', topic: t, sasl: {username: u, password: p}}
filters:
  - {name: f1, type: regex, pattern: err}
)");
  // Has to be set before `Convert`, which copies the attributes into the sources it creates.
  view.attributes = {{"env", "prod"}};
  auto got = Convert(doc, {"a", "b"});
  ASSERT_TRUE(got) << got.error().message();
  std::vector<std::string> types;
  // The checks below index by this order, which is not the order of the document: Kafka is written
  // last but comes third. System stats have an empty type and are recognised by their flag.
  for (const auto& s : got->sources) types.push_back(s.Type);
  // Group "a" then group "b": the port, file and Docker sources once, the Kubernetes one twice.
  EXPECT_THAT(types, ElementsAre("", "Port", "kafka", "File", "otlp", "Docker", "K8s",
                                 "eventhub", "K8s"));
  const auto& stats = got->sources[0];
  EXPECT_TRUE(stats.SystemStats);
  EXPECT_EQ(stats.StatCollectionInterval, std::chrono::minutes(1));
  const auto& port = got->sources[1];
  EXPECT_EQ(port.Port, 514u);
  EXPECT_EQ(port.Protocol, "udp") << "the first port input of a number wins";
  EXPECT_EQ(port.Tag, "tag");
  EXPECT_EQ(port.Host, "host");
  EXPECT_EQ(port.Attributes.at("env"), "prod");
  ASSERT_EQ(port.FilterDefs.size(), 2u) << "unknown names skipped, repeats kept";
  EXPECT_EQ(port.FilterDefs[0].Name, "f1");
  const auto& kafka = got->sources[2];
  // Stops the test here if there is no SASL configuration, since the next line dereferences it.
  // The document names no mechanism, so PLAIN is filled in.
  ASSERT_TRUE(kafka.KafkaSASLConfig);
  EXPECT_EQ(kafka.KafkaSASLConfig->Mechanism, "PLAIN");
  const auto& file = got->sources[3];
  // `'a ,, b'` gives two trimmed labels, and the blank piece between the commas is dropped.
  EXPECT_THAT(file.Labels, ElementsAre(std::pair<const std::string, bool>("a", true),
                                       std::pair<const std::string, bool>("b", true)));
  EXPECT_TRUE(file.EnablePersistingCursor);
  // The input sets neither option and onboarding is off, so both stay unset. The next test covers
  // the onboarding defaults.
  EXPECT_FALSE(file.AutoDetectLinePattern);
  EXPECT_FALSE(file.LateArrivalHandling);
  EXPECT_EQ(got->sources[4].DataType, "otlp_metric");
  // The OTLP input does have label "a", but it is not carried into the source.
  EXPECT_TRUE(got->sources[4].Labels.empty());
  EXPECT_TRUE(got->sources[6].DockerMode);
  // Partition ids drop empty pieces but are not trimmed, unlike labels: `'0,, 1'` keeps the space
  // before the 1.
  EXPECT_THAT(got->sources[7].PartitionIDs, ElementsAre("0", " 1"));
  ASSERT_EQ(got->filter_defs.count("f1"), 1u);
}

TEST_F(AdaptorSources, OnboardingDefaultsFilesButNotPortCollectors) {
  auto doc = Doc::Parse(R"(
inputs:
  files:
    - {labels: a, path: /x.log}
    - {labels: a, path: /y.log, line_pattern: '^\d', late_arrival_handling: {rule_metrics: {ignore_after: 1h, report_with_original_timestamp: true}}}
  fq_ports:
    - {labels: a, port: 4555, protocol: tcp}
)");
  view.onboarding = true;
  // Held in a local instead of going through `Convert`, because a later check looks at what
  // conversion wrote into these inputs.
  auto groups = doc.Select({"a"});
  auto got = GetSourceDefs(view, "tag", groups, {});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->sources.size(), 3u);
  // This file sets no line pattern and no late arrival handling, so it receives all the onboarding
  // defaults. The port collector comes first in the result, which puts the files at 1 and 2.
  const auto& x = got->sources[1];
  EXPECT_TRUE(x.AutoDetectLinePattern && x.EnableStackTrace);
  ASSERT_TRUE(x.LateArrivalHandling && x.LateArrivalHandling->Patterns);
  EXPECT_EQ(x.LateArrivalHandling->Patterns->IgnoreAfter, std::chrono::hours(4));
  EXPECT_EQ(x.LateArrivalHandling->Patterns->ReportWithOriginalTimestamp, true);
  const auto& y = got->sources[2];
  EXPECT_FALSE(y.AutoDetectLinePattern) << "a line pattern is kept";
  // This file configures only `rule_metrics`. That part is kept, though its original-timestamp
  // flag does not come through, and the missing `Patterns` part still gets the four-hour default.
  ASSERT_TRUE(y.LateArrivalHandling && y.LateArrivalHandling->RuleMetrics);
  EXPECT_FALSE(y.LateArrivalHandling->RuleMetrics->ReportWithOriginalTimestamp);
  EXPECT_EQ(y.LateArrivalHandling->Patterns->IgnoreAfter, std::chrono::hours(4));
  ASSERT_TRUE(groups[0].InputFiles[1].LateArrivalHandling->Patterns)
      << "the default is written into the configuration";
  const auto& collector = got->sources[0];
  EXPECT_EQ(collector.Type, "fqportcollector");
  EXPECT_FALSE(collector.AutoDetectLinePattern);
  EXPECT_FALSE(collector.LateArrivalHandling);
}

// These mistakes make the whole call fail with no partial result, whereas an unknown filter name
// or a cloudwatch host mismatch merely leaves something out.
TEST_F(AdaptorSources, ErrorsEndTheConversion) {
  struct Case {
    std::string_view name;
    std::string_view inputs;
    std::string_view error;
  };
  const Case cases[] = {
      {"otlp type", "otlp:\n    - {labels: a, port: 1, data_type: span}",
       "OTLP data type span is not supported. Supported ones: trace, log, metric"},
      {"regex without field group",
       "files:\n    - {labels: a, path: /x, source_detection: {processing_mode: regex, "
       "field_mappings: {svc: '(?P<x>\\w+)'}}}",
       "unexpected source detection configuration in source file, err: failed to find named "
       "capture group 'field' in pattern (?P<x>\\w+) for source detection"},
      {"regex that does not compile",
       "fq_ports:\n    - {labels: a, port: 1, source_detection: {processing_mode: regex, "
       "field_mappings: {svc: '('}}}",
       "unexpected source detection configuration in source fq_port, err: failed to compile ( "
       "as source detection pattern"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The format supplies the two-space indent of the first line only, so the later lines of each
    // case carry their own four spaces.
    auto doc = Doc::Parse(Sprintf("inputs:\n  %s\n", c.inputs));
    auto got = Convert(doc, {"a"});
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), HasSubstr(c.error));
  }
}

TEST_F(AdaptorSources, CloudwatchHostFilterAndUnnamedCommands) {
  auto doc = Doc::Parse(R"(
inputs:
  cloudwatches:
    - {labels: a, host: other, region: r, log_group: g}
    - {labels: a, region: r, log_group: g}
  execs:
    - {labels: a, command: 'echo hi', interval: 1m}
  files:
    - labels: a
      path: /x
      source_detection: {processing_mode: regex, field_mappings: {svc: '-', app: '(?P<field>\w+)'}}
      enrichments:
        from_path:
          field_mappings:
            - field_name: svc
              pattern: x
              transformers: [{source: '(', target: b, type: regex}, {source: a, target: b}]
)");
  // Converts the same document twice so that the generated command names can be compared.
  auto first = Convert(doc, {"a"});
  auto second = Convert(doc, {"a"});
  ASSERT_TRUE(first && second);
  // Three sources from four inputs: the view's host is "host", so the cloudwatch input for "other"
  // is skipped and logged, while the one without a host is kept.
  ASSERT_EQ(first->sources.size(), 3u);
  EXPECT_EQ(first->sources[0].Type, "File");
  EXPECT_EQ(first->sources[1].Type, "Exec");
  EXPECT_EQ(first->sources[2].Type, "cloudwatch");
  EXPECT_TRUE(log.Has("Cloudwatch input source ignored because of host filtering, working for "
                      "host other, running on host host"));
  EXPECT_THAT(first->sources[1].ExecName, HasSubstr("script_"));
  // The generated name differs between conversions of an unchanged document, so it cannot serve as
  // a stable key for the command.
  EXPECT_NE(first->sources[1].ExecName, second->sources[1].ExecName);
  const auto& sd = *first->sources[0].SourceDetection;
  // In regex mode a plain `-` is kept as text and not compiled, so it needs no `field` group. The
  // `app` mapping is compiled and has one.
  EXPECT_EQ(sd.FieldMappings.at("svc").Text, "-");
  EXPECT_FALSE(sd.FieldMappings.at("svc").Pattern);
  EXPECT_TRUE(sd.FieldMappings.at("app").Pattern);
  const auto& enrich = *first->sources[0].Enrichments;
  EXPECT_EQ(enrich.FailureBehavior, "skip_failing_fields");
  // The first transformer has the invalid pattern `(`, which costs only that transformer and a log
  // line. The second names no type and becomes "replace".
  ASSERT_EQ(enrich.FromPath->FieldMappings[0].Transformers.size(), 1u)
      << "the transformer that does not compile is left out";
  EXPECT_EQ(enrich.FromPath->FieldMappings[0].Transformers[0].Type(), "replace");
  EXPECT_TRUE(log.Has("Left out transformer of enrichment field \"svc\" in file"));
}

TEST(LabelsSet, TrimsAndDropsEmptyPieces) {
  EXPECT_TRUE(ConvertToLabelsSet("").empty());
  // Splits into " a ", " ", "b" and an empty piece; after trimming, only "a" and "b" remain.
  auto set = ConvertToLabelsSet(" a , ,b,");
  EXPECT_EQ(set.size(), 2u);
  EXPECT_TRUE(set.count("a") && set.count("b"));
}

using AdaptorFilters = Fixture;

TEST_F(AdaptorFilters, DefinitionsPerTypeAndFailures) {
  auto doc = Doc::Parse(R"(
filters:
  - {name: r, pattern: err, negate: true}
  - {name: m, type: mask, predefined_pattern: credit_card, mask: '***'}
  - {name: s, type: split-with-delimiter}
  - {name: t, type: timestamp, pattern: '\d+', format: x, from_json: [{path: '.a\.b.c', format: y}]}
  - {name: sd, type: source-detection, processing_mode: regex, field_mappings: {a: '('}}
  - {name: c, type: combination, operator: or, filters_list: [{filter_name: r}, {type: custom-attributes, key: k, value: v, pattern: x}]}
  - {name: r, pattern: second}
)");
  auto defs = CreateFilterDefs(view, doc.cfg.Filters);
  ASSERT_TRUE(defs) << defs.error().message();
  EXPECT_EQ(defs->at("r").Pattern->Pattern(), "second") << "a later filter of a name wins";
  // The later `r` replaces the earlier one as a whole, so the earlier `negate: true` does not
  // survive.
  EXPECT_FALSE(defs->at("r").Negate);
  EXPECT_TRUE(defs->at("m").Pattern);
  EXPECT_TRUE(defs->at("m").Validate);
  EXPECT_EQ(defs->at("s").Delimiter, "\n");
  // The path `.a\.b.c` is split at unescaped dots: the leading dot yields an empty first element,
  // and the escaped one stays inside "a.b".
  EXPECT_THAT(defs->at("t").TimestampFilterConfig->FromJSON[0]->FieldPaths,
              ElementsAre("", "a.b", "c"));
  EXPECT_FALSE(defs->at("t").Pattern);
  // A source detection filter that does not compile is logged and left out while the call still
  // succeeds. The custom attributes filter further down fails the whole call instead.
  EXPECT_EQ(defs->count("sd"), 0u);
  EXPECT_TRUE(log.Has("Failed to convert parse source detection filter, err:"));
  const auto& combo = defs->at("c").FiltersList;
  ASSERT_EQ(combo.size(), 2u);
  // A reference inside a combination keeps just the name, with no type copied from filter `r`. The
  // inline filter next to it carries its own fields.
  EXPECT_EQ(combo[0].FilterName, "r");
  EXPECT_TRUE(combo[0].Type.empty());
  EXPECT_EQ(combo[1].Key, "k");

  // In this mode the same filters produce an empty map, and that counts as success.
  view.agent_mode = "aggregator";
  auto none = CreateFilterDefs(view, doc.cfg.Filters);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // The mode has to change back first, since aggregator mode yielded no definitions and could hide
  // the compile failure expected here.
  view.agent_mode = "standalone";
  auto bad = Doc::Parse("filters:\n  - {name: ca, type: custom-attributes, key: k, pattern: '('}\n");
  auto failed = CreateFilterDefs(view, bad.cfg.Filters);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(),
              HasSubstr("failed to compile pattern \"(\" of filter ca, err:"));
}

using AdaptorRules = Fixture;

// Shared by both rule tests. The name "errors" belongs to two regex rules and an anomaly detector
// on purpose, and the text ends at a top-level key so that more sections can be appended.
constexpr std::string_view kRules = R"(
filters:
  - {name: f, pattern: x}
processors:
  regexes:
    - {name: errors, pattern: 'error (?P<code>\d+)', trigger_thresholds: {consecutive: 2.9, upper_limit_absolute: 5, max_duration: 3}, filters: [f]}
    - {name: errors, pattern: 'second', anomaly_tolerance: 0.5}
  traces:
    - {name: trace, start_pattern: s, finish_pattern: e, trigger_thresholds: {max_duration: 3, upper_limit_absolute: 5}}
  cluster:
    name: patterns
    num_of_clusters: 20
  anomaly_detectors:
    - {name: errors, metric_name: m}
)";

TEST_F(AdaptorRules, NamedRulesOfEveryKindAndTheOnboardingRule) {
  auto doc = Doc::Parse(kRules);
  // Filters are compiled first because the rules look up their own filters by name in this map.
  auto defs = CreateFilterDefs(view, doc.cfg.Filters);
  ASSERT_TRUE(defs);
  view.anomaly.AnomalyTolerance = 0.1;
  v2::WorkflowConfig w;
  w.Name = "wf";
  w.Processors = {"patterns", "errors", "trace", "unknown"};
  auto rules = FromRuleMapToRuleDefs(view, w, *defs, doc.cfg.ProcessingRules);
  // All matching processors are gathered into a single rule named after the workflow, and
  // "unknown" adds nothing to it.
  ASSERT_EQ(rules.size(), 1u);
  const auto& r = rules[0];
  EXPECT_EQ(r.Name, "wf");
  ASSERT_TRUE(r.Cluster);
  EXPECT_EQ(r.Cluster->TopLimit, 20);
  EXPECT_EQ(r.Cluster->ThrottleLimitPerSecond, 200);
  ASSERT_EQ(r.Regexes.size(), 2u) << "both rules of the name, in order";
  // The threshold 2.9 is cut to 2, not rounded to 3.
  EXPECT_EQ(r.Regexes[0].Threshold.Consecutive, 2);
  EXPECT_EQ(r.Regexes[0].Threshold.AbsoluteUpperLimit, 5.0);
  EXPECT_FALSE(r.Regexes[0].Threshold.MaxDuration) << "regex rules do not read max_duration";
  EXPECT_EQ(r.Regexes[0].FilterDefs.size(), 1u);
  EXPECT_EQ(r.Regexes[0].AnomalyTolerance, 0.1) << "the process-wide default";
  EXPECT_EQ(r.Regexes[1].AnomalyTolerance, 0.5);
  ASSERT_EQ(r.Traces.size(), 1u);
  EXPECT_EQ(r.Traces[0].Threshold.MaxDuration, 3.0);
  // The mirror image of the regex rule: a trace rule reads `max_duration` and ignores
  // `upper_limit_absolute`.
  EXPECT_FALSE(r.Traces[0].Threshold.AbsoluteUpperLimit);
  EXPECT_EQ(r.StatAnomalies.size(), 1u) << "one name matches several kinds";

  view.onboarding = true;
  auto onboarding = FromRuleMapToRuleDefs(view, w, *defs, doc.cfg.ProcessingRules);
  // Onboarding keeps the cluster rule the workflow names and drops its regex and trace rules.
  EXPECT_EQ(onboarding[0].Cluster->Name, "patterns");
  EXPECT_TRUE(onboarding[0].Regexes.empty() && onboarding[0].Traces.empty());
  // With no cluster rule among the processors, onboarding supplies a built-in one, with a top
  // limit of 50 instead of the 20 configured for "patterns".
  w.Processors = {"errors"};
  auto fallback = FromRuleMapToRuleDefs(view, w, *defs, doc.cfg.ProcessingRules);
  ASSERT_TRUE(fallback[0].Cluster);
  EXPECT_EQ(fallback[0].Cluster->Name, "onboarding-clustering");
  EXPECT_EQ(fallback[0].Cluster->TopLimit, 50);
  EXPECT_EQ(fallback[0].Cluster->ThrottleLimitPerSecond, 200);
}

TEST_F(AdaptorRules, PipelineDefinitionsPerSourceWithFiltersAndConditions) {
  // The constant is turned into a `std::string` first so that the literal can be appended with
  // `+`.
  auto doc = Doc::Parse(std::string(kRules) + R"(
inputs:
  files:
    - {labels: a, path: /a.log}
    - {labels: a, path: /b.log}
workflow_conditions:
  - {name: c1, type: on_demand}
workflows:
  wf:
    input_labels: [a]
    processors: [errors]
    filters: [f, nope]
    conditions: [c1, c2]
)");
  // A copy, so setting the name here and the filter further down leaves `doc` unchanged. The name
  // ends up in each definition's `Workflow`.
  auto w = doc.cfg.Workflows.at("wf");
  w.Name = "wf";
  auto groups = w.GetSources(doc.groups);
  auto defs = FromWorkflowToPipelineDef(view, "tag", w, groups, doc.cfg.Filters,
                                        doc.cfg.ProcessingRules, doc.cfg.WorkflowConditions);
  ASSERT_TRUE(defs) << defs.error().message();
  // One definition per selected source, so two files give two.
  ASSERT_EQ(defs->size(), 2u);
  EXPECT_EQ((*defs)[1].Source.Path, "/b.log");
  EXPECT_EQ((*defs)[0].Workflow, "wf");
  EXPECT_EQ((*defs)[0].Filters.size(), 1u);
  // Only `c1` is defined; `c2` is skipped without an error, as is the filter `nope`.
  ASSERT_EQ((*defs)[0].WorkflowConditions.size(), 1u);
  EXPECT_EQ((*defs)[0].WorkflowConditions[0].Type, "on_demand");
  EXPECT_EQ((*defs)[0].Rule.Regexes.size(), 2u);
  EXPECT_EQ((*defs)[0].AllFilterDefs.size(), 1u);

  // The single filter replaces the list even though its name resolves to nothing, so the
  // definitions end up with no filters instead of falling back to `f`.
  w.Filter = "undefined";
  auto none = FromWorkflowToPipelineDef(view, "tag", w, groups, doc.cfg.Filters,
                                        doc.cfg.ProcessingRules, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE((*none)[0].Filters.empty()) << "filter wins over filters";
  EXPECT_TRUE((*none)[0].WorkflowConditions.empty());
}

}  // namespace
}  // namespace fq::workflow::adaptor
