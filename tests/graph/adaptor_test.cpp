// The node adaptor: source definitions per input type, the rule converters, the node-type sets
// and the shared steps of processor node creation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fq/config/v3/config.h"
#include "fq/graph/adaptor/node_kinds.h"
#include "fq/graph/adaptor/processor_node.h"
#include "fq/graph/adaptor/source_def.h"
#include "fq/graph/executionflow/flow.h"
#include "fq/runtime/host.h"
#include "graph/fakes.h"
#include "model/fake_run.h"
#include "graph/stand_in.h"

namespace fq::graph::adaptor {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// Puts one YAML flow map into a one-node v3 config and returns the parsed node, so the tests work
// on nodes that went through Unmarshal. A text that does not parse is recorded as a non-fatal
// failure, because gtest's fatal assertions cannot be used in a function that returns a value; the
// caller then goes on with an empty node.
config::v3::Node NodeOf(const std::string& yaml) {
  auto cfg = config::v3::Unmarshal("nodes:\n  - " + yaml + "\n");
  EXPECT_TRUE(cfg) << (cfg ? "" : cfg.error().message());
  if (!cfg || cfg->Nodes.empty()) return {};
  return cfg->Nodes[0];
}

// The runtime shared by the source definition tests: one custom attribute, the onboarding switch
// and a tag. The attribute shows which input types take over runtime attributes, the tag shows up
// in the definitions as "the-tag".
SourceDefRuntime Rt(bool onboarding = false) { return {{{"team", "core"}}, onboarding, "the-tag"}; }

// Runs one table through GetSourceDef without any memory producers. Type, tag, host and attributes
// are compared for each row in the loop; the row's own function then looks at the fields that
// belong to its input type.
TEST(GetSourceDef, FillsEachInputTypeFromItsNode) {
  struct Case {
    std::string yaml;
    std::string type;
    // Whether the runtime's team=core has to appear in the definition. In this table that holds
    // for the file, demo, exec and kubernetes inputs; for the other rows the attributes must be
    // empty.
    bool custom_attributes;
    // May be null for a type with nothing further to compare; the loop tests it before the call.
    std::function<void(const model::SourceDef&)> check;
  };
  const std::vector<Case> cases{
      {"{name: f, type: file_input, path: /l/*.log, exclude: [x], line_pattern: '^a', "
       "docker_mode: true, enable_persisting_cursor: true, separate_source: true, "
       "add_ingestion_time: true}",
       "File", true,
       [](const model::SourceDef& d) {
         EXPECT_EQ(d.Path, "/l/*.log");
         EXPECT_THAT(d.Files.Exclude, ElementsAre("x"));
         EXPECT_EQ(d.LinePattern, "^a");
         EXPECT_TRUE(d.DockerMode && d.EnablePersistingCursor && d.SeparateSource &&
                     d.AddIngestionTime);
       }},
      {"{name: d, type: demo_input, speed: 2s, error_count: 3}", "Demo", true,
       [](const model::SourceDef& d) {
         // The demo and exec definitions carry the node's own name, here "d", beside their
         // settings.
         EXPECT_EQ(d.DemoName, "d");
         EXPECT_EQ(d.DemoSpeed, 2s);
         EXPECT_EQ(d.DemoErrorCount, 3);
       }},
      {"{name: e, type: exec_input, command: ls, run_interval: 1m}", "Exec", true,
       [](const model::SourceDef& d) {
         EXPECT_EQ(d.ExecName, "e");
         EXPECT_EQ(d.ExecCommand, "ls");
         EXPECT_EQ(d.ExecInterval, 1min);
       }},
      {"{name: k, type: docker_input, include: ['docker_image_name=nginx,k8s_labels.a=b']}",
       "Docker", false,
       [](const model::SourceDef& d) {
         // A single rule can hold several conditions joined by commas. In
         // "docker_image_name=nginx,k8s_labels.a=b" the first key becomes image, while the label
         // key has no docker counterpart and drops out, which leaves "image=nginx".
         EXPECT_THAT(d.Containers.Include, ElementsAre("image=nginx"));
       }},
      {"{name: k, type: kubernetes_input, exclude: ['k8s_namespace=kube-system']}", "K8s", true,
       [](const model::SourceDef& d) {
         EXPECT_THAT(d.Pods.Exclude, ElementsAre("namespace=kube-system"));
         // The node does not mention docker_mode; the kubernetes definition has it on all the
         // same.
         EXPECT_TRUE(d.DockerMode);
       }},
      {"{name: s, type: splunk_hec_input, port: 8088, tls: {ca_file: ca.pem}}", "SplunkHEC", false,
       [](const model::SourceDef& d) {
         // The protocol follows from the presence of a tls block: https here, http in the next
         // row, which has the same type and port but no block.
         EXPECT_EQ(d.Protocol, "https");
         // Must be fatal because the next line dereferences TLS. Inside a lambda it leaves just
         // the lambda, so the loop carries on with the next row.
         ASSERT_TRUE(d.TLS);
         EXPECT_EQ(d.TLS->CAFile, "ca.pem");
         EXPECT_EQ(d.Port, 8088u);
       }},
      {"{name: s, type: splunk_hec_input, port: 8088}", "SplunkHEC", false,
       [](const model::SourceDef& d) {
         EXPECT_EQ(d.Protocol, "http");
         EXPECT_FALSE(d.TLS);
       }},
      {"{name: s, type: splunk_hec_input, port: 8088, token: t0k}", "SplunkHEC", false,
       [](const model::SourceDef& d) { EXPECT_EQ(d.SharedKey, "t0k"); }},
      {"{name: h, type: http_input, port: 80, tls: {ignore_certificate_check: true}}", "http",
       false,
       [](const model::SourceDef& d) {
         // A tls block that merely turns off the certificate check is still enough for https; the
         // switch arrives as DisableVerify.
         EXPECT_EQ(d.Protocol, "https");
         EXPECT_TRUE(d.TLS->DisableVerify);
       }},
      {"{name: h, type: http_input, port: 80}", "http", false,
       [](const model::SourceDef& d) { EXPECT_EQ(d.Protocol, "http"); }},
      {"{name: t, type: tcp_input, port: 9000, tls: {ca_file: c}}", "tcp", false,
       [](const model::SourceDef& d) {
         // Unlike the HTTP inputs, a tcp input keeps its protocol name when tls is configured.
         EXPECT_EQ(d.Protocol, "tcp");
         EXPECT_EQ(d.Port, 9000u);
       }},
      {"{name: u, type: udp_input, port: 514}", "udp", false,
       [](const model::SourceDef& d) { EXPECT_EQ(d.Protocol, "udp"); }},
      {"{name: fl, type: fluentd_input, port: 24224}", "fluentd", false,
       [](const model::SourceDef& d) {
         // Fluentd has its own type but travels as plain tcp; the schema is what tells it apart
         // from a tcp input.
         EXPECT_EQ(d.Protocol, "tcp");
         EXPECT_EQ(d.Schema, "FluentdForward");
       }},
      {"{name: a, type: fq_agent_stats_input, report_interval: 30s}", "AgentStats", false,
       [](const model::SourceDef& d) {
         EXPECT_TRUE(d.AgentStats);
         // The interval is an optional, so a configured 30s is compared as a filled one; the
         // system stats row below covers the empty case.
         EXPECT_EQ(d.StatCollectionInterval, std::optional<Duration>(30s));
       }},
      {"{name: a, type: fq_system_stats_input}", "SystemStats", false,
       [](const model::SourceDef& d) {
         EXPECT_TRUE(d.SystemStats);
         EXPECT_FALSE(d.StatCollectionInterval) << "no interval when not above zero";
       }},
      {"{name: a, type: fq_container_stats_input}", "ContainerStats", false,
       [](const model::SourceDef& d) { EXPECT_TRUE(d.ContainerStats); }},
      {"{name: a, type: fq_k8s_metrics_input, exclude: [cpu]}", "K8sMetrics", false,
       [](const model::SourceDef& d) { EXPECT_THAT(d.K8sMetricsExclude, ElementsAre("cpu")); }},
      {"{name: a, type: fq_node_health_input}", "AgentNodeHealth", false,
       [](const model::SourceDef& d) { EXPECT_TRUE(d.AgentNodesHealth); }},
      {"{name: a, type: fq_component_health_input}", "AgentComponentsHealth", false,
       [](const model::SourceDef& d) { EXPECT_TRUE(d.AgentComponentsHealth); }},
      {"{name: a, type: fq_pipeline_io_stats_input}", "PipelineIOStats", false, nullptr},
      {"{name: a, type: k8s_traffic_input}", "K8sTraffic", false, nullptr},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since all rows fail at the same source lines.
    SCOPED_TRACE(c.yaml);
    auto def = GetSourceDef(Rt(), {}, NodeOf(c.yaml));
    // A failure here ends the whole test, so the rows after it are not run.
    ASSERT_TRUE(def) << def.error().message();
    EXPECT_EQ(def->Type, c.type);
    EXPECT_EQ(def->Tag, "the-tag");
    EXPECT_EQ(def->Host, runtime::Hostname());
    if (c.custom_attributes) {
      // Compares the whole map, so an attribute too many fails as well as a missing one.
      EXPECT_EQ(def->Attributes, (std::map<std::string, std::string>{{"team", "core"}}));
    } else {
      EXPECT_THAT(def->Attributes, IsEmpty());
    }
    if (c.check) c.check(*def);
  }
}

// With onboarding on, a file input gets line pattern detection and stack traces even where its
// node says false, but an explicit line pattern leaves the node's own values in force.
TEST(GetSourceDef, OnboardingTurnsOnDetectionOnlyWithoutALinePattern) {
  // Both switches are written out as false, so a true in the definition can come from nothing but
  // onboarding.
  auto file = NodeOf(
      "{name: f, type: file_input, path: /a, auto_detect_line_pattern: false, "
      "boost_stacktrace_detection: false}");
  auto def = GetSourceDef(Rt(true), {}, file);
  ASSERT_TRUE(def);
  EXPECT_TRUE(def->AutoDetectLinePattern);
  EXPECT_TRUE(def->EnableStackTrace);
  // Changed on the parsed node so that the pattern is the single difference between the two calls.
  file.Input.LinePattern = "^x";
  def = GetSourceDef(Rt(true), {}, file);
  EXPECT_FALSE(def->AutoDetectLinePattern);
  EXPECT_FALSE(def->EnableStackTrace);

  auto docker = GetSourceDef(Rt(true), {}, NodeOf("{name: d, type: docker_input}"));
  ASSERT_TRUE(docker);
  EXPECT_FALSE(docker->AutoDetectLinePattern) << "no onboarding rule for docker";
  auto tcp = GetSourceDef(Rt(true), {}, NodeOf("{name: t, type: tcp_input, port: 1}"));
  EXPECT_TRUE(tcp->AutoDetectLinePattern);
}

// The producer is looked up by node name, and among several of the same name the first in the list
// wins.
TEST(GetSourceDef, MemoryInputTakesTheFirstProducerOfItsName) {
  auto first = std::make_shared<Channel<std::string>>(1);
  // The order matters: another name comes first and two entries named "m" have different channels,
  // so picking by position or taking the last match would return the wrong channel.
  MemoryInputSources sources{{"other", nullptr, nullptr},
                             {"m", first, nullptr},
                             {"m", std::make_shared<Channel<std::string>>(1), nullptr}};
  auto node = NodeOf("{name: m, type: memory_input}");
  node.Input.ReplacedNodeType = "file_input";
  auto def = GetSourceDef(Rt(), sources, node);
  ASSERT_TRUE(def);
  EXPECT_EQ(def->Type, "MemoryInput");
  // A memory input does not report the machine's host name as the inputs in the table above do.
  EXPECT_EQ(def->Host, "FQ_TEST");
  // Comparing shared pointers checks identity: the definition must refer to the producer's own
  // channel, not to an equal one.
  EXPECT_EQ(def->InputChannel, first);
  // The runtime's team=core is not among the attributes; the map holds the replaced node type and
  // nothing else.
  EXPECT_EQ(def->Attributes,
            (std::map<std::string, std::string>{{"replaced_node_type", "file_input"}}));

  auto missing = GetSourceDef(Rt(), sources, NodeOf("{name: nope, type: memory_input}"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "failed to find memory input source for MemoryInput \"nope\"");
}

// Two different refusals: a type that is no input at all, and a real input type handed to the
// function for port inputs.
TEST(GetSourceDef, RefusesTypesThatAreNoInput) {
  auto def = GetSourceDef(Rt(), {}, NodeOf("{name: r, type: route}"));
  ASSERT_FALSE(def);
  EXPECT_EQ(def.error().message(), "given node type route is not an input type");
  // Built by hand with nothing but a type, which is the part the error message refers to.
  config::v3::Node node;
  node.Type = "file_input";
  auto port = GetFQPortInputSourceDef(Rt(), node);
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().message(),
            "input port definition could not find for nodeType: file_input");
}

// Each rule is split at commas, each condition into key and value, and the known keys are renamed.
// Of the four rules in the first call one survives: "foo=bar" has an unknown key, "k8s_pod_name"
// has no value and "k8s_pod_name=x=y" has one equals sign too many. A rule left without conditions
// disappears instead of becoming an empty string.
TEST(SelectionRules, ConvertToTheFilterKeys) {
  EXPECT_THAT(ConvertK8sSourceSelectionFilterToV2({"k8s_namespace=a,k8s_labels.tier=db", "foo=bar",
                                                   "k8s_pod_name", "k8s_pod_name=x=y"}),
              ElementsAre("namespace=a,labels.tier=db"));
  EXPECT_THAT(ConvertK8sSourceSelectionFilterToV2({" k8s_namespace=a"}), IsEmpty())
      << "no trimming";
  EXPECT_THAT(ConvertK8sSourceSelectionFilterToV2({}), IsEmpty());
  // In the second rule one key is not a docker key and the other has no value, so nothing of it
  // remains.
  EXPECT_THAT(
      ConvertDockerSourceSelectionFilterToV2({"docker_image_name=nginx,docker_container_name=web",
                                              "k8s_labels.app=x,docker_container_name"}),
      ElementsAre("image=nginx,name=web"));
}

TEST(NodeKinds, SetsAndClassification) {
  // The sizes are pinned: adding or removing a node type fails here until the number is changed
  // too.
  EXPECT_EQ(InputNodeTypes().size(), 19u);
  EXPECT_EQ(ProcessorNodeTypes().size(), 24u);
  EXPECT_EQ(OutputNodeTypes().size(), 23u);
  // The sets overlap. A notifier or backend output is also a member of the general output set.
  EXPECT_TRUE(OutputNodeTypes().Has("slack_output") &&
              NotifierOutputNodeTypes().Has("slack_output"));
  EXPECT_TRUE(OutputNodeTypes().Has("fq_archive_output") &&
              BackendOutputNodeTypes().Has("fq_archive_output"));
  EXPECT_TRUE(ProcessorNodeTypes().Has("archiver_server"));
  EXPECT_TRUE(ProcessorNodeTypes().Has("incoming_stats_processor"));
  EXPECT_TRUE(InputNodeTypes().Has("memory_input"));
  // Membership is by exact text, so letter case and a trailing blank both count.
  EXPECT_FALSE(InputNodeTypes().Has("File_input"));
  EXPECT_FALSE(InputNodeTypes().Has("file_input "));
  EXPECT_TRUE(WatchedSourceTypes().Has("ECS"));

  // Although slack_output is in the general output set as well, the narrower notifier kind is what
  // comes back; tcp_output ends up as a plain destination.
  EXPECT_EQ(ClassifyNodeType("slack_output", false), Kind::kNotifier);
  EXPECT_EQ(ClassifyNodeType("tcp_output", false), Kind::kDestination);
  // The flag makes no difference for this type: both values give the backend kind.
  EXPECT_EQ(ClassifyNodeType("fq_metrics_output", true), Kind::kBackendOutput);
  EXPECT_EQ(ClassifyNodeType("fq_metrics_output", false), Kind::kBackendOutput);
  EXPECT_EQ(ClassifyNodeType("file_input", false), Kind::kInput);
  EXPECT_EQ(ClassifyNodeType("mask", false), Kind::kProcessor);
  EXPECT_EQ(ClassifyNodeType("nonsense", false), std::nullopt);
}

// Goes through the outcomes in turn: a plain node, a buffered one, a failing constructor, a type
// without a constructor, a registered type that is refused all the same, and a type without a
// spec.
TEST(CreateProcessorNode, LooksTheTypeUpAndWrapsItsProcessor) {
  model::testing::FakeRun run;
  // The registry and the flow services below share this one catalogue, so both see the same node
  // specs.
  std::shared_ptr<nodespec::Manager> catalogue = nodespec::NewManager();
  NodeRegistry registry{catalogue};
  config::v3::Node seen;
  // Stands in for three constructors. It keeps the last node it was given in a local it holds by
  // reference, and the node name "bad" makes it fail.
  auto record = [&seen](
                    const FlowServices&,
                    const config::v3::Node& n) -> Result<std::shared_ptr<processors::Processor>> {
    seen = n;
    if (n.Name == "bad")
      return Errorf("failed to create top-k processor for: %s, err: %v", n.Name, "boom");
    return std::make_shared<testing::FuncProcessor>(n.Name);
  };
  ASSERT_TRUE(registry.Add(testing::StandIn("mask", Kind::kProcessor, record)));
  ASSERT_TRUE(registry.Add(testing::StandIn("top_k", Kind::kProcessor, record)));
  ASSERT_TRUE(registry.Add(testing::StandIn("item_buffered", Kind::kProcessor, record)));
  auto factory = std::make_shared<item::Factory>(std::string(item::kSchemaFQ));
  FlowServices rt;
  rt.node = node::NodeView{run.health, "tag", factory, run.log.logger, &run.clock};
  rt.diagnostics = std::make_shared<diagnostic::NoOpManager>();
  rt.node_specs = catalogue;

  auto plain = CreateProcessorNode(rt, registry, NodeOf("{name: m1, type: mask, pattern: x}"));
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ((*plain)->Name(), "m1");
  EXPECT_EQ(seen.Pattern, "x") << "the constructor gets the node";
  // mask is returned without the buffer wrapper, in contrast to top_k below.
  EXPECT_EQ(dynamic_cast<BufferNode*>(plain->get()), nullptr);

  auto buffered = CreateProcessorNode(rt, registry, NodeOf("{name: t, type: top_k, pattern: x}"));
  ASSERT_TRUE(buffered);
  EXPECT_NE(dynamic_cast<BufferNode*>(buffered->get()), nullptr) << "an aggregating kind";

  auto failed = CreateProcessorNode(rt, registry, NodeOf("{name: bad, type: top_k, pattern: x}"));
  ASSERT_FALSE(failed);
  // The constructor's error comes through word for word, with no prefix added.
  EXPECT_EQ(failed.error().message(), "failed to create top-k processor for: bad, err: boom");

  // This type is in the catalogue but has no constructor in the registry, so the error names the
  // node. The unknown type at the end fails at the spec lookup instead, and its error names the
  // type.
  auto unregistered =
      CreateProcessorNode(rt, registry, NodeOf("{name: r1, type: regex_filter, pattern: x}"));
  ASSERT_FALSE(unregistered);
  EXPECT_EQ(unregistered.error().message(), "given node: r1 is not supported");

  // Being registered is not enough: item_buffered was added above and is refused with the same
  // message as an unregistered type.
  config::v3::Node engine_only;
  engine_only.Name = "ib";
  engine_only.Type = "item_buffered";
  auto refused = CreateProcessorNode(rt, registry, engine_only);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "given node: ib is not supported");

  config::v3::Node unknown;
  unknown.Name = "u";
  unknown.Type = "no_such_type";
  auto no_spec = CreateProcessorNode(rt, registry, unknown);
  ASSERT_FALSE(no_spec);
  EXPECT_EQ(no_spec.error().message(), "failed to find nodespec for node type: no_such_type");
}

// Builds the node through the whole execution flow rather than by a direct call, and then checks
// that the processor inside the buffer node has received a flusher.
TEST(CreateProcessorNode, TheFlowGivesAggregatingKindsTheirFlusher) {
  model::testing::FakeRun run;
  std::shared_ptr<nodespec::Manager> catalogue = nodespec::NewManager();
  NodeRegistry registry{catalogue};
  // The graph hands out the wrapping node, so the constructor leaves the inner processor here for
  // the check on its flusher.
  std::shared_ptr<testing::FuncProcessor> made;
  ASSERT_TRUE(registry.Add(testing::StandIn(
      "top_k", Kind::kProcessor,
      [&made](const FlowServices&,
              const config::v3::Node& n) -> Result<std::shared_ptr<processors::Processor>> {
        made = std::make_shared<testing::FuncProcessor>(n.Name);
        return made;
      })));
  auto factory = std::make_shared<item::Factory>(std::string(item::kSchemaFQ));
  FlowServices rt;
  rt.node = node::NodeView{run.health, "tag", factory, run.log.logger, &run.clock};
  rt.diagnostics = std::make_shared<diagnostic::NoOpManager>();
  rt.node_specs = catalogue;
  auto cfg = config::v3::Unmarshal("nodes:\n  - {name: t, type: top_k, pattern: x}\n");
  ASSERT_TRUE(cfg);
  runtime::Vars vars;
  executionflow::FlowInputs in;
  // The inputs point at locals of this test. They are declared before the flow and therefore
  // outlive it.
  in.config = &*cfg;
  in.registry = &registry;
  in.graph_options.vars = &vars;
  auto g = executionflow::CreateExecutionFlow(Background(), rt, in);
  ASSERT_TRUE(g) << g.error().message();
  ASSERT_TRUE((*g)->Start(Background()));
  EXPECT_NE(dynamic_cast<BufferNode*>((*g)->Nodes().at("t").get()), nullptr);
  // Looked at after Start, so the test leaves open whether creation or start sets it.
  EXPECT_NE(made->flusher, nullptr) << "its results have somewhere to go";
  ASSERT_TRUE((*g)->Stop(Background()));
}

}  // namespace
}  // namespace fq::graph::adaptor
