// Graph validation: the report, the whole-document checks and every node type's rules.
#include "fq/config/v3/validation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/catalogue.h"
#include "fq/config/v3/config.h"

namespace fq::config::v3 {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Lines = std::vector<std::string>;

// The document without the lines it was read from: the rules' texts without " (line N)".
Config Unlocated(Config cfg) {
  // cfg is taken by value, so clearing positions here leaves the caller's document as it was. A
  // default Position makes the rules end their messages without a line, which lets the expected
  // texts in the tables stay the same however the YAML around them is laid out.
  for (auto& n : cfg.Nodes) n.Position = {};
  // A link holds a plain number instead of a position, and 0 stands for no line known.
  for (auto& l : cfg.Links) l.Line = 0;
  // The settings have a position of their own, apart from the nodes and links, and it has to be
  // cleared too or errors about settings would keep their line.
  cfg.SettingsPosition = {};
  return cfg;
}

// Runs a YAML text through parsing, Unlocated and validation, and hands back the filled report.
// The pass or fail result of the validation is dropped, so callers judge by the report's contents.
// Tests that need the result itself, the warnings or the lines call ValidateConfigV3 directly.
ValidationError Check(std::string_view yaml) {
  ValidationError report;
  auto cfg = Unmarshal(yaml);
  // An EXPECT is needed here because the fatal ASSERT macros return without a value and do not
  // compile in a function that returns one. The if below therefore guards the dereference: YAML
  // that does not parse marks the test as failed and yields an empty report.
  EXPECT_TRUE(cfg) << cfg.error().message();
  if (cfg) (void)ValidateConfigV3(Unlocated(*cfg), report, testing::WithTestCatalogue());
  return report;
}

// Gives the messages filed under one node, as a copy. A node without an entry yields an empty
// list, the same as a node without errors, so a passing case can be written as {} and compared
// like the others.
Lines NodeLines(const ValidationError& r, const std::string& node) {
  auto it = r.Nodes().find(node);
  return it == r.Nodes().end() ? Lines{} : it->second;
}

// One document with two faults shows how a fault is stored. The missing path appears twice in the
// JSON, once as a whole sentence under nodes and once under node_fields, where the field is the
// key and the text is just "is required". The flat error list still counts it once, which is why
// two errors are expected and not three.
TEST(Report, JsonFormOfTheWorkedExample) {
  auto r =
      Check("nodes:\n  - {name: tail, type: file_input}\nlinks:\n  - {from: tail, to: sink}\n");
  // The text is compared exactly, so the order of the keys matters, and a section without entries
  // is null rather than an empty object. The inner quotes around sink are escaped because the
  // message itself contains them.
  EXPECT_EQ(
      r.Error(),
      R"({"graph":null,"nodes":{"tail":["path is required"]},"node_fields":{"tail":{"path":["is required"]}},"links":{"tail":{"sink":["to node: \"sink\" is not defined"]}}})");
  // Fatal on purpose: the next lines index into the list and would read past its end if it were
  // shorter.
  ASSERT_EQ(r.Errors().Len(), 2u);
  // The flat form puts the node or link in front of the message, since the nesting that names them
  // in the JSON is lost. Node errors come before link errors.
  EXPECT_EQ(r.Errors().Errors()[0].message(), "node \"tail\": path is required");
  EXPECT_EQ(r.Errors().Errors()[1].message(),
            "link from \"tail\" to \"sink\": to node: \"sink\" is not defined");
}

TEST(Report, ValidateReturnsTheReportAsItsErrorAndEscapesMarkup) {
  auto cfg = Unmarshal("nodes:\n  - {name: a, type: \"x<y&z>\"}\n");
  ASSERT_TRUE(cfg);
  ValidationError into;
  // Validation delivers its findings in two ways: into the report passed in and inside the
  // returned error. This test reads the second one.
  auto v = ValidateConfigV3(Unlocated(*cfg), into, testing::WithTestCatalogue());
  ASSERT_FALSE(v);
  // Find looks for a ValidationError carried inside the general error and gives a null pointer
  // when there is none, so the assertion after it has to come before the dereference.
  const auto* report = v.error().Find<ValidationError>();
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(v.error().message(), report->Error());
  EXPECT_EQ(
      v.error().message(),
      R"({"graph":["failed to get nodespec for type: x\u003cy\u0026z\u003e"],"nodes":null,"node_fields":null,"links":null})");

  ValidationError empty;
  // Mind the direction: ErrorOrNil yields something that tests false when there is no error,
  // whereas the result of ValidateConfigV3 tests false when the document is refused.
  EXPECT_FALSE(empty.ErrorOrNil());
  // Rendering an empty report is still allowed and gives the four sections as null, so a non-empty
  // text does not mean that there was an error.
  EXPECT_EQ(empty.Error(), R"({"graph":null,"nodes":null,"node_fields":null,"links":null})");
}

// An empty Config is valid once a catalogue is given, as the next test shows, so the failure here
// can come from nothing but the absent catalogue.
TEST(Validate, WithoutCatalogueIsAWiringFault) {
  ValidationError report;
  // Both ways in are tried, the free function with its last argument left out and the member
  // function, and they must fail alike.
  for (auto v : {ValidateConfigV3(Config{}, report), Config{}.Validate()}) {
    ASSERT_FALSE(v);
    // The error must not carry a ValidationError. That is how a caller can tell a program set up
    // wrongly from a document with mistakes in it.
    EXPECT_EQ(v.error().Find<ValidationError>(), nullptr);
    EXPECT_EQ(v.error().message(),
              "graph validation was given no node-spec catalogue to look node types up in");
  }
}

// Each block has its own scope, so its trace text and its report end with it and a failure is
// labelled with the one situation it belongs to.
TEST(Validate, DocumentLevelChecks) {
  {
    SCOPED_TRACE("empty document");
    ValidationError report;
    // A document without nodes, links or settings is accepted; having nothing to run is not an
    // error.
    EXPECT_TRUE(ValidateConfigV3(Config{}, report, testing::WithTestCatalogue()));
  }
  {
    SCOPED_TRACE("no name: graph error, type check filed under the empty name");
    // run_interval is given so that command is the one required field left out. Without it, the
    // exec rules would add a second line, as the exec case in the input table shows.
    auto r = Check("nodes:\n  - {type: exec_input, run_interval: 1s}\n");
    EXPECT_THAT(r.Graph(), ElementsAre("node name is required"));
    // A missing name does not stop the checks of the node's type. Their messages need a key, and
    // the empty name serves as one.
    EXPECT_EQ(NodeLines(r, ""), Lines{"command is required"});
  }
  {
    SCOPED_TRACE("duplicate names; links to them are defined");
    // The link starts at the duplicated name. It still counts as defined, so one mistake in the
    // naming does not also produce errors for the links that use it.
    auto r = Check(
        "nodes:\n  - {name: a, type: memory_input}\n  - {name: a, type: memory_input}\n"
        "  - {name: b, type: memory_input}\nlinks:\n  - {from: a, to: b}\n");
    // Nodes that share a name also share one entry in the report. One line here means that the
    // first node passed and the second got the duplicate error.
    EXPECT_EQ(NodeLines(r, "a"), Lines{"name duplicate node name"});
    // The same fault by field: the key is name, and the text no longer repeats it. A missing key
    // makes at() throw, which fails the test as well.
    EXPECT_EQ(r.NodeFields().at("a").at("name"), Lines{"duplicate node name"});
    EXPECT_THAT(r.Links(), IsEmpty());
  }
  {
    SCOPED_TRACE("a repeated dotted name gets only the duplicate error the second time");
    auto r =
        Check("nodes:\n  - {name: a.b, type: memory_input}\n  - {name: a.b, type: memory_input}\n");
    // The first line comes from the first node and the second from its repeat. If the repeat were
    // also checked for the dot, there would be three lines.
    EXPECT_EQ(NodeLines(r, "a.b"),
              (Lines{"name cannot contain '.' characters", "name duplicate node name"}));
  }
  {
    SCOPED_TRACE("the engine's name separator");
    // This separator has a rule of its own beside the one for the dot, and the message quotes the
    // characters that were found.
    auto r = Check("nodes:\n  - {name: 'a##b', type: memory_input}\n");
    EXPECT_EQ(NodeLines(r, "a##b"), Lines{"name cannot contain '##' characters"});
  }
  {
    SCOPED_TRACE("unknown type: only the graph error");
    // The pattern is one that does not compile, placed there as bait. Which rules apply is known
    // from the type alone, so with an unknown type the pattern is not looked at and no node error
    // appears.
    auto r = Check("nodes:\n  - {name: x, type: bogus, pattern: '('}\n");
    EXPECT_THAT(r.Graph(), ElementsAre("failed to get nodespec for type: bogus"));
    EXPECT_THAT(r.Nodes(), IsEmpty());
  }
  {
    SCOPED_TRACE("at most once");
    // The second node also has a negative interval, which the rules for this type refuse when the
    // node stands alone. Here the node is turned away for being a second one before those rules
    // run, so its interval is not reported.
    auto r = Check(
        "nodes:\n  - {name: s1, type: fq_agent_stats_input}\n"
        "  - {name: s2, type: fq_agent_stats_input, report_interval: -1s}\n");
    EXPECT_THAT(r.Graph(),
                ElementsAre("node type \"fq_agent_stats_input\" cannot be defined more than once"));
    EXPECT_THAT(r.Nodes(), IsEmpty());
  }
  {
    SCOPED_TRACE("a type the graph adds itself");
    // Unlike a type that is not in the catalogue at all, this one is filed under the node and its
    // type field, not under the graph.
    auto r = Check("nodes:\n  - {name: buf, type: item_buffered}\n");
    EXPECT_EQ(NodeLines(r, "buf"), Lines{"type unknown node type: \"item_buffered\""});
  }
  {
    SCOPED_TRACE("links");
    // Two situations share this document. The link from x to x names a node that does not exist
    // and points at itself. The three links from a to b differ in path: two leave on the default
    // path and one on failure.
    auto r = Check(
        "nodes:\n  - {name: a, type: memory_input}\n  - {name: b, type: memory_input}\n"
        "links:\n  - {from: x, to: x}\n  - {from: a, to: b}\n  - {from: a, to: b}\n"
        "  - {from: a, path: failure, to: b}\n");
    // Links are filed by source and then by target. The checks do not stop at the first fault, so
    // a single link can collect three lines: unknown source, unknown target and loop.
    EXPECT_EQ(r.Links().at("x").at("x"),
              (Lines{"from node: \"x\" is not defined", "to node: \"x\" is not defined",
                     "invalid to form a loop"}));
    // The path is part of what makes a link a duplicate. Just one line is expected, for the second
    // link on the default path, which is printed as an empty string; the link on failure is a
    // different link and passes.
    EXPECT_EQ(r.Links().at("a").at("b"), Lines{"duplicate link from: \"a\" to: \"b\", path: \"\""});
  }
}

// One row of the rule tables below. The two views do not own their text, so rows have to be
// written with string literals or other text that outlives the table.
struct NodeCase {
  std::string_view name;
  std::string_view node;  // a flow mapping with name n
  // The complete list of messages in the order the rules report them. An empty list means that the
  // node must pass.
  Lines want;
};

// Wraps each row in a document with that one node and compares all the lines filed under n. There
// are no settings and no links, so rules that depend on either see them as absent; such cases need
// a document of their own.
void RunNodeCases(std::span<const NodeCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The view is turned into a string first because a string view cannot be joined to a literal
    // with +.
    auto r = Check("nodes:\n  - " + std::string(c.node) + "\n");
    // Guards the rows that expect nothing. A misspelled type gives a graph error and no node
    // lines, so without this check such a row would pass although no rule had run.
    EXPECT_THAT(r.Graph(), IsEmpty());
    // Prints the whole report on a mismatch, which shows a message that was filed under another
    // name or field.
    EXPECT_EQ(NodeLines(r, "n"), c.want) << r.Error();
  }
}

// The port rows test both edges: 65535 passes and 65536 does not. A port left out is 0 and gets
// the same range message. Excluded metric kinds are counted once each: cadvisor, cadvisor, kubelet
// has three entries but two kinds, so one kind remains and the node passes. With the unknown kind
// disk in the list, just the invalid kind is reported, although the other three would exclude
// everything.
TEST(InputRules, Golden) {
  // Filters are comma-separated terms of the form label=pattern, and which labels are allowed
  // depends on the source, so k8s_labels.app passes for Kubernetes and fails for Docker. Exclude
  // patterns are numbered from 1 in the message, so the bad second entry is no. 2. Negative
  // durations and sizes are refused while 0 is accepted.
  const NodeCase cases[] = {
      {"file input without path, a bad exclude",
       "{name: n, type: file_input, exclude: [a, '(']}",
       {"path is required",
        "exclude failed to compile exclude pattern no. 2: \"(\", err: error parsing regexp: "
        "missing ): ("}},
      {"persisting cursor without settings",
       "{name: n, type: file_input, path: /x, enable_persisting_cursor: true}",
       {"persisting_cursor_settings.path is required to activate persisting cursor"}},
      {"persisting cursor off", "{name: n, type: file_input, path: /x}", {}},
      {"k8s include passes",
       "{name: n, type: kubernetes_input, include: ['k8s_namespace=prod,k8s_labels.app=web']}",
       {}},
      {"k8s unknown label and a term without '='",
       "{name: n, type: kubernetes_input, include: [k8s_node=x], exclude: [k8s_namespace]}",
       {"include invalid include filter provided for K8s as \"k8s_node=x\" err: k8s_node is not a "
        "supported filter for source type: K8s",
        "exclude invalid exclude filter provided for K8s as \"k8s_namespace\" err: no label "
        "provided"}},
      {"docker does not take pod labels",
       "{name: n, type: docker_input, include: [k8s_labels.app=web]}",
       {"include invalid include filter provided for Docker as \"k8s_labels.app=web\" err: "
        "k8s_labels.app is not a supported filter for source type: Docker"}},
      {"traffic filter with a bad pattern",
       "{name: n, type: k8s_traffic_input, include: ['k8s_namespace=(']}",
       {"include invalid include filter provided for K8sTraffic as \"k8s_namespace=(\" err: error "
        "parsing regexp: missing ): ("}},
      {"demo with nothing set",
       "{name: n, type: demo_input}",
       {"error_interval is required, e.g. '1ms','1s' or '1m'",
        "speed is required, e.g. '1ms','1s' or '1m'", "error_count is required"}},
      {"exec with nothing set",
       "{name: n, type: exec_input}",
       {"command is required", "run_interval is required, e.g. '1ms','1s' or '1m'"}},
      {"tcp port 0", "{name: n, type: tcp_input}", {"port must be between 1 and 65535"}},
      {"tcp port 65535", "{name: n, type: tcp_input, port: 65535}", {}},
      {"tcp port 65536, negative timeout and size",
       "{name: n, type: tcp_input, port: 65536, read_timeout: -1s, read_size: -1}",
       {"port must be between 1 and 65535", "read_timeout cannot be negative",
        "read_size cannot be negative"}},
      {"http read size is not examined",
       "{name: n, type: http_input, port: 80, read_size: -1}",
       {}},
      {"udp with an empty tls",
       "{name: n, type: udp_input, port: 514, tls: {}}",
       {"tls is not supported by udp input node"}},
      {"k8s metrics excluding all",
       "{name: n, type: fq_k8s_metrics_input, exclude: [cadvisor, node_exporter, kubelet]}",
       {"exclude cannot exclude all metric types"}},
      {"k8s metrics with a repeated exclude",
       "{name: n, type: fq_k8s_metrics_input, exclude: [cadvisor, cadvisor, kubelet]}",
       {}},
      {"k8s metrics: unknown kind, include, negative interval",
       "{name: n, type: fq_k8s_metrics_input, report_interval: -1s, include: [x], exclude: [disk, "
       "cadvisor, node_exporter, kubelet]}",
       {"report interval cannot be negative", "include cannot be used",
        "exclude invalid metric type"}},
      {"agent stats negative interval",
       "{name: n, type: fq_agent_stats_input, report_interval: -1s}",
       {"report interval cannot be negative"}},
      {"stats input negative interval",
       "{name: n, type: fq_system_stats_input, report_interval: -1s}",
       {"report interval cannot be negative"}},
      {"stats input zero interval",
       "{name: n, type: fq_container_stats_input, report_interval: 0s}",
       {}},
  };
  RunNodeCases(cases);

  // This case needs a settings section, which the table cannot express. It is the counterpart of
  // the row for a persisting cursor without settings: the rule asks whether the path was given,
  // not whether it has any text.
  auto with_path = Check(
      "settings:\n  persisting_cursor_settings:\n    path: ''\nnodes:\n  - {name: n, type: "
      "file_input, path: /x, enable_persisting_cursor: true}\n");
  EXPECT_THAT(with_path.Nodes(), IsEmpty()) << "a given, empty path counts as present";
}

// Threshold checks run in order and stop early. A missing filter hides the broken condition 'value
// >>', and a filter that does not compile hides 'value >'. The filter is compiled without the
// variable value, so a filter that uses it fails as an undeclared reference, while the condition
// has to use it. A condition that compiles but fails when evaluated gets two lines, one for the
// failure and one for not returning a bool.
TEST(StreamingProcessorRules, Golden) {
  // List entries are numbered from 0 in field names, so paths.1 is the second one. Capture groups
  // are counted without the (?:...) kind, so '(?:a)(b)' has one and passes. For the custom source
  // type the expressions are not compiled, while for file they are. A log_transform without the
  // transformations key is refused, but one with an empty list passes. Its protected fields are
  // not protected in output_transform, where _raw fails just for its operation.
  const NodeCase cases[] = {
      {"route path without keys",
       "{name: n, type: route, paths: [{path: a, condition: 'true'}, {exit_if_matched: true}]}",
       {"paths.1.path is required", "paths.1.condition is required"}},
      {"regex filter", "{name: n, type: regex_filter}", {"pattern is required"}},
      {"regex filter bad pattern",
       "{name: n, type: regex_filter, pattern: 'a(' }",
       {"pattern invalid regex pattern a(, err: error parsing regexp: missing ): a("}},
      {"mask with neither",
       "{name: n, type: mask}",
       {"predefined_pattern is required if pattern is not defined",
        "pattern is required if predefined_pattern is not defined"}},
      {"mask with both and a bad pattern",
       "{name: n, type: mask, predefined_pattern: credit_card, pattern: '('}",
       {"predefined_pattern cannot be defined if pattern is defined",
        "pattern cannot be defined if predefined_pattern is defined",
        "pattern invalid regex pattern (, err: error parsing regexp: missing ): ("}},
      {"mask with an unknown predefined pattern",
       "{name: n, type: mask, predefined_pattern: ssn}",
       {"predefined_pattern unknown predefined_pattern: ssn"}},
      {"mask with a phone pattern", "{name: n, type: mask, predefined_pattern: us_phone_dash}", {}},
      {"log level with two groups",
       "{name: n, type: log_level_detector, pattern: '(a)(b)'}",
       {"pattern has 2 capture groups while this node type only supports at most 1 capture group "
        "per regex"}},
      {"log level with one group", "{name: n, type: log_level_detector, pattern: '(?:a)(b)'}", {}},
      {"split", "{name: n, type: split_with_delimiter}", {"delimiter is required"}},
      {"json field", "{name: n, type: extract_json_field}", {"field_path is required"}},
      {"enrich duplicates and gaps",
       "{name: n, type: enrich, field_mappings: [{field_name: env, value: x}, {field_name: env, "
       "value_hint: h}, {}]}",
       {"field_mappings.1.field_name \"env\" is duplicated", "field_mappings.2.value is required",
        "field_mappings.2.field_name is required"}},
      {"threshold passes",
       "{name: n, type: threshold, filter: 'true', condition: 'value > 10.0'}",
       {}},
      {"threshold condition without value",
       "{name: n, type: threshold, filter: 'true', condition: 'x > 10.0'}",
       {"condition must evaluate value"}},
      {"threshold condition not a bool",
       "{name: n, type: threshold, filter: 'true', condition: value}",
       {"condition does not return a bool, please check the following condition: value"}},
      {"threshold without filter",
       "{name: n, type: threshold, condition: 'value >>'}",
       {"filter is required"}},
      {"threshold evaluation error",
       "{name: n, type: threshold, filter: 'true', condition: \"value > 'a'\"}",
       {"condition failed to evaluate, err: no such overload: _>_, please check the following "
        "condition: value > 'a'",
        "condition does not return a bool, please check the following condition: value > 'a'"}},
      {"source manipulate: k8s fields missing and one not eligible",
       "{name: n, type: source_manipulate, target_source_type: k8s, source_field_overrides: "
       "[{field: k8s_namespace, expression: 'item'}, {field: k8s_pod_name, expression: 'item'}, "
       "{field: file_path, expression: 'item'}]}",
       {"source_field_overrides \"k8s_container_name, k8s_container_image\" is required for "
        "target source type: \"k8s\"",
        "source_field_overrides \"file_path\" is not eligible for target source type: \"k8s\", "
        "valid options are \"k8s_container_image, k8s_container_name, k8s_controller_kind, "
        "k8s_controller_logical_name, k8s_controller_name, k8s_docker_id, k8s_file_path, "
        "k8s_namespace, k8s_pod_id, k8s_pod_name\""}},
      {"source manipulate: an expression the manager refuses",
       "{name: n, type: source_manipulate, target_source_type: file, source_field_overrides: "
       "[{field: file_path, expression: 'item'}, {field: file_glob_path, expression: '1 +'}]}",
       {"source_field_overrides \"1 +\" is not a valid expression, err: failed to initialize "
        "expression evaluator for \"cel\", err: failed to initialize CEL manager, err: failed to "
        "compile CEL expression, err: ERROR: <input>:1:4: Syntax error: mismatched input <EOF> "
        "expecting an expression\n | 1 +\n | ...^"}},
      {"threshold filter that does not compile",
       "{name: n, type: threshold, filter: 'value > 1.0', condition: 'value >'}",
       {"filter failed to compile, err: ERROR: <input>:1:1: undeclared reference to 'value' (in "
        "container '')\n | value > 1.0\n | ^, please check the following condition: value > 1.0"}},
      {"source manipulate: unknown type",
       "{name: n, type: source_manipulate, target_source_type: pod}",
       {"target_source_type \"pod\" is not valid, valid options are \"custom, docker, ecs, file, "
        "k8s\""}},
      {"source manipulate: custom with a broken expression passes",
       "{name: n, type: source_manipulate, target_source_type: custom, source_field_overrides: "
       "[{field: x, expression: '1 +'}]}",
       {}},
      {"source manipulate: custom without overrides",
       "{name: n, type: source_manipulate, target_source_type: custom}",
       {"target_source_type \"custom\" should have at least one source field override"}},
      {"log transform: redefinition and unknown operation",
       "{name: n, type: log_transform, transformations: [{field_path: a, operation: upsert}, "
       "{field_path: a, operation: rename}]}",
       {"a in field_paths can not be redefined for log transform nodes",
        "a field_path defines the operation rename which is not supported"}},
      {"log transform without transformations",
       "{name: n, type: log_transform}",
       {"n log transform node can not be defined without at least one transformation defined"}},
      {"log transform with an empty list",
       "{name: n, type: log_transform, transformations: []}",
       {}},
      {"log transform of a protected field",
       "{name: n, type: log_transform, transformations: [{field_path: _fq, operation: delete}]}",
       {"_fq field can not edit or delete protected fields: _fq and _raw"}},
      {"output transform: general checks only",
       "{name: n, type: output_transform, transformations: [{field_path: _raw, operation: x}]}",
       {"_raw field_path defines the operation x which is not supported"}},
  };
  RunNodeCases(cases);
}

// Retention has to be a whole multiple of the interval, and a mismatch is reported from both sides
// as two lines. 90s over 1m leaves 30s and fails. With the interval left out, 1m is used, so 150s
// leaves 30s and fails too. For ratio the retention defaults to 3h, and 180m over 7m leaves 5m. A
// dimension group is checked likewise, with its index in the field name: 5m over 2m leaves 1m.
TEST(AggregatingProcessorRules, Golden) {
  // How far a check goes after a fault differs by type. log_to_metric stops at an empty pattern,
  // so the bad stat and dimension behind it are not reported, while top_k goes on after a pattern
  // that does not compile and adds the line about named groups. An adjustment rule is first
  // searched for value and then compiled: '1 +' is reported for lacking value, 'value +' for its
  // syntax. The lowest accepted values are 5s for the top_k interval and 1m for retire_period.
  const NodeCase cases[] = {
      {"interval 1m, retention 90s",
       "{name: n, type: log_to_metric, pattern: '(?P<a>x)', interval: 1m, retention: 90s}",
       {"interval must be a factor of retention: 1m30s",
        "retention must be a multiple of interval: 1m0s"}},
      {"defaults pass", "{name: n, type: log_to_metric, pattern: '(?P<a>x)'}", {}},
      {"only retention 150s",
       "{name: n, type: log_to_metric, pattern: '(?P<a>x)', retention: 150s}",
       {"interval must be a factor of retention: 2m30s",
        "retention must be a multiple of interval: 1m0s"}},
      {"group interval 2m against the default retention",
       "{name: n, type: log_to_metric, pattern: '(?P<a>x)', dimension_groups: [{dimensions: [a], "
       "interval: 2m}]}",
       {}},
      {"group retention 5m",
       "{name: n, type: log_to_metric, pattern: '(?P<a>x)', interval: 1m, dimension_groups: "
       "[{dimensions: [a], interval: 2m, retention: 5m}]}",
       {"dimension_groups.0.interval must be a factor of retention: 5m0s",
        "dimension_groups.0.retention must be a multiple of interval: 2m0s"}},
      {"unnamed second group",
       "{name: n, type: log_to_metric, pattern: '(a)(b)'}",
       {"pattern capture group no. 2 in pattern (a)(b) is unnamed, only first group can be "
        "unnamed"}},
      {"unnamed first group", "{name: n, type: log_to_metric, pattern: '(a)(?P<b>b)'}", {}},
      {"reserved dimension",
       "{name: n, type: log_to_metric, pattern: '(?P<Time>x)', dimension_groups: [{dimensions: "
       "[Time, '', missing]}]}",
       {"dimension_groups.0.dimensions invalid dimension: Time is a reserved word for InfluxDB",
        "dimension_groups.0.dimensions dimension name is required",
        "dimension_groups.0.dimensions dimension: missing must have a corresponding named group in "
        "regex"}},
      {"reserved word as the numeric dimension",
       "{name: n, type: log_to_metric, pattern: '(?P<a>x)', dimension_groups: [{numeric_dimension: "
       "Time}]}",
       {"dimension_groups.0.dimensions dimension: Time must have a corresponding named group in "
        "regex"}},
      {"stats and adjustments",
       "{name: n, type: log_to_metric, pattern: '(?P<a>x)', enabled_stats: [count, p50], "
       "value_adjustment_rules: [{numeric_dimension: a, expression: '2 * 3'}], dimension_groups: "
       "[{enabled_stats: [p25, p50], value_adjustment_rule: '1 +'}, {value_adjustment_rule: 'value "
       "+'}], histogram_limit: -1}",
       {"enabled_stats invalid stat type: \"p50\"",
        "value_adjustment_rules value adjustment rule for dimension: \"a\" does not include "
        "'value' as variable",
        "dimension_groups.0.enabled_stats invalid stat type: \"p50\"",
        "dimension_groups.0.value_adjustment_rule must include 'value' as variable",
        "dimension_groups.1.value_adjustment_rule is not a valid expression, err: failed to "
        "initialize expression evaluator for \"cel\", err: failed to initialize CEL manager, "
        "err: failed to compile CEL expression, err: ERROR: <input>:1:8: Syntax error: "
        "mismatched input <EOF> expecting an expression\n | value +\n | .......^",
        "histogram_limit cannot be negative"}},
      {"empty pattern ends the check",
       "{name: n, type: log_to_metric, retention: 150s, enabled_stats: [p50], dimension_groups: "
       "[{dimensions: [x]}]}",
       {"interval must be a factor of retention: 2m30s",
        "retention must be a multiple of interval: 1m0s", "pattern is required"}},
      {"group by",
       "{name: n, type: log_to_pattern, group_by: ['item.a', '1 +']}",
       {"group_by expression no. 2, \"1 +\" is not a valid expression, err: failed to initialize "
        "expression evaluator for \"cel\", err: failed to initialize CEL manager, err: failed to "
        "compile CEL expression, err: ERROR: <input>:1:4: Syntax error: mismatched input <EOF> "
        "expecting an expression\n | 1 +\n | ...^"}},
      {"top k unnamed group",
       "{name: n, type: top_k, pattern: '(\\w+)'}",
       {"pattern \"(\\\\w+)\" must contain named capture groups only"}},
      {"top k excluding capture names",
       "{name: n, type: top_k, pattern: '(\\w+)', exclude_capture_names: true}",
       {}},
      {"top k bad pattern",
       "{name: n, type: top_k, pattern: '('}",
       {"pattern invalid regex pattern (, err: error parsing regexp: missing ): (",
        "pattern \"(\" must contain named capture groups only"}},
      {"top k interval 4s",
       "{name: n, type: top_k, pattern: '(?P<user>\\w+)', interval: 4s}",
       {"interval must be greater than or equal to 5s"}},
      {"top k interval 5s", "{name: n, type: top_k, pattern: '(?P<user>\\w+)', interval: 5s}", {}},
      {"top k without pattern", "{name: n, type: top_k}", {"pattern is required"}},
      {"log to pattern retire 30s and negatives",
       "{name: n, type: log_to_pattern, num_of_clusters: -1, reporting_frequency: -1s, "
       "samples_per_cluster: -1, retire_period: 30s, throttle_limit_per_sec: -1}",
       {"num_of_clusters cannot be negative", "reporting_frequency cannot be negative",
        "samples_per_cluster cannot be negative",
        "retire_period invalid value 30s, minimum allowed "
        "is 1m",
        "throttle_limit_per_sec cannot be negative"}},
      {"log to pattern retire 1m", "{name: n, type: log_to_pattern, retire_period: 1m}", {}},
      {"ratio with neither pattern",
       "{name: n, type: ratio, interval: 7m}",
       {"interval must be a factor of retention: 3h0m0s",
        "retention must be a multiple of interval: 7m0s", "success_pattern is required",
        "failure_pattern is required"}},
      {"ratio bad patterns",
       "{name: n, type: ratio, success_pattern: '(', failure_pattern: ok, histogram_limit: -2}",
       {"success_pattern invalid regex pattern (, err: error parsing regexp: missing ): (",
        "histogram_limit cannot be negative"}},
  };
  RunNodeCases(cases);
}

// Checks shared by the outputs come before those of the type: for S3 the features, encoding and
// compression lines precede bucket and region. Options that exclude each other are reported on
// both fields, so one conflict gives two lines. A port of 0 counts as missing here and is
// "required", unlike the input nodes, where it is out of range.
TEST(OutputRules, Golden) {
  // A minute entry in path_prefix must divide the hour evenly: 15 passes, since 60 / 15 = 4, and 7
  // is refused. Entries are numbered from 1. The number with twenty nines does not fit in 64 bits
  // and is treated like text that is not a number. The count of order entries is compared with the
  // %s in format even when entries are bad, hence the extra line for 6 against 1.
  const NodeCase cases[] = {
      {"elastic with neither",
       "{name: n, type: elastic_output}",
       {"cloud_id is required if address is not defined",
        "address is required if cloud_id is not defined"}},
      {"elastic with both and a bad cloud id",
       "{name: n, type: elastic_output, cloud_id: 'a:b:c', address: [x]}",
       {"cloud_id cannot be defined if address is defined",
        "address cannot be defined if cloud_id is defined",
        "cloud_id must be in base64 encoding format"}},
      {"elastic region with user",
       "{name: n, type: elastic_output, address: [x], region: r, user: u}",
       {"user cannot be defined if region is defined",
        "region cannot be defined if user or password is defined"}},
      {"elastic region with password",
       "{name: n, type: elastic_output, cloud_id: 'name:Zm9vYmFy', region: r, password: p}",
       {"password cannot be defined if region is defined",
        "region cannot be defined if user or password is defined"}},
      {"datadog", "{name: n, type: datadog_output}", {"api_key is required"}},
      {"splunk",
       "{name: n, type: splunk_output}",
       {"endpoint is required", "token is required", "index is required"}},
      {"webhook",
       "{name: n, type: webhook_output}",
       {"endpoint is required", "payload is required"}},
      {"slack", "{name: n, type: slack_output}", {"endpoint is required"}},
      {"tcp output port 0",
       "{name: n, type: tcp_output, pool_size: -1}",
       {"host is required", "port is required", "pool_size cannot be negative"}},
      {"fluentd output", "{name: n, type: fluentd_output, host: h, port: 24224}", {}},
      {"port and pool beyond their range: refused here rather than when the run starts",
       "{name: n, type: fluentd_output, host: h, port: 70000, pool_size: 1025}",
       {"port must be between 1 and 65535", "pool_size cannot be more than 1024"}},
      {"s3 encoding and compression first",
       "{name: n, type: s3_output, encoding: csv, compression: lz4, features: metric}",
       {"features only supports 'archive'. Or simply leave it empty", "encoding is invalid",
        "compression is invalid", "bucket is required", "region is required"}},
      {"gcs",
       "{name: n, type: gcs_output, features: archive}",
       {"bucket is required", "hmac_access_key is required", "hmac_secret is required"}},
      {"blob",
       "{name: n, type: blob_output}",
       {"account_name is required", "account_key is required", "container is required"}},
      {"local", "{name: n, type: localstorage_output}", {"mounted_path is required"}},
      {"minio",
       "{name: n, type: minio_output}",
       {"bucket is required", "endpoint is required", "access_key is required",
        "secret_key is required"}},
      {"path prefix passes",
       "{name: n, type: localstorage_output, mounted_path: /m, path_prefix: {order: [Year, "
       "15Minute, host, OtherTags.], format: '%s/%s/%s/%s'}}",
       {}},
      {"path prefix entries",
       "{name: n, type: localstorage_output, mounted_path: /m, path_prefix: {order: [Year, "
       "7Minute, Minute, Minutes, 0Minute, 99999999999999999999Minute], format: '%s'}}",
       {"path_prefix given path prefix field: \"7Minute\" in number: 2 is invalid. 7 should be a "
        "multiple of 60",
        "path_prefix given path prefix field: \"Minute\" in number: 3 is invalid. It should have a "
        "number after 'Minute'",
        "path_prefix given path prefix field: \"Minutes\" in number: 4 is invalid. It should be "
        "the member of [Year, Month, Day, Hour, <any number> Minute, tag, host, ecs_cluster, "
        "ecs_container_name, ecs_task_family, ecs_task_version, k8s_namespace, "
        "k8s_controller_kind, k8s_controller_logical_name, k8s_pod_name, k8s_container_name, "
        "k8s_container_image, docker_container_name, docker_image_name, OtherTags.<any string>, "
        "LogFields.<any string>]",
        "path_prefix given path prefix field: \"0Minute\" in number: 5 is invalid. The number of "
        "minutes should be greater than 0",
        "path_prefix given path prefix field: \"99999999999999999999Minute\" in number: 6 is "
        "invalid. It should have a number prior 'Minute'",
        "path_prefix given path prefix order has 6 fields whilst format has 1 template variables "
        "in it, these numbers should match"}},
      {"path prefix count",
       "{name: n, type: localstorage_output, mounted_path: /m, path_prefix: {order: [Year, Month, "
       "Day], format: '%s/%s'}}",
       {"path_prefix given path prefix order has 3 fields whilst format has 2 template variables "
        "in it, these numbers should match"}},
      {"custom tags without legacy formatting",
       "{name: n, type: http_output, endpoint: e, custom_tags: {a: b, c: d}}",
       {"custom_tags only supported when legacy formatting is used"}},
      {"custom tags with legacy formatting",
       "{name: n, type: sumologic_output, endpoint: e, use_legacy_formatting: true, custom_tags: "
       "{host: x, labels.app: y, ok: '[[ .x ]]', bad: '{{ .x'}}",
       {"custom_tags template with custom tag: bad has error: template: :1: unclosed action",
        "custom_tags host is used by agent and not allowed to be used in custom tags",
        "custom_tags labels.app is used by agent and not allowed to be used in custom tags"}},
  };
  RunNodeCases(cases);
}

// A cloud ID is a name, one colon and standard base64 with its padding. The tables see this check
// through cloud_id; here it is called directly to pin down the edges.
TEST(OutputRules, ElasticCloudIDs) {
  EXPECT_TRUE(IsValidElasticCloudID("name:Zm9vYmFy"));
  // Padding is accepted where the data needs it to fill its last group of four characters.
  EXPECT_TRUE(IsValidElasticCloudID("name:Zm8="));
  // The same data without the padding has three characters, not a whole group of four, and is
  // refused.
  EXPECT_FALSE(IsValidElasticCloudID("name:Zm8"));
  // The part after the last colon would do by itself; it is the second colon that makes the ID
  // invalid.
  EXPECT_FALSE(IsValidElasticCloudID("a:b:Zm9v"));
  // Valid base64 but no colon, so there is no name in front of it.
  EXPECT_FALSE(IsValidElasticCloudID("Zm9vYmFy"));
}

}  // namespace
}  // namespace fq::config::v3

namespace fq::config::v3 {
namespace {

// Errors of a document read from text end with the line of the field, link or setting they
// name; checks that used to wait for the run's start (cycles, ports, node types this program
// does not run, line patterns, intervals) are made here.
TEST(Validate, ErrorsNameTheirLine) {
  // These cases go through ValidateConfigV3 with their positions intact, so the layout of the YAML
  // is part of the expectation: adding or moving a line changes the numbers in the messages.
  struct Case {
    std::string_view name;
    // An owned string rather than a view, because one case builds its text at run time to get a
    // tag one byte over the limit.
    std::string yaml;
    std::vector<std::string> errors;
    // Decides whether the program runs a given type. Left null, it refuses nothing: the mask nodes
    // of the first case pass, while the case that supplies a function refusing mask gets an error
    // at the line of the type.
    RunsNodeType runs = nullptr;
  };
  const Case cases[] = {
      {"the link that closes a cycle, with the cycle",
       "nodes:\n  - {name: p1, type: mask, pattern: a}\n  - {name: p2, type: mask, pattern: b}\n"
       "  - {name: p3, type: mask, pattern: c}\nlinks:\n  - {from: p1, to: p2}\n"
       "  - {from: p2, to: p3}\n  - {from: p3, to: p1}\n",
       {"link from \"p3\" to \"p1\": closes a cycle of links: p3, p1, p2, p3 (line 8)"}},
      {"a field's line, else the node's",
       "nodes:\n  - name: t\n    type: tcp_output\n    host: h\n    port: 70000\n",
       {"node \"t\": port must be between 1 and 65535 (line 5)"}},
      {"a line pattern that does not compile",
       "nodes:\n  - name: in\n    type: file_input\n    path: /x\n    line_pattern: '(((('\n",
       {"node \"in\": line_pattern invalid regex pattern ((((, err: error parsing regexp: missing "
        "): (((( (line 5)"}},
      {"a type the program does not run",
       "nodes:\n  - name: m\n    type: mask\n    pattern: x\n",
       {"node type \"mask\" of node \"m\" is not run by this agent (line 3)"},
       [](std::string_view type) { return type != "mask"; }},
      {"settings: intervals and the tag",
       "settings:\n  source_discovery_interval: 1ns\n  archive_flush_interval: -1s\n  tag: " +
           std::string(kMaxTagLength + 1, 't') + "\nnodes: []\n",
       {"settings: archive_flush_interval must be positive, not -1s (line 3)",
        "settings: source_discovery_interval must be at least 1s, not 1ns (line 2)",
        "settings: tag is 1025 bytes long, at most 1024 are allowed (line 4)"}},
      {"the shortest discovery interval is fine",
       "settings:\n  source_discovery_interval: 1s\n",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Unmarshal(c.yaml);
    // Fatal, so a case that does not parse ends the whole test and the cases after it do not run.
    ASSERT_TRUE(cfg) << cfg.error().message();
    ValidationError report;
    (void)ValidateConfigV3(*cfg, report, testing::WithTestCatalogue(c.runs));
    // The errors are reduced to their texts, and the full list is compared in order. An unexpected
    // extra error therefore fails a case just as a missing one does.
    std::vector<std::string> got;
    for (const auto& e : report.Errors().Errors()) got.push_back(e.message());
    EXPECT_EQ(got, c.errors);
  }
}

// What the graph would build without an error but without effect: a link whose ends share no
// data type, a link that leaves its node on a path the node does not have, a path a route names
// that no link takes. Each is a warning at load, with the link's line and both nodes.
TEST(Validate, LinksThatCarryNothingAreWarnedOf) {
  constexpr std::string_view kNodes =
      "nodes:\n"
      "  - {name: app, type: file_input, path: /x}\n"
      "  - {name: latency, type: log_to_metric, pattern: 'took (?P<ms>\\d+)ms'}\n"
      "  - name: router\n"
      "    type: route\n"
      "    paths:\n"  // line 6
      "      - {path: errors, condition: 'item._raw.contains(\"ERROR\")'}\n"
      "  - {name: decoder, type: base64_decode}\n"
      "  - {name: disk, type: localstorage_output, mounted_path: /a}\n"
      "  - {name: tcp, type: tcp_output, host: h, port: 1}\n"
      "links:\n";
  // The links are the part that varies; the nodes stay the same. Nodes that a case leaves without
  // links, such as tcp in the later ones, cause no warning.
  struct Case {
    std::string_view name;
    std::string links;  // from line 12 on
    Lines warnings;
  };
  const Case cases[] = {
      {"every link carries something",
       "  - {from: app, to: latency}\n  - {from: latency, to: tcp}\n"
       "  - {from: app, to: decoder}\n  - {from: decoder, path: failure, to: disk}\n",
       {}},
      {"types that cannot meet",
       "  - {from: app, to: latency}\n  - {from: latency, to: disk}\n",
       {"line 13: link from latency to disk: latency (log_to_metric) emits metric and disk "
        "(localstorage_output) takes log: no data type meets, so the link carries nothing"}},
      {"a path the route does not have, and the route's path no link takes",
       "  - {from: app, to: router}\n  - {from: router, path: error, to: disk}\n",
       {"line 6: node router: no link takes its path \"errors\", so the items on it are dropped",
        "line 13: link from router to disk: node router has no path \"error\" (its paths: "
        "\"errors\", \"unmatched\"), so the link carries nothing"}},
      {"a path a processor does not have",
       "  - {from: app, to: decoder}\n  - {from: decoder, path: success, to: disk}\n",
       {"line 13: link from decoder to disk: node decoder has no path \"success\" (its paths: the "
        "default path, \"failure\"), so the link carries nothing"}},
      {"an input has only its default path",
       "  - {from: app, path: failure, to: disk}\n",
       {"line 12: link from app to disk: node app has no path \"failure\" (its paths: the default "
        "path), so the link carries nothing"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The route's own links follow the case's, but where the case is about the route.
    const std::string route = c.links.find("router") == std::string::npos
                                  ? "  - {from: app, to: router}\n"
                                    "  - {from: router, path: errors, to: disk}\n"
                                  : "";
    auto cfg = Unmarshal(std::string(kNodes) + c.links + route);
    ASSERT_TRUE(cfg) << cfg.error().message();
    ValidationError report;
    // The node specs come from the graph's own lookup here and not from the test catalogue. The
    // empty runs_node_type means that no type is refused as one the program does not run.
    auto valid = ValidateConfigV3(*cfg, report,
                                  {.catalogue = graph::NodeSpecLookupOf(), .runs_node_type = {}});
    EXPECT_TRUE(valid) << report.Error();  // warnings refuse nothing
    // The complete list in order, so the first case also proves that links which do carry data
    // stay without a warning.
    EXPECT_EQ(report.Warnings(), c.warnings);
  }
}

// A node that loads but cannot report: a top-K without k.
TEST(Validate, ATopKWithoutKIsWarnedOf) {
  // The same node without and with k. The text of k also chooses the expected result further down,
  // so the two variants cannot drift apart.
  for (std::string_view k : {"", "    k: 5\n"}) {
    // k is appended as the last field of the node, which is why its text brings its own
    // indentation and line break.
    auto cfg = Unmarshal("nodes:\n  - name: top\n    type: top_k\n    pattern: '(?P<user>\\w+)'\n" +
                         std::string(k));
    ASSERT_TRUE(cfg) << cfg.error().message();
    ValidationError report;
    // The document is accepted in both variants, as a warning does not make it invalid.
    EXPECT_TRUE(ValidateConfigV3(*cfg, report, testing::WithTestCatalogue()));
    EXPECT_EQ(report.Warnings(),
              k.empty() ? Lines{"line 2: node top: without k the node reports nothing; set k to "
                                "the number of values to report"}
                        : Lines{});
  }
}

// The report as a person reads it: one line per problem, by line, each once, with what it
// concerns; a type no node has gets the nearest one.
TEST(Report, ReadableLinesOnePerProblemEachOnce) {
  auto cfg = Unmarshal(
      "nodes:\n"
      "  - name: in\n"
      "    type: tcp_inptu\n"
      "  - name: collector\n"
      "    type: http_output\n"
      "  - name: a.b\n"
      "    type: mask\n"
      "    pattern: x\n"
      "  - {name: odd, type: frobnicate}\n"
      "links:\n"
      "  - {from: collector, to: nowhere}\n");
  ASSERT_TRUE(cfg) << cfg.error().message();
  ValidationError report;
  auto valid = ValidateConfigV3(*cfg, report,
                                {.catalogue = graph::NodeSpecLookupOf(), .runs_node_type = {}});
  ASSERT_FALSE(valid);
  // The lines are merged by position rather than grouped by section as in the JSON. The missing
  // endpoint is stored under both the node and its field but appears once, at the node's line
  // because the field is absent. A close misspelling such as tcp_inptu gets a suggestion;
  // frobnicate resembles no type and gets a pointer to the list.
  EXPECT_EQ(report.Lines(),
            (Lines{"line 3: node in: failed to get nodespec for type: tcp_inptu; did you mean "
                   "\"tcp_input\"?",
                   "line 4: node collector: endpoint is required",
                   "line 6: node a.b: name cannot contain '.' characters",
                   "line 9: node odd: failed to get nodespec for type: frobnicate; no node type "
                   "has that name (docs/nodes/index.md lists them)",
                   "line 11: link from collector to nowhere: to node: \"nowhere\" is not "
                   "defined"}));
  // The error carries them for whoever shows it; its text stays the record.
  const auto* problems = valid.error().Find<Problems>();
  // Problems is a second thing to be found in the same error, beside the ValidationError. The
  // check comes first because the next line dereferences it.
  ASSERT_NE(problems, nullptr);
  // Code that holds nothing but the error can thus show the same readable lines as code that holds
  // the report.
  EXPECT_EQ(problems->Lines(), report.Lines());
  // Just the beginning is compared: it is enough to show that the message is still the JSON form
  // and was not replaced by the readable lines.
  EXPECT_TRUE(valid.error().message().starts_with("{\"graph\":"));
}

}  // namespace
}  // namespace fq::config::v3
