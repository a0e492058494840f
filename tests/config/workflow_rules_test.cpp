// The checks of the processing rules, thresholds, filters and the shared input-block checks of
// the workflow document.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/workflow_env.h"
#include "fq/base/format.h"
#include "fq/config/v2/config.h"
#include "fq/config/v2/outputs_validation.h"
#include "fq/config/v2/source_detection.h"
#include "fq/config/v2/validation.h"
#include "fq/config/v2/value_tests.h"

namespace fq::config::v2 {
namespace {

using testing::Case;
using testing::Doc;
using testing::Texts;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// `yaml` as the value of the top-level `key`.
std::string Under(std::string_view key, std::string_view yaml) {
  // Two spaces follow each newline so that the whole text stays nested below the key. With key
  // filters, "- a\n- b" becomes "filters:\n  - a\n  - b\n". An empty text leaves the key without a
  // value, which the filter table uses for a document with no filters.
  std::string out = std::string(key) + ":\n  ";
  for (char c : yaml) {
    out.push_back(c);
    if (c == '\n') out += "  ";
  }
  return out + "\n";
}

// Each case's document is its yaml under `key` (the yaml itself when `key` is empty).
template <class Check>
void RunTable(std::span<const Case> cases, std::string_view key, Check&& check) {
  // The check gets a temporary document that lives only until the call returns, so it must not
  // keep pointers into it. Errors start empty for each case, which keeps one case's messages out
  // of the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    multierr::Error errs;
    check(Doc(key.empty() ? std::string(c.yaml) : Under(key, c.yaml)), errs);
    // The lists are compared whole, so a missing, extra or reordered message fails the case.
    // Changing the order of two checks in the validator therefore means changing the tables too.
    EXPECT_EQ(Texts(errs), c.errors);
  }
}

TEST(WorkflowStructValidation, TheTenReachableRules) {
  // A null list entry is skipped but keeps its place, so the rule after it is reported as
  // RegexRules[1]. A regex rule needs a pattern unless open_tsdb_metric is set. The same broken
  // line_pattern is reported for the Docker block and not for the files entry. NestUnder is
  // required once include_fq_metadata is on, while a stream without those options passes.
  const Case cases[] = {
      {"processors:\n  regexes:\n    - pattern: x\n",
       {"Name field of Config.ProcessingRules.RegexRules[0].RuleCommons.Name is required."}},
      {"processors:\n  regexes:\n    - name: r\n", {"Pattern is a required field"}},
      {"processors:\n  regexes:\n    - {name: r, open_tsdb_metric: true}\n", {}},
      {"processors:\n  regexes:\n    - {name: r, pattern: '('}\n",
       {"Pattern field of Config.ProcessingRules.RegexRules[0].Pattern does not have a valid "
        "regex. Given invalid regex is: `(`."}},
      {"processors:\n  regexes:\n    - ~\n    - {pattern: x}\n",
       {"Name field of Config.ProcessingRules.RegexRules[1].RuleCommons.Name is required."}},
      {"inputs:\n  docker_containers:\n    line_pattern: '('\n  files:\n    - line_pattern: '('\n",
       {"LinePattern field of Config.Sources.Docker.LinePattern does not have a valid regex. Given "
        "invalid regex is: `(`."}},
      {"processors:\n  ratios:\n    - {success_pattern: '[', failure_pattern: ok}\n  traces:\n    "
       "- {name: t, start_pattern: a, finish_pattern: '('}\n  top_ks:\n    - {pattern: '*'}\n",
       {"Name field of Config.ProcessingRules.RatioRules[0].RuleCommons.Name is required.",
        "SuccessPattern field of Config.ProcessingRules.RatioRules[0].SuccessPattern does not "
        "have a valid regex. Given invalid regex is: `[`.",
        "FinishPattern field of Config.ProcessingRules.TraceRules[0].FinishPattern does not have "
        "a valid regex. Given invalid regex is: `(`.",
        "Name field of Config.ProcessingRules.TopKRules[0].RuleCommons.Name is required.",
        "Pattern field of Config.ProcessingRules.TopKRules[0].Pattern does not have a valid regex. "
        "Given invalid regex is: `*`."}},
      {"outputs:\n  streams:\n    - {name: a}\n    - name: b\n      send_as_is_options: "
       "{include_fq_metadata: true}\n",
       {"NestUnder is a required field"}},
  };
  // These documents span several sections, so they are passed with an empty key and loaded as
  // written.
  RunTable(cases, "", [](const Config& c, multierr::Error& e) { ValidateConfigStruct(c, e); });
}

std::string RuleError(std::string_view yaml) {
  // The document is gone at the end of this statement, and only the returned error is used
  // afterwards. An empty string stands for a valid section, which matches the empty error in the
  // table.
  auto e = Doc(yaml).ProcessingRules.Validate();
  return e ? e->message() : std::string();
}

// Validate returns one error for the section, so a row with several broken rules expects only the
// first. In the row with an unnamed regex rule and a bad trace, the trace is not mentioned. Within
// a single regex, anomaly or cluster block the problems are collected and listed together, after a
// line with their count.
TEST(WorkflowRules, EachRuleKindStopsTheSectionAtTheFirstFailingRule) {
  struct RuleCase {
    std::string_view yaml;
    std::string error;  // empty: valid
  };
  // Limits are tested on both sides: a percentage of 100 passes and 101 fails, as do 100 and 101
  // for dimension_number_limit. An interval of 7m fails against the default retention of 3h
  // because 180 / 7 is not whole. Threshold keys are case-sensitive, so Consecutive is unknown
  // beside consecutive. Capture groups are numbered from 0, so group 1 is the second one and needs
  // a name. A trace with neither pattern fails because two empty patterns are equal.
  const RuleCase cases[] = {
      {"regexes:\n  - {name: r, pattern: x, interval: 7m}",
       "failed to validate regex rule with name \"r\", err: 1 errors occurred:\n\t- interval 7m0s "
       "must be exact multiplier of retention 3h0m0s in rule r\n"},
      {"regexes:\n  - {name: r, pattern: x, retention: 30m}", ""},
      {"regexes:\n  - {name: r, pattern: x, trigger_thresholds: {upper_limit_percentage: 100}}",
       ""},
      {"regexes:\n  - {name: r, pattern: x, trigger_thresholds: {upper_limit_percentage: 101, "
       "Consecutive: 1, consecutive: -1}}",
       "failed to validate regex rule with name \"r\", err: 3 errors occurred:\n\t- Rule: r has "
       "unknown trigger threshold field Consecutive\n\t- Rule: r - consecutive should be >= 0. "
       "Found: -1.000000\n\t- Rule: r - upper_limit_percentage should be between [0, 100]. "
       "Found: 101.000000\n"},
      {"regexes:\n  - {pattern: x}",
       "failed to validate regex rule with name \"\", err: 1 errors "
       "occurred:\n\t- invalid name: \"\"\n"},
      {"regexes:\n  - {name: r, pattern: '(?P<Time>\\d+)', dimensions: [Time]}",
       "failed to validate regex rule with name \"r\", err: 1 errors occurred:\n\t- rule r has "
       "invalid dimension: \"Time\" is a reserved word for InfluxDB\n"},
      {"regexes:\n  - {name: r, pattern: '(\\d+) (\\w+)'}",
       "failed to validate regex rule with name \"r\", err: 1 errors occurred:\n\t- capture group "
       "1 in pattern is unnamed, only first group can be unnamed\n"},
      {"regexes:\n  - name: r\n    pattern: '(?P<a>\\w+)'\n    dimensions: [a, '', c]\n    "
       "dimensions_groups:\n      - selected_dimensions: [b]\n",
       "failed to validate regex rule with name \"r\", err: 2 errors occurred:\n\t- invalid "
       "dimension group name \"\"\n\t- dimension c does not have a corresponding named group in "
       "regex\n"},
      {"regexes:\n  - name: r\n    pattern: '(?P<a>\\w+)'\n    enabled_stats: [count, p50]\n    "
       "dimensions_groups:\n      - selected_dimensions: [b]\n      - ~\n",
       "failed to validate regex rule with name \"r\", err: 3 errors occurred:\n\t- invalid stat "
       "type p50\n\t- dimensions_as_attribute must be enabled in order to use dimensions "
       "group\n\t- attribute b does not exist in the list of dimensions\n"},
      {"regexes:\n  - {name: r, pattern: x, dimension_number_limit: 100}", ""},
      {"regexes:\n  - {name: r, pattern: '(', dimension_number_limit: 101}",
       "failed to validate regex rule with name \"r\", err: 2 errors occurred:\n\t- "
       "dimension_number_limit 101 is greater than maximum allowed limit 100\n\t- invalid regexp "
       "pattern error parsing regexp: missing ): (\n"},
      {"regexes:\n  - name: r\n    pattern: x\n    value_adjustment_rules:\n      a: {operator: "
       "'**', operand: 2}\n      b: {operator: '+', operand: '2'}\n      c: {operator: '+', "
       "operand: 2.5}\n      d: {operator: '-'}\n",
       "failed to validate regex rule with name \"r\", err: 3 errors occurred:\n\t- value "
       "adjustment rule for a only supports '*', '/', '+' and '-'\n\t- value adjustment rule for "
       "b currently only supports float and integer operands, but given string\n\t- value "
       "adjustment rule for d currently only supports float and integer operands, but given "
       "<nil>\n"},
      {"ratios:\n  - {name: '', success_pattern: a}",
       "failed to validate ratio rule with name \"\", err: invalid name: \"\""},
      {"traces:\n  - {name: t}",
       "failed to validate trace rule with name \"t\", err: the StartPattern must be different "
       "from the FinishPattern"},
      {"top_ks:\n  - {name: k}",
       "failed to validate top K rule with name \"k\", err: invalid k value 0. k must be between "
       "[0, 100000]"},
      {"top_ks:\n  - {name: k, k: 100000}", ""},
      {"anomaly_detectors:\n  - {name: a, interval: 1m}",
       "failed to validate anomaly rule with name \"a\", err: 2 errors occurred:\n\t- interval is "
       "not supported for anomaly rule because it takes snapshot of all system/docker/k8s stats "
       "in the workflow every minute\n\t- metric name must be non-empty\n"},
      {"cluster: {name: c, num_of_clusters: 1, retention: 30s}",
       "2 errors occurred:\n\t- invalid reporting_frequency parameter for cluster, not allowed to "
       "less than 30s\n\t- invalid retention parameter for cluster, not allowed tp less than "
       "1m\n"},
      {"cluster: {name: c, num_of_clusters: 0, reporting_frequency: 30s, samples_per_cluster: "
       "-1, throttle_limit_per_sec: -1}",
       "3 errors occurred:\n\t- invalid num_of_clusters parameter for cluster, only allowed to "
       "bigger than 0\n\t- invalid samples_per_cluster parameter for cluster, not allowed to less "
       "than 0\n\t- invalid throttle_limit_per_sec parameter for cluster,  not allowed to less "
       "than 0\n"},
      {"cluster: {name: c, num_of_clusters: 1, reporting_frequency: 30s}", ""},
      {"regexes:\n  - {pattern: x}\ntraces:\n  - {name: t}",
       "failed to validate regex rule with name \"\", err: 1 errors occurred:\n\t- invalid name: "
       "\"\"\n"},
      {"security:\n  - {name: ''}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    // The comparison covers the whole message, with the count line, tabs and closing newline of a
    // collected error. Ratio, trace and top K errors come as a single line without a count.
    EXPECT_EQ(RuleError(Under("processors", c.yaml)), c.error);
  }
}

TEST(WorkflowRules, ProcessorNamesIntervalsAndFilterReferences) {
  // Names are compared across rule kinds, so a trace repeats a regex rule's name and a regex rule
  // repeats the cluster's. For the second processor named a, the duplicate is reported before its
  // own short interval. With filters [f, e, f], the second f gives two messages: that it is
  // repeated, and again that it is undefined. The 1s interval of the anomaly detector gives no
  // message here.
  const Case cases[] = {
      {"regexes:\n  - {name: a, pattern: x, interval: 2s}\ntraces:\n  - {name: a, interval: 4s}",
       {"interval for processor a is lower than minimum allowed: 2s < 5s",
        "duplicate processor found: a",
        "interval for processor a is lower than minimum "
        "allowed: 4s < 5s"}},
      {"cluster: {name: c}\nregexes:\n  - {name: c, pattern: x}", {"duplicate processor found: c"}},
      {"regexes:\n  - {name: r, pattern: x, filters: [f, e, f]}",
       {"filter \"f\" referred in regex rule is not defined in the config. Defined filters: "
        "map[e:enrichment]",
        "filter e referred in regex rule with type enrichment can only be defined as a source "
        "level filter",
        "filter \"f\" is repeated unnecessarily in regex rule",
        "filter \"f\" referred in regex rule is not defined in the config. Defined filters: "
        "map[e:enrichment]"}},
      {"security:\n  - {name: s, filters: [f]}\nanomaly_detectors:\n  - {name: a, filters: [f], "
       "interval: 1s}",
       {"filter \"f\" referred in security rule is not defined in the config. Defined filters: "
        "map[e:enrichment]",
        "filter \"f\" referred in stat anomaly rule is not defined in the config. Defined "
        "filters: map[e:enrichment]"}},
  };
  // The map goes from filter name to filter type. Only e exists, so f is undefined in each row,
  // and e is refused for its type, since an enrichment may not be used by a rule.
  const FilterMap filters = {{"e", "enrichment"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    multierr::Error errs;
    // The third argument is false here and true in the loop below, where it brings in the
    // Prometheus limit on intervals. With false, the rows show only name, minimum interval and
    // filter errors.
    AllProcessors(filters, {}, false, errs, Doc(Under("processors", c.yaml)).ProcessingRules);
    EXPECT_EQ(Texts(errs), c.errors);
  }

  struct PromCase {
    std::string_view yaml;
    bool fails;
  };
  // With the Prometheus check on, an interval of 5m is refused, while 1m or no interval passes.
  // Turning off Prometheus reporting for the rule lifts the limit, so the same 5m is then
  // accepted.
  const PromCase prom[] = {{"{name: r, pattern: x, interval: 5m}", true},
                           {"{name: r, pattern: x, interval: 5m, "
                            "disable_reporting_in_prometheus: true}",
                            false},
                           {"{name: r, pattern: x}", false},
                           {"{name: r, pattern: x, interval: 1m}", false}};
  for (const auto& c : prom) {
    SCOPED_TRACE(c.yaml);
    multierr::Error errs;
    // Each row is one rule in braces, so it is placed as a single list item instead of going
    // through Under.
    AllProcessors(
        filters, {}, true, errs,
        Doc("processors:\n  regexes:\n    - " + std::string(c.yaml) + "\n").ProcessingRules);
    EXPECT_EQ(errs.Len(), c.fails ? 1u : 0u);
    if (c.fails) {
      // Only the start of the message is fixed, up to the interval as it is printed: 5m comes out
      // as 5m0s.
      EXPECT_THAT(Texts(errs)[0], HasSubstr("interval for processor r cannot be 5m0s. Since rule"));
    }
  }

  multierr::Error names;
  // An empty name is a prefix of every other name, so it pairs with each of the four that follow.
  // The name err is also a prefix of errors, which makes five pairs, while fail overlaps only with
  // the empty name. The reserved name is reported first although it stands last in the list.
  ValidateProcessingRuleNames({"", "err", "errors", "fail", "fq-k8s-traffic"}, names);
  EXPECT_THAT(Texts(names),
              ElementsAre("invalid processor name, fq-k8s-traffic is a reserved name",
                          "a processor name must not be a prefix of another processor to avoid "
                          "metric name overlap. Found \"\" and \"err\"",
                          "a processor name must not be a prefix of another processor to avoid "
                          "metric name overlap. Found \"\" and \"errors\"",
                          "a processor name must not be a prefix of another processor to avoid "
                          "metric name overlap. Found \"\" and \"fail\"",
                          "a processor name must not be a prefix of another processor to avoid "
                          "metric name overlap. Found \"\" and \"fq-k8s-traffic\"",
                          "a processor name must not be a prefix of another processor to avoid "
                          "metric name overlap. Found \"err\" and \"errors\""));
}

TEST(WorkflowThresholds, ConditionsTypesOperatorsAndNames) {
  // The type is matched without regard to case, so AND passes, while or is refused as unsupported.
  // An interval is accepted on a threshold with conditions and refused on one without. A condition
  // that has only a pattern gets two messages, one for using the pattern and one for the missing
  // metric_name. Conditions are numbered from 0. The allowed operators are printed in sorted
  // order, which keeps the message stable.
  const Case cases[] = {
      {"- name: t\n  type: AND\n  interval: 1m\n  conditions:\n    - {metric_name: a, operator: "
       "'>'}",
       {}},
      {"- name: t\n  type: or\n  conditions:\n    - {metric_name_pattern: 'a.*', operator: '=', "
       "consecutive: -1}",
       {"threshold t has invalid type \"or\". Allowed ones: map[and:true]",
        "threshold condition 0 of threshold t use metric_name_pattern; multi conditions of "
        "threshold doesn't support metric name pattern",
        "threshold condition 0 of threshold t must have metric_name",
        "threshold condition 0 of threshold t has invalid consecutive limit. Cannot be negative",
        "threshold condition 0 of threshold t has invalid operator \"=\". Allowed ones: "
        "map[<:true <=:true ==:true >:true >=:true]"}},
      {"- {name: t, metric_name: a, operator: '=>'}",
       {"threshold t has invalid operator \"=>\". Allowed ones: map[<:true <=:true ==:true "
        ">:true >=:true]"}},
      {"- {name: t, metric_name: a, metric_name_pattern: '(', operator: '==', consecutive: -1, "
       "interval: 1m}",
       {"threshold t can only have one of metric_name or metric_name_pattern",
        "threshold t has invalid metric_name_pattern \"(\", err: error parsing regexp: missing ): "
        "(",
        "threshold t has invalid consecutive limit. Cannot be negative",
        "threshold t has invalid interval. Interval are only supported for multi-conditions "
        "threshold"}},
      {"- {name: t, operator: '<'}\n- {name: t, metric_name: b, operator: '<'}",
       {"threshold t must have one of metric_name or metric_name_pattern",
        "duplicate threshold found: t"}},
  };
  RunTable(cases, "thresholds",
           [](const Config& c, multierr::Error& e) { AllThresholds(c.Thresholds, e); });
}

TEST(WorkflowFilters, EveryTypeAndTheFilterMap) {
  // A filter without a type is treated as a regex filter. A combination can name only filters
  // defined above it, so later is not found although it follows in the same document. Its
  // conditions are numbered from 1, unlike those of thresholds. A field path of one blank counts
  // as empty. In a failure_path, an escaped dot belongs to the attribute name, so
  // attributes.status\.code has two parts and passes, while attributes.a.b has three and fails.
  // The trace processor e passes because should_filter_traces is not set.
  const Case cases[] = {
      {"", {}},
      {"- {name: f, pattern: '('}\n- {name: f, type: mask, predefined_pattern: credit_card}",
       {"regex filter \"f\" has invalid pattern, err: error parsing regexp: missing ): (",
        "filter \"f\" is already defined"}},
      {"- {name: m, type: mask}\n- {name: n, type: mask, pattern: '('}\n- {name: o, type: mask, "
       "predefined_pattern: iban}",
       {"mask filter \"m\" has rule without a predefined pattern or a custom pattern definition",
        "mask filter \"n\" has invalid regex pattern (, err: error parsing regexp: missing ): (",
        "mask filter \"o\" refers to unknown predefined pattern: iban"}},
      // A pattern beside a predefined one is still applied, so it must compile.
      {"- {name: m, type: mask, predefined_pattern: credit_card, pattern: '['}",
       {"mask filter \"m\" has invalid regex pattern [, err: error parsing regexp: missing ]: ["}},
      {"- {name: t, type: timestamp}\n- name: u\n  type: timestamp\n  pattern: x\n  from_json: "
       "[{path: a, format: f}]\n- name: v\n  type: timestamp\n  from_json:\n    - {path: a, "
       "format: f}\n    - {path: a, format: g}\n    - {path: b}\n- {name: w, type: timestamp, "
       "pattern: '('}",
       {"timestamp filter t should have pattern or from_json value",
        "timestamp filter u can have only pattern or from_json value",
        "timestamp filter v can not have duplicate path a",
        "timestamp filter v must have path and format",
        "timestamp filter w has invalid regex pattern (, err: error parsing regexp: missing ): ("}},
      {"- name: c\n  type: combination\n  operator: xor\n  filters_list:\n    - {filter_name: "
       "later}\n    - {filter_name: c}\n    - {filter_name: a, type: regex}\n    - {}\n    - "
       "{type: custom-attributes, pattern: '('}\n    - {type: extract-json-field}\n    - {type: "
       "mask, predefined_pattern: x}\n    - {type: buffered-trace, latency_threshold: 0.5}\n    "
       "- {type: nope}\n    - {type: timestamp}\n- {name: later}",
       {"filter combination c has invalid operator \"xor\". Allowed ones: map[and:true or:true]",
        "cannot find filter with name later, make sure this filter is defined above combination "
        "filter c; filters are validated in the order they are defined in config",
        "cannot find filter with name a, make sure this filter is defined above combination "
        "filter c; filters are validated in the order they are defined in config",
        "condition 3 of combination filter c can only be defined as either filter_name or an "
        "in-line filter, cannot be both",
        "condition 4 of combination filter c must be defined as either filter_name or an in-line "
        "filter",
        "condition 5 of combination filter c must have key set",
        "condition 5 of combination filter c has invalid pattern, err: error parsing regexp: "
        "missing ): (",
        "condition 6 of combination filter c must have field_path set",
        "condition 7 of combination filter c refers to unknown predefined pattern: x",
        "condition 8 of combination filter c has invalid latency threshold. Must be greater than "
        "1 but found: 0.50",
        "filter type nope is not supported"}},
      {"- {name: b, type: buffered-trace, latency_threshold: 1, success_sample_rate: 1}\n- {name: "
       "c, type: buffered-trace, failure_pattern: '(', trace_id_pattern: '[', latency_pattern: "
       "'*', latency_threshold: 0.5, success_sample_rate: 1.5}",
       {"buffered trace filter \"c\" has invalid failure_pattern, err: error parsing regexp: "
        "missing ): (",
        "buffered trace filter \"c\" has invalid trace_id_pattern, err: error parsing regexp: "
        "missing ]: [",
        "buffered trace filter \"c\" has invalid latency_pattern, err: error parsing regexp: "
        "no argument for repetition operator: *",
        "buffered trace filter \"c\" has invalid latency threshold. Must be greater than 1 but "
        "found: 0.50",
        "buffered trace filter \"c\" has invalid success_sample_rate. Must be between [0, 1] but "
        "found: 1.500000"}},
      {"- {name: d, type: drop-json-fields}\n- {name: e, type: drop-json-fields, field_paths: "
       "[a, ' ']}",
       {"drop json fields filter \"d\" must have at least one field_path",
        "drop json fields filter \"e\" is not allowed to have empty field_path"}},
      {"- {name: a, type: custom-attributes}\n- {name: b, type: custom-attributes, key: k, value: "
       "v, pattern: '('}",
       {"attribute filter \"a\" must have key set",
        "attribute filter \"a\" must have either value or pattern set",
        "attribute filter \"b\" can only have either value or pattern set",
        "attribute filter \"b\" has invalid pattern, err: error parsing regexp: missing ): ("}},
      {"- {name: j, type: extract-json-field}\n- {name: l, type: log-level-detector, pattern: "
       "'(a)(b)'}\n- {name: m, type: log-level-detector, pattern: '('}",
       {"json field extraction filter \"j\" must have field_path set",
        "log-level-detector filter \"l\" is having 2 capture groups. This filter only support at "
        "most 1 capture group per regex",
        "log-level-detector filter \"m\" has invalid pattern, err: error parsing regexp: missing "
        "): ("}},
      {"- {name: a, type: buffered-otlp-trace-processor, should_filter_traces: true, failure_path: "
       "'attributes.status\\.code'}\n- {name: b, type: buffered-otlp-trace-processor, "
       "should_filter_traces: true, failure_path: attributes.a.b}\n- {name: c, type: "
       "buffered-otlp-trace-processor, should_filter_traces: true, failure_path: status}\n- {name: "
       "d, type: buffered-otlp-trace-processor, should_filter_traces: true, "
       "success_sample_rate: -1}\n- {name: e, type: buffered-otlp-trace-processor}",
       {"buffered otlp trace processor \"b\" should have exactly attributes.<attribute name> for "
        "attribute capturing",
        "buffered otlp trace processor \"c\" does not support field status",
        "buffered otlp trace processor \"d\" has empty failure path",
        "buffered otlp trace processor \"d\" does not support field ",
        "buffered otlp trace processor \"d\" has invalid success_sample_rate. Must be between "
        "[0, 1] but found: -1.000000"}},
      {"- {name: a, type: buffered-elastic-apm-processor, should_filter_traces: true, "
       "failure_value_pattern: '('}",
       {"buffered elastic apm processor \"a\" has empty payload separator",
        "buffered elastic apm processor \"a\" has empty failure path",
        "buffered elastic apm processor \"a\" has invalid failure_value_pattern, err: error "
        "parsing regexp: missing ): ("}},
      {"- {name: s, type: source-detection, source_type: K8s}\n- {name: x, type: weird}\n- "
       "{name: g, type: gzip-decompressor}",
       {"source detection field offilter s lacks \"k8s_namespace\"",
        "source detection field of filter s lacks \"k8s_pod_name\"",
        "source detection field of filter s lacks \"k8s_container_name\"",
        "source detection field of filter s lacks \"k8s_container_image\"",
        "filter type weird is not supported"}},
  };
  RunTable(cases, "filters", [](const Config& c, multierr::Error& e) {
    // The map is filled while the filters are checked. It has to be new for each case, or names
    // such as f and m, which several cases use, would be reported as already defined.
    FilterMap filters;
    ValidateFilters(c.Filters, filters, e);
  });

  // Validation also produces the map that later reference checks read. The errors are collected
  // but not examined here, because the point is that the map is still filled when a name is
  // defined twice.
  FilterMap filters;
  multierr::Error errs;
  ValidateFilters(Doc("filters:\n  - {name: f, type: mask}\n  - {name: f, type: regex}\n").Filters,
                  filters, errs);
  EXPECT_EQ(filters, (FilterMap{{"f", "regex"}})) << "the later type wins";
}

TEST(WorkflowFilters, SharedInputBlockChecks) {
  // These types differ in where they may be used: enrichment and source-detection belong to a
  // source, and log-level-detector clashes with automatic level detection.
  const FilterMap filters = {
      {"e", "enrichment"}, {"l", "log-level-detector"}, {"s", "source-detection"}};
  multierr::Error refs;
  // The name x is listed twice and undefined, so it yields three messages: undefined, repeated,
  // undefined again. The types of e and s are refused because the flag says that a workflow is not
  // a source.
  ValidateFiltersExists(filters, {"x", "x", "e", "s"}, "workflow w", false, {}, refs);
  // With the flag true, the same e and s are accepted. Both calls write to one error list, so the
  // five messages expected below also prove that this call added none.
  ValidateFiltersExists(filters, {"e", "s"}, "file input", true, {}, refs);
  EXPECT_THAT(Texts(refs),
              ElementsAre("filter \"x\" referred in workflow w is not defined in the config. "
                          "Defined filters: map[e:enrichment l:log-level-detector "
                          "s:source-detection]",
                          "filter \"x\" is repeated unnecessarily in workflow w",
                          "filter \"x\" referred in workflow w is not defined in the config. "
                          "Defined filters: map[e:enrichment l:log-level-detector "
                          "s:source-detection]",
                          "filter e referred in workflow w with type enrichment can only be "
                          "defined as a source level filter",
                          "filter s referred in workflow w with type source-detection can only be "
                          "defined as a source level filter"));

  multierr::Error level;
  // The reference e passes and the two references to l give one message between them, so the check
  // reports the clash once per call. The next call has detection switched off, and the same filter
  // is then accepted.
  ValidateAutoLogLevelDetection(true, filters, {"e", "l", "l"}, level);
  ValidateAutoLogLevelDetection(false, filters, {"l"}, level);
  EXPECT_THAT(Texts(level), ElementsAre("\"log-level-detector\" filter type is not allowed to use "
                                        "since auto log level detector is enabled"));

  // Field names are tracked across from_path, dynamic and from_logs, so a in the dynamic block
  // repeats a from the path block. A source made of one blank counts as empty. In from_logs each
  // field needs exactly one of pattern and json_path: c has both and d has neither. Problems are
  // reported in document order after the failure_behavior of the whole block.
  const Case enrichments[] = {
      {"- name: e\n  failure_behavior: retry\n  from_path:\n    field_mappings:\n      - "
       "{field_name: a}\n      - "
       "{field_name: sourcetype}\n  dynamic:\n    field_mappings:\n      - {field_name: a}\n      "
       "- "
       "{field_name: b, json_path: 'items[*].id', transformers: [{type: upper}, {source: ' '}]}\n"
       "  from_logs:\n    field_mappings:\n      - {field_name: c, pattern: p, json_path: j}\n     "
       " - "
       "{field_name: d}",
       {"dynamic enrichment has invalid failure_behavior retry. Allowed ones: "
        "map[drop_source:true skip_failing_fields:true stop_enrichment:true]",
        "field_name sourcetype is a reserved keyword",
        "field_name a used more than once in enrichments",
        "fetching all indexes using [*] is not supported for enrichment, please check the "
        "following json_path items[*].id of field_name b",
        "unknown transformer type upper", "empty source is not allowed",
        "field_name c can only have one of pattern or json_path",
        "field_name d must have one of pattern or json_path"}},
  };
  RunTable(enrichments, "filters", [](const Config& c, multierr::Error& e) {
    // The enrichment block is passed on its own, without the filter checks around it, so the
    // missing type of the filter plays no part. The pointer refers into the document and is valid
    // for the length of the call.
    ValidateEnrichments(&c.Filters.at(0).FilterCondition.Enrichments, e);
  });

  struct LateCase {
    std::string_view yaml;
    std::vector<std::string> errors;
  };
  // For rule_metrics the presence of report_with_original_timestamp is an error, even with the
  // value false. For patterns, switching it on requires ignore_after. A negative ignore_after
  // gives only the message about a positive value and not also the one about a missing value. An
  // ignore_after of 0s passes when the option is absent.
  const LateCase late[] = {
      {"rule_metrics: {report_with_original_timestamp: false, ignore_after: -1s}",
       {"field error, report_with_original_timestamp cannot be used for rule_metrics",
        "field value error, ignore_after need to be set to a positive value"}},
      {"patterns: {report_with_original_timestamp: true}",
       {"field value error, ignore_after need to be set"}},
      {"patterns: {ignore_after: -1m, report_with_original_timestamp: true}",
       {"field value error, ignore_after need to be set to a positive value"}},
      {"patterns: {ignore_after: 0s}", {}},
  };
  for (const auto& c : late) {
    SCOPED_TRACE(c.yaml);
    // The row is placed inside braces, so it must be written as the inner part of a one-line
    // mapping. The document is kept in a variable because the next call takes a pointer into it.
    auto cfg =
        Doc("inputs:\n  files:\n    - late_arrival_handling: {" + std::string(c.yaml) + "}\n");
    multierr::Error errs;
    // The block is dereferenced before its address is taken, so each row has to produce a
    // late_arrival_handling block. The validator takes a pointer to the block itself.
    ValidateIgnoreLateArrival(&*cfg.Sources.InputFiles.at(0).LateArrivalHandling, errs);
    EXPECT_EQ(Texts(errs), c.errors);
  }

  multierr::Error rules;
  // The first list holds include filters and the second exclude filters. The valid namespace=prod
  // leaves no message, so one error is expected from each list, with the include error first.
  ValidateIncludeExcludeFilters({"namespace=prod", "bogus=x"}, {"pod=("}, "K8s", rules);
  // The entries are read by index below, so the test must stop here if there are fewer than two.
  ASSERT_EQ(rules.Len(), 2u);
  EXPECT_THAT(Texts(rules)[0], HasSubstr("invalid include filter provided for K8s as "
                                         "\"bogus=x\" err: "));
  EXPECT_THAT(Texts(rules)[1], HasSubstr("invalid exclude filter provided for K8s as \"pod=(\""));
}

TEST(WorkflowSourceDetection, MappingsPerTypeAndProcessingModes) {
  struct SDCase {
    std::string_view yaml;
    std::vector<std::string> filters;  // the owner's filter references
    std::vector<std::string> errors;
  };
  // Each source type has its own required mappings. K8s needs four, so a row with two of them
  // reports the other two. Docker passes with id and image alone, and Custom needs at least one
  // mapping of any name. Type names are case-sensitive, so file is refused while File is known. An
  // unsupported type does not end the check, as the regex errors of the same row show. In regex
  // mode a mapping of '-' is skipped, and other patterns must compile and hold a group named
  // field.
  const SDCase cases[] = {
      {"{source_type: K8s, field_mappings: {k8s_container_name: a, k8s_container_image: b}}",
       {},
       {"source detection field ofinput x lacks \"k8s_namespace\"",
        "source detection field of input x lacks \"k8s_pod_name\""}},
      {"{source_type: ECS}",
       {},
       {"source detection field of input x lacks \"ecs_container_id\"",
        "source detection field of input x lacks \"ecs_container_image\"",
        "source detection field of input x lacks \"ecs_container_name\""}},
      {"{source_type: Docker, field_mappings: {docker_container_id: a, docker_container_image: b}}",
       {},
       {}},
      {"{source_type: Custom}",
       {},
       {"source detection field of input x should include at least one field mapping\""}},
      {"{source_type: Custom, field_mappings: {a: fq_cluster_name}}",
       {},
       {"field_name fq_cluster_name is a reserved keyword"}},
      {"{source_type: file, processing_mode: regex, field_mappings: {a: '-', b: '(\\w+)', c: "
       "'(?P<field>x)', d: '('}}",
       {},
       {"\"file\" is not a supported source detection type. supported ones are: Custom, Docker, "
        "ECS, File, K8s. Update input x accordingly",
        "failed to find named capture group 'field' in pattern (\\w+) for source detection field "
        "of input x",
        "failed to compile ( as regex pattern for source detection field of input x, err: error "
        "parsing regexp: missing ): ("}},
      {"{source_type: File, processing_mode: xml, field_mappings: {file_path: a, file_glob_path: "
       "b}}",
       {},
       {"\"xml\" is not a supported source detection processing mode. supported ones are: json, "
        "regex and attribute. Update input x accordingly"}},
      {"{source_type: nope}",
       {"s"},
       {"one cannot use source level source detection filter with source improvised source "
        "detection for input x"}},
  };
  // The filter s is defined for each row, but only the last row refers to it. That row gives the
  // single message about the clash and none about the unknown type nope, so the clash ends the
  // check.
  const FilterMap filters = {{"s", "source-detection"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto cfg = Doc("inputs:\n  files:\n    - source_detection: " + std::string(c.yaml) + "\n");
    multierr::Error errs;
    // The first argument is the owner's name as it appears in the messages. The filter map gives
    // the types of the owner's references, which is how a source-detection filter is recognized
    // beside an improvised block.
    ValidateSourceDetection("input x",
                            &*cfg.Sources.InputFiles.at(0).LogInputCommons.SourceDetection, filters,
                            c.filters, errs);
    EXPECT_EQ(Texts(errs), c.errors);
  }
  multierr::Error none;
  // The reference to s would clash with a block if there were one, so this call shows that the
  // missing block is tested before the references.
  ValidateSourceDetection("input x", nullptr, filters, {"s"}, none);
  EXPECT_EQ(none.Len(), 0u) << "an absent block is not checked";
}

TEST(WorkflowValueTests, RegexTemplateTagKeyAndCloudID) {
  // An empty pattern is valid, so a validator that also needs the pattern to be present has to
  // test that separately.
  EXPECT_TRUE(IsValidRegex(""));
  EXPECT_FALSE(IsValidRegex("("));
  // Both pairs of delimiters are accepted, and text without an action is a valid template, the
  // empty text included.
  for (std::string_view ok : {"{{ .Tag }}", "[[ .Tag ]]", "plain text", "", "x [[ .Tag ]]"}) {
    EXPECT_TRUE(IsValidTemplate(ok)) << ok;
  }
  // An action must close with the delimiter it was opened with, so [[ with }} fails. An unknown
  // function such as now fails too, as does an action that is left open.
  for (std::string_view bad : {"[[ .Tag }}", "{{ now }}", "{{ .Tag"}) {
    EXPECT_FALSE(IsValidTemplate(bad)) << bad;
  }
  // Exact names and prefixes are both refused: env, tag and host as whole keys, and keys that
  // start with labels. or annotations. as a group. The comparison is case-sensitive, so Env
  // passes, and label.app passes because its prefix is the singular.
  for (std::string_view bad : {"env", "tag", "host", "labels.app", "annotations.x"}) {
    EXPECT_FALSE(IsValidTagKey(bad)) << bad;
  }
  for (std::string_view ok : {"Env", "label.app", "team"}) EXPECT_TRUE(IsValidTagKey(ok)) << ok;
  // A cloud id is a name and a base64 part with exactly one colon between them. The part after the
  // colon may be empty. No colon, a second colon, or a character outside the base64 alphabet such
  // as ! makes it invalid.
  for (std::string_view ok : {"name:Zm9v", "name:"}) EXPECT_TRUE(IsValidElasticCloudID(ok)) << ok;
  for (std::string_view bad : {"name", "a:b:c", "name:Zm9v!"}) {
    EXPECT_FALSE(IsValidElasticCloudID(bad)) << bad;
  }
}

}  // namespace
}  // namespace fq::config::v2
