#include "fq/graph/executionflow/flow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fq/config/v3/config.h"
#include "graph/fakes.h"
#include "graph/stand_in.h"
#include "support/capture_logger.h"
#include "support/recording_pusher.h"
#include "support/watch_master.h"

namespace fq::graph::executionflow {
namespace {

using graph::testing::FuncProcessor;
using graph::testing::MakeSpec;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// A catalogue of the few types these fixtures use.
class FakeCatalogue final : public nodespec::Manager {
 public:
  // Of these types only "parse" declares predefined paths. The first part of such a pair is what a
  // link writes: an empty path takes the success way and "failure" the failure way, while a link
  // that writes "success" matches nothing.
  FakeCatalogue() {
    Add(MakeSpec("input", "file_input", false, true));
    Add(MakeSpec("processor", "incoming_stats_processor", true, true));
    Add(MakeSpec("processor", "mask", true, true));
    Add(MakeSpec("processor", "parse", true, true, {{"", "success"}, {"failure", "failure"}}));
    Add(MakeSpec("processor", "route", true, true));
    Add(MakeSpec("processor", "fork", true, true));
    Add(MakeSpec("output", "http_output", true, false));
    Add(MakeSpec("output", "slack_output", true, false));
    Add(MakeSpec("processor", "item_buffered", true, true));
    Add(MakeSpec("output", "fq_metrics_output", true, false));
  }
  // A second spec of the same type replaces the first. The backend output test relies on this to
  // turn "fq_metrics_output" from a taker of logs into a taker of heartbeats and metrics.
  void Add(nodespec::NodeSpec s) { specs_[s.NodeType] = s; }
  std::pair<nodespec::Collection, std::vector<nodespec::NodeSpec>> Configure() override {
    return {};
  }
  nodespec::Collection GetNodeSpecCollection() override { return {}; }
  std::optional<nodespec::NodeSpec> MustGetNodeSpecOfType(std::string_view type) override {
    auto it = specs_.find(std::string(type));
    // An unknown type is an empty optional and not an error; the registry's refusal of "nope"
    // starts from this answer.
    if (it == specs_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, nodespec::NodeSpec> specs_;
};

// Hands each item on at once, as a buffer would at its flush.
class PassBuffer final : public processors::BufferProcessor {
 public:
  fq::Health Health() override { return {std::string(kHealthOK), {}}; }
  std::string Name() const override { return "pass-buffer"; }
  processors::ProcessResult Process(const Context& ctx, item::Item& item) override {
    item::Items items;
    // The caller keeps its item, so the flushed list gets a deep copy of its own.
    items.push_back(item.DeepCopy());
    // The flush happens inside Process, so one item in is one list out before the call returns,
    // and tests can read counts without waiting. With no flusher set, the copy is dropped.
    if (flusher_) flusher_->Flush(ctx, std::move(items), false);
    return {};
  }
  Result<void> Start(const Context&) override { return {}; }
  Result<void> Stop(const Context&) override { return {}; }
  void SetFlusher(Flusher* f) override { flusher_ = f; }

 private:
  Flusher* flusher_ = nullptr;
};

using OkWatchMaster = fq::test::FakeWatchMaster;

// Holds whatever a flow needs as members, so a test can change a single part before Build and look
// at the same objects after it.
class FlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The processor takes the configured node's name, so one maker serves several types.
    auto proc = [](const FlowServices&,
                   const config::v3::Node& n) -> Result<std::shared_ptr<processors::Processor>> {
      return std::make_shared<FuncProcessor>(n.Name);
    };
    // The source definition is empty, so no file is read. Items enter through the inputs that the
    // fake watch master holds.
    Register(testing::StandIn("file_input", Kind::kInput,
                              [](const FlowServices&, const config::v3::Node&)
                                  -> Result<model::SourceDef> { return model::SourceDef{}; }));
    for (const char* t : {"incoming_stats_processor", "mask", "parse"}) {
      Register(testing::StandIn(t, Kind::kProcessor, proc));
    }
    // The flow takes a router's paths from its type's record, never from the type's name.
    Register(testing::StandIn("route", Kind::kProcessor, proc)
                 .WithNamedPaths([](const config::v3::Node& n) {
                   std::vector<std::string> paths;
                   for (const auto& p : n.Route.Paths) paths.push_back(p.Path);
                   // Comes after the configured paths, so a router with the single path "errors"
                   // offers "errors" and "unmatched".
                   paths.emplace_back("unmatched");
                   return paths;
                 }));
    Register(testing::StandIn("item_buffered", Kind::kBuffer,
                              [](const FlowServices&, const config::v3::Node&)
                                  -> Result<std::shared_ptr<processors::BufferProcessor>> {
                                return std::make_shared<PassBuffer>();
                              }));
    Register(testing::StandIn(
        "http_output", Kind::kDestination,
        [this](const FlowServices&, const config::v3::Node&) -> Result<PusherAndArchive> {
          // Reads the fixture's pusher when the node is made, not when the type is registered.
          // That is why a test can assign a new pusher after SetUp, as long as it does so before
          // Build.
          return PusherAndArchive{pusher, false};
        }));
  }
  // A failed ASSERT leaves only this helper; the test that called it is marked failed but runs on.
  void Register(NodeType t) { ASSERT_TRUE(registry.Add(std::move(t))); }

  // Can be called several times in one test, as the table tests do. The configuration and the
  // runtime are assigned anew on each call, while the registry, the catalogue and the captured log
  // carry over.
  Result<std::unique_ptr<Graph>> Build(std::string_view yaml) {
    auto parsed = config::v3::Unmarshal(yaml);
    EXPECT_TRUE(parsed) << parsed.error().message();
    cfg = *parsed;
    runtime.node = node::NodeView{nullptr, "tag", factory, log.logger, &clock};
    runtime.diagnostics = std::make_shared<diagnostic::NoOpManager>();
    runtime.node_specs = catalogue;
    // Replaces the backend pusher only when a test has set one, so a pusher put straight into
    // runtime.fq_pusher before the call survives it.
    if (backend) runtime.fq_pusher = backend;
    FlowInputs in;
    // The inputs take plain pointers to cfg, registry and vars. These are fixture members and not
    // locals of this function, so they are still there once the graph has been returned.
    in.watch_master = watch_master;
    in.config = &cfg;
    in.registry = &registry;
    in.always_copy_links = always_copy;
    in.graph_options.vars = &vars;
    return CreateExecutionFlow(Background(), runtime, in);
  }

  FakeClock clock;
  fq::test::CaptureLogger log;
  runtime::Vars vars;
  std::shared_ptr<item::Factory> factory =
      std::make_shared<item::Factory>(std::string(item::kSchemaFQ));
  std::shared_ptr<FakeCatalogue> catalogue = std::make_shared<FakeCatalogue>();
  std::shared_ptr<OkWatchMaster> watch_master = std::make_shared<OkWatchMaster>();
  // Accepts alerts only by default, so a log-producing node cannot link to "http_output" until a
  // test swaps in a pusher made with "log".
  std::shared_ptr<test::RecordingPusher> pusher =
      std::make_shared<test::RecordingPusher>("alert", "counting");
  std::shared_ptr<test::RecordingPusher> backend;
  // Must stay below catalogue: members are initialised in the order they are declared, and the
  // registry is built from that pointer.
  NodeRegistry registry{catalogue};
  FlowServices runtime;
  config::v3::Config cfg;
  bool always_copy = false;
};

// Follows one chain from end to end. Two nodes that the YAML does not name appear in it:
// "files-incoming-stats" behind the input and "out-item-buffer" in front of the output.
TEST_F(FlowTest, InputThroughStatsNodeAndProcessorToOutput) {
  // Set before Build, since the default pusher takes alerts only and the link from m to out would
  // be dropped.
  pusher = std::make_shared<test::RecordingPusher>("log");
  auto g = Build(R"(
nodes:
  - {name: files, type: file_input, path: /var/log/a.log}
  - {name: m, type: mask, pattern: x}
  - {name: out, type: http_output, endpoint: "http://127.0.0.1:1"}
links:
  - {from: files, to: m}
  - {from: m, to: out}
)");
  ASSERT_TRUE(g) << g.error().message();
  auto adj = (*g)->Adjacency();
  EXPECT_THAT(adj.at("files##out##default"), ElementsAre("files-incoming-stats##in##default"));
  EXPECT_THAT(adj.at("files-incoming-stats##out##default"), ElementsAre("m##in##default"));
  EXPECT_THAT(adj.at("m##out##default"), ElementsAre("out-item-buffer##in##default"));
  ASSERT_TRUE((*g)->Start(Background()));
  // Asserted rather than expected, because the loop below indexes the first input.
  ASSERT_EQ(watch_master->inputs.size(), 1u);
  for (int i = 0; i < 3; ++i) {
    auto it = factory->CreateLogItem(Value(), std::string_view("line"), {});
    watch_master->inputs[0]->Process(Background(), *it);
  }
  EXPECT_EQ(pusher->Count(), 3u);
  ASSERT_TRUE((*g)->Stop(Background()));
}

// The record, not the type's name, says which processors count what leaves them as incoming:
// such a node gets the statistics node behind it as an input does, its failure path bypasses it.
TEST_F(FlowTest, ProcessorCountingIncomingGetsTheStatsNodeBehindIt) {
  // The catalogue entry comes first: registering a type the catalogue lacks is refused. The two
  // paths let the test tell success from failure.
  catalogue->Add(
      MakeSpec("processor", "resource", true, true, {{"", "success"}, {"failure", "failure"}}));
  Register(testing::StandIn("resource", Kind::kProcessor,
                            [](const FlowServices&, const config::v3::Node& n)
                                -> Result<std::shared_ptr<processors::Processor>> {
                              return std::make_shared<FuncProcessor>(n.Name);
                            })
               .CountsIncoming());
  auto g = Build(R"(
nodes:
  - {name: rs, type: resource}
  - {name: m, type: mask, pattern: x}
  - {name: f, type: mask, pattern: x}
links:
  - {from: rs, to: m}
  - {from: rs, to: f, path: failure}
)");
  ASSERT_TRUE(g) << g.error().message();
  auto adj = (*g)->Adjacency();
  // The success path is routed through the added node, whose own output then reaches m.
  EXPECT_THAT(adj.at("rs##out##default"), ElementsAre("rs-incoming-stats##in##default"));
  EXPECT_THAT(adj.at("rs-incoming-stats##out##default"), ElementsAre("m##in##default"));
  // Goes straight to f, so items that failed are not counted as incoming.
  EXPECT_THAT(adj.at("rs##out##failure"), ElementsAre("f##in##default"));
  EXPECT_FALSE(adj.contains("m-incoming-stats##out##default")) << "a plain processor gets none";
}

// Builds the same five nodes once per case with a single link, and compares the arcs between
// different nodes. A path that the from-node does not offer gives an empty list and no build
// error.
TEST_F(FlowTest, LinkPairsByPathAndType) {
  struct Case {
    std::string name;
    std::string links;
    std::vector<std::string> want;  // "from-vertex -> to-vertex" arcs of configured links
  };
  // Any type may name its paths as a router does.
  Register(testing::StandIn("fork", Kind::kProcessor,
                            [](const FlowServices&, const config::v3::Node& n)
                                -> Result<std::shared_ptr<processors::Processor>> {
                              return std::make_shared<FuncProcessor>(n.Name);
                            })
               .WithNamedPaths([](const config::v3::Node&) {
                 return std::vector<std::string>{"left", "right"};
               }));
  // Only processors, so no statistics node or buffer is added and an arc joins exactly the two
  // nodes the link names.
  const std::string nodes = R"(
nodes:
  - {name: p, type: parse, pattern: x}
  - {name: r, type: route, paths: [{path: errors, condition: 'true'}]}
  - {name: a, type: mask, pattern: x}
  - {name: b, type: mask, pattern: x}
  - {name: f, type: fork}
)";
  std::vector<Case> cases = {
      {"default path of a processor", "  - {from: p, to: a}", {"p##out##default->a##in##default"}},
      {"failure path", "  - {from: p, to: a, path: failure}", {"p##out##failure->a##in##default"}},
      {"a path the node type does not declare yields nothing",
       "  - {from: p, to: a, path: success}",
       {}},
      {"router unmatched",
       "  - {from: r, to: b, path: unmatched}",
       {"r##out##unmatched->b##in##default"}},
      {"router configured path",
       "  - {from: r, to: b, path: errors}",
       {"r##out##errors->b##in##default"}},
      {"router unknown path", "  - {from: r, to: b, path: other}", {}},
      {"named path of another type",
       "  - {from: f, to: b, path: right}",
       {"f##out##right->b##in##default"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = Build(nodes + "links:\n" + c.links + "\n");
    ASSERT_TRUE(g) << g.error().message();
    std::vector<std::string> arcs;
    // Vertices carry the node name before the first "##". The arc from "p##in##default" to an
    // output of p has p on both sides and is left out, while "p##out##failure" to "a##in##default"
    // is kept.
    for (const auto& [from, targets] : (*g)->Adjacency()) {
      for (const auto& to : targets) {
        // Only arcs between nodes, not through one.
        if (from.substr(0, from.find("##")) != to.substr(0, to.find("##"))) {
          arcs.push_back(from + "->" + to);
        }
      }
    }
    // Compares in order as well as content, which is stable here because a case expects one arc at
    // most.
    EXPECT_EQ(arcs, c.want);
  }
}

// Compares whole messages, so the wrapping text, the empty path names and the tabs and newlines of
// the combined error are part of what is checked. In the second case the input f brings its own
// "f-incoming-stats", which the configured node of that name then collides with. In the loop case
// the link from a to b is accepted and the link from b to a closes the circle.
TEST_F(FlowTest, ConfigurationFaultsFailWithTheirTexts) {
  struct Case {
    std::string name;
    std::string yaml;
    std::string error;
  };
  std::vector<Case> cases = {
      {"duplicate node",
       "nodes:\n  - {name: a, type: mask, pattern: x}\n  - {name: a, type: mask, pattern: y}\n",
       "duplicate node: a detected"},
      {"duplicate of a built stats node",
       "nodes:\n  - {name: f, type: file_input, path: /a}\n"
       "  - {name: f-incoming-stats, type: mask, pattern: x}\n",
       "duplicate node: f-incoming-stats detected"},
      {"unknown from nodes in one multi-error",
       "nodes:\n  - {name: a, type: mask, pattern: x}\nlinks:\n  - {from: x, to: a}\n"
       "  - {from: y, to: a}\n",
       "failed to create links, err: 2 errors occurred:\n\t- failed to find from node: x\n\t- "
       "failed to find from node: y\n"},
      {"loop",
       "nodes:\n  - {name: a, type: mask, pattern: x}\n  - {name: b, type: mask, pattern: x}\n"
       "links:\n  - {from: a, to: b}\n  - {from: b, to: a}\n",
       "failed to create graph, err: failed to add link from: b, from path: , to: b, to path: , "
       "err: edge would create a cycle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Building is enough to bring out these faults; no graph is started.
    auto g = Build(c.yaml);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().message(), c.error);
  }
}

// Uses the default pusher, which takes alerts, while the mask node gives logs. With no type in
// common the link is dropped with a log line, and the build still succeeds.
TEST_F(FlowTest, AlertOnlyDestinationTakesNoLogs) {
  auto g = Build(
      "nodes:\n  - {name: a, type: mask, pattern: x}\n  - {name: out, type: http_output, "
      "endpoint: 'http://127.0.0.1:1'}\nlinks:\n  - {from: a, to: out}\n");
  ASSERT_TRUE(g) << g.error().message();
  // The output vertex exists even though nothing hangs on it; at() would throw if the key were
  // absent.
  EXPECT_TRUE((*g)->Adjacency().at("a##out##default").empty());
  EXPECT_TRUE(log.Has("Link |from=a,to=out| is dropped: no data type or path of it fits"));
}

// The type "regex_filter" is neither registered nor in the fake catalogue. Node z is still written
// in the configuration, so the link to it is dropped with a log line, whereas a link from a name
// that no node bears fails the build.
TEST_F(FlowTest, UnregisteredTypeIsSkippedAndItsLinksDropped) {
  auto g = Build(
      "nodes:\n  - {name: a, type: mask, pattern: x}\n  - {name: z, type: regex_filter, pattern: "
      "x}\nlinks:\n  - {from: a, to: z}\n");
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_TRUE(log.Has("Type of node: z was not determined"));
  EXPECT_TRUE(log.Has("Link |from=a,to=z| is dropped"));
}

// The buffer takes over the destination's place as the link's target: a leads to
// "out-item-buffer", and only that leads to out.
TEST_F(FlowTest, DestinationWithLogsGetsItemBuffer) {
  pusher = std::make_shared<test::RecordingPusher>("log");
  auto g = Build(
      "nodes:\n  - {name: a, type: mask, pattern: x}\n  - {name: out, type: http_output, "
      "endpoint: 'http://127.0.0.1:1'}\nlinks:\n  - {from: a, to: out}\n");
  ASSERT_TRUE(g) << g.error().message();
  auto adj = (*g)->Adjacency();
  EXPECT_THAT(adj.at("a##out##default"), ElementsAre("out-item-buffer##in##default"));
  EXPECT_THAT(adj.at("out-item-buffer##out##default"), ElementsAre("out##in##default"));
}

// Each backend output gets the buffer of its kind and nothing else, whatever the shared backend
// pusher accepts: the health output none (a health sender links to it directly), the metrics
// output an item buffer, the archive output an archive buffer; so no item reaches the backend
// twice or as another kind.
TEST_F(FlowTest, BackendOutputsGetTheBufferOfTheirKindOnly) {
  // MakeSpec gets false for both sides, which leaves the type lists empty to be filled with
  // exactly the types given here.
  auto spec = [](std::string category, std::string type, std::vector<std::string> in,
                 std::vector<std::string> out) {
    nodespec::NodeSpec s = MakeSpec(std::move(category), std::move(type), false, false);
    for (auto& t : in) s.IncomingDataTypes.push_back({t});
    for (auto& t : out) s.OutgoingDataTypes.push_back({t});
    return s;
  };
  // One source gives four types, so every output below shares at least one with it: health with
  // the health output, heartbeat and metric with the metrics output, log with the archive output.
  catalogue->Add(spec("processor", "emit_all", {"log"}, {"log", "health", "heartbeat", "metric"}));
  catalogue->Add(spec("output", "fq_health_output", {"health"}, {}));
  // Replaces the fixture's own entry for this type, which takes logs.
  catalogue->Add(spec("output", "fq_metrics_output", {"heartbeat", "metric"}, {}));
  catalogue->Add(spec("output", "fq_archive_output", {"log"}, {}));
  catalogue->Add(spec("processor", "archive_buffered", {"log"}, {"archive"}));
  Register(testing::StandIn("emit_all", Kind::kProcessor,
                            [](const FlowServices&, const config::v3::Node& n)
                                -> Result<std::shared_ptr<processors::Processor>> {
                              return std::make_shared<FuncProcessor>(n.Name);
                            }));
  // Returns the shared pusher from the services, so the three outputs cannot be told apart by what
  // their pusher accepts, only by their type's record.
  auto backend_output = [](const FlowServices& rt,
                           const config::v3::Node&) -> Result<PusherAndArchive> {
    return PusherAndArchive{rt.fq_pusher, false};
  };
  for (const char* t : {"fq_health_output", "fq_metrics_output", "fq_archive_output"}) {
    Register(testing::StandIn(t, Kind::kBackendOutput, backend_output));
  }
  Register(testing::StandIn("archive_buffered", Kind::kBuffer,
                            [](const FlowServices&, const config::v3::Node&)
                                -> Result<std::shared_ptr<processors::BufferProcessor>> {
                              return std::make_shared<PassBuffer>();
                            }));
  // Accepts every type used in this test. A flow that chose buffers by the pusher's types would
  // add more of them than the checks below allow. Build copies it into the runtime.
  backend = std::make_shared<test::RecordingPusher>("log,metric,health,heartbeat,archive,alert");
  auto g = Build(
      "nodes:\n  - {name: e, type: emit_all}\n  - {name: health, type: fq_health_output}\n"
      "  - {name: metrics, type: fq_metrics_output}\n  - {name: archive, type: fq_archive_output}\n"
      "links:\n  - {from: e, to: health}\n  - {from: e, to: metrics}\n  - {from: e, to: "
      "archive}\n");
  ASSERT_TRUE(g) << g.error().message();
  auto adj = (*g)->Adjacency();
  // The order of the targets is left open. Health is reached directly, while the other two are
  // reached through the buffer that stands in front of them.
  EXPECT_THAT(adj.at("e##out##default"),
              UnorderedElementsAre("health##in##default", "metrics-item-buffer##in##default",
                                   "archive-archive-buffer##in##default"));
  std::vector<std::string> names;
  // Lists the nodes as well as the links, so a surplus buffer that nothing links to would also
  // show: four configured nodes and two buffers make six.
  for (const auto& [name, node] : (*g)->Nodes()) names.push_back(name);
  EXPECT_THAT(names, UnorderedElementsAre("e", "health", "metrics", "metrics-item-buffer",
                                          "archive", "archive-archive-buffer"));
}

// An archive buffer that cannot be made fails the destination it stands in front of, naming it.
TEST_F(FlowTest, ArchiveBufferFailureNamesTheDestination) {
  catalogue->Add(MakeSpec("output", "s3_output", true, false));
  catalogue->Add(MakeSpec("processor", "archive_buffered", true, true));
  Register(testing::StandIn(
      "archive_buffered", Kind::kBuffer,
      [](const FlowServices&,
         const config::v3::Node&) -> Result<std::shared_ptr<processors::BufferProcessor>> {
        // The maker fails by itself, so the test needs no full disk or broken path.
        return Errorf("failed to create encode/compress writer, err: %v", "no room");
      }));
  // Taking only "archive" is what calls for an archive buffer in front of the destination.
  auto archiving = std::make_shared<test::RecordingPusher>("archive");
  Register(testing::StandIn(
      "s3_output", Kind::kDestination,
      [archiving](const FlowServices&, const config::v3::Node&) -> Result<PusherAndArchive> {
        return PusherAndArchive{archiving, true};
      }));
  // No links are needed, since the buffer is made together with its output node.
  auto g = Build("nodes:\n  - {name: bucket, type: s3_output, bucket: b}\n");
  ASSERT_FALSE(g);
  // The text has three layers, from outside in: the output node, the buffer made for it, and the
  // maker's own error. The name "bucket" appears in the outer two.
  EXPECT_EQ(g.error().message(),
            "failed to create output node: bucket and its dependencies, err: failed to create "
            "archive buffer processor for: bucket, err: failed to create encode/compress writer, "
            "err: no room");
}

class RecordingNotifier final : public StoppableItemNotifier {
 public:
  std::string Name() const override { return "notifier"; }
  void Notify(item::Item&) override { ++notified; }
  Result<void> Stop(const Context&) override { return {}; }
  int notified = 0;
};

// Every registered node type, built from its minimal node through the execution flow, starts,
// reports its diagnostics and stops twice.
TEST_F(FlowTest, EveryRegisteredTypeFollowsTheNodeLifecycle) {
  // The two types registered here join those of SetUp, so that a notifier and a backend output are
  // walked as well.
  Register(testing::StandIn("slack_output", Kind::kNotifier,
                            [](const FlowServices&, const config::v3::Node&)
                                -> Result<std::shared_ptr<StoppableItemNotifier>> {
                              return std::make_shared<RecordingNotifier>();
                            }));
  Register(testing::StandIn(
      "fq_metrics_output", Kind::kBackendOutput,
      [this](const FlowServices&, const config::v3::Node&) -> Result<PusherAndArchive> {
        return PusherAndArchive{pusher, false};
      }));
  // Set on the runtime directly; backend stays null in this test, so Build leaves it in place.
  runtime.fq_pusher = std::make_shared<test::RecordingPusher>("metric");
  // Keyed by type, with the node called n throughout so that one lookup serves the whole loop.
  const std::map<std::string, std::string> minimal = {
      {"file_input", "{name: n, type: file_input, path: /var/log/a.log}"},
      {"mask", "{name: n, type: mask, pattern: x}"},
      {"parse", "{name: n, type: parse, pattern: x}"},
      {"route", "{name: n, type: route, paths: [{path: a, condition: 'true'}]}"},
      {"http_output", "{name: n, type: http_output, endpoint: 'http://127.0.0.1:1'}"},
      {"slack_output", "{name: n, type: slack_output, endpoint: 'http://127.0.0.1:1'}"},
      {"fq_metrics_output", "{name: n, type: fq_metrics_output}"},
  };
  // The output makers read this member when the loop builds its graphs, so setting it after the
  // registrations is in time.
  pusher = std::make_shared<test::RecordingPusher>("log");
  int walked = 0;
  for (const auto& type : registry.Names()) {
    auto reg = registry.Find(type);
    ASSERT_TRUE(reg);
    if ((*reg)->kind == Kind::kBuffer || type == kIncomingStatsType) continue;  // never configured
    SCOPED_TRACE(type);
    // at() throws for a type without an entry, so a newly registered type cannot be passed over:
    // it needs a minimal node above and a new count below.
    std::string node = minimal.at(type);
    auto g = Build("nodes:\n  - " + node + "\n");
    ASSERT_TRUE(g) << g.error().message();
    ASSERT_TRUE((*g)->Start(Background()));
    ASSERT_TRUE((*g)->Nodes().contains("n"));
    auto d = (*g)->Nodes().at("n")->Health();
    EXPECT_EQ(d.Status, "ok");
    // Find returns a pointer, which must be checked before the next line reads through it.
    ASSERT_NE(d.Metrics.Find("component"), nullptr);
    EXPECT_EQ(*d.Metrics.Find("component"), Value(type));
    ASSERT_TRUE((*g)->Stop(Background()));
    // The second stop is on purpose: stopping a graph that has already stopped must succeed too.
    ASSERT_TRUE((*g)->Stop(Background()));
    ++walked;
  }
  // Nine types are registered: seven by SetUp and two here. The buffer "item_buffered" and the
  // statistics type are skipped, which leaves seven. The count also keeps an empty registry from
  // passing.
  EXPECT_EQ(walked, 7);
}

TEST_F(FlowTest, RegistryRefusesDuplicatesAndTypesTheCatalogueLacks) {
  auto proc = [](const FlowServices&,
                 const config::v3::Node&) -> Result<std::shared_ptr<processors::Processor>> {
    // Never called, since both registrations that use it are refused.
    return nullptr;
  };
  // SetUp has already registered "mask", so this one meets an existing entry. "nope" below fails
  // on the catalogue instead.
  auto dup = registry.Add(testing::StandIn("mask", Kind::kProcessor, proc));
  ASSERT_FALSE(dup);
  EXPECT_THAT(dup.error().message(), HasSubstr("\"mask\""));
  auto unknown = registry.Add(testing::StandIn("nope", Kind::kProcessor, proc));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "node type \"nope\" is not in the node catalogue");
  // Looking up an unknown name gives an error that carries the name, not an empty success.
  auto missing = registry.Find("unregistered");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("unregistered"));
}

}  // namespace
}  // namespace fq::graph::executionflow
