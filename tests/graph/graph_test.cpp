/*
 * Builds graphs from named nodes and links, then checks the order in which nodes start and stop,
 * the vertices and edges derived from the links, the errors for unusable wiring and the drawing
 * written to disk. The fixture's recording nodes append to one shared event list, so lifecycle
 * calls on different nodes can be compared as a single sequence. Nodes are added first, then
 * connected, and the graph is built last from the collected map and list. The closing test
 * replaces the recorders with input, processor and output nodes from the node package and counts a
 * million items through them.
 */
#include "fq/graph/graph.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "fq/graph/link/link.h"
#include "graph/fakes.h"
#include "support/capture_logger.h"
#include "support/temp_dir.h"

namespace fq::graph {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::RecordingNode;

class GraphTest : public ::testing::Test {
 protected:
  // The map holds the owning pointer, so the raw pointer returned stays valid only while the node
  // remains in the map. Adding a second node under the same name replaces the first.
  RecordingNode* Add(std::string name, nodespec::NodeSpec spec, bool fail_start = false) {
    auto n = std::make_shared<RecordingNode>(name, std::move(spec), &events, fail_start);
    nodes[name] = n;
    return n.get();
  }
  // An empty path stands for the default output, which shows up as "default" in vertex names. A
  // failed ASSERT leaves only this helper, not the test that called it.
  void Connect(Node* from, Node* to, std::string path = "") {
    auto l = link::NewLink(from, to, false, false, log.logger, {link::WithFromPath(path)});
    ASSERT_TRUE(l);
    links.push_back(*l);
  }
  // The options carry the address of the fixture's variables, so a variable meant for the build,
  // such as the drawing's path, has to be set before this call.
  Result<std::unique_ptr<Graph>> Build() {
    return NewGraph("fq-agent", nodes, links, log.logger, {.vars = &vars});
  }

  fq::test::CaptureLogger log;
  runtime::Vars vars;
  NodeMap nodes;
  std::vector<std::shared_ptr<Link>> links;
  std::vector<std::string> events;
};

TEST_F(GraphTest, StartsOutputsFirstAndStopsInputsFirst) {
  // Sorted by name these are in, out, parse, which is the expected start order neither forwards
  // nor backwards, so that order has to come from the links.
  auto* in = Add("in", testing::InputSpec());
  auto* parse = Add("parse", testing::ProcessorSpec());
  auto* out = Add("out", testing::OutputSpec());
  Connect(in, parse);
  Connect(parse, out);
  auto g = Build();
  ASSERT_TRUE(g) << g.error().message();
  ASSERT_TRUE((*g)->Start(Background()));
  ASSERT_TRUE((*g)->Stop(Background()));
  ASSERT_TRUE((*g)->Stop(Background()));  // a second stop does nothing
  // The whole list is compared, so a stop event repeated by the second call would fail here as
  // well.
  EXPECT_THAT(events, ElementsAre("start out", "start parse", "start in", "stop in", "stop parse",
                                  "stop out"));
  // The installed fan-out carries items along the links.
  auto factory = item::Factory(std::string(item::kSchemaFQ));
  auto it = factory.CreateLogItem(Value(), std::string_view("x"), {});
  in->Process(Background(), *it);
  EXPECT_EQ(static_cast<RecordingNode*>(out)->received.size(), 1u);
}

TEST_F(GraphTest, TraceLineHoldsTheAdjacencyMap) {
  fq::test::CaptureLogger trace{{.trace = true}};
  auto* in = Add("in", testing::InputSpec());
  auto* out = Add("out", testing::OutputSpec());
  Connect(in, out);
  auto g = NewGraph("fq-agent", nodes, links, trace.logger, {.vars = &vars});
  ASSERT_TRUE(g) << g.error().message();
  // A vertex reads node##side##path. The nodes are named like the sides, so in##out##default is
  // the output side of node "in", and out##in##default the input side of node "out". The one link
  // is the one edge, and the second vertex has an empty list.
  EXPECT_THAT(trace.Lines(),
              ::testing::Contains("DEBUG Generated graph: fq-agent successfully, adjacency map: "
                                  "map[in##out##default:[out##in##default] out##in##default:[]]"));
}

TEST_F(GraphTest, RefusesLoopsDuplicatesAndDeadEnds) {
  // The wiring is a function because it fills the fixture's containers, which are emptied before
  // each case.
  struct Case {
    std::string name;
    std::function<void()> wire;
    std::string error;
  };
  std::vector<Case> cases = {
      {"loop of two processors",
       [this] {
         // The error names b at both ends because the refused edge is the one inside b, from its
         // input side to its output side. Both links and the edge inside a already stand, and this
         // one closes the ring.
         auto* a = Add("a", testing::ProcessorSpec());
         auto* b = Add("b", testing::ProcessorSpec());
         Connect(a, b);
         Connect(b, a);
       },
       "failed to add link from: b, from path: , to: b, to path: , err: edge would create a cycle"},
      {"duplicate link",
       [this] {
         // Both links are created without complaint. The build refuses the second, since it maps
         // to the same edge, a##out##default to b##in##default.
         auto* a = Add("a", testing::InputSpec());
         auto* b = Add("b", testing::OutputSpec());
         Connect(a, b);
         Connect(a, b);
       },
       "failed to add link from: a, to: b, from path: , err: edge already exists"},
      {"link into an input",
       [this] {
         auto* a = Add("a", testing::InputSpec());
         auto* b = Add("b", testing::InputSpec());
         Connect(a, b);
       },
       "failed to add link from: a, to: b, from path: , err: target vertex b##in##default: vertex "
       "not found"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases reuse the names a and b, so links left over from the previous case would refer to
    // nodes the map no longer holds.
    nodes.clear();
    links.clear();
    c.wire();
    auto g = Build();
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().message(), c.error);
  }
}

TEST_F(GraphTest, FailedStartStillStartsOthersAndEveryNodeStops) {
  auto* in = Add("in", testing::InputSpec(), /*fail_start=*/true);
  auto* out = Add("out", testing::OutputSpec());
  auto* out2 = Add("out2", testing::OutputSpec(), /*fail_start=*/true);
  Connect(in, out);
  Connect(in, out2);
  auto g = Build();
  ASSERT_TRUE(g);
  auto started = (*g)->Start(Background());
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error().message(), HasSubstr("2 errors occurred:"));
  EXPECT_THAT(started.error().message(), HasSubstr("failed to start node: in, err: refused"));
  EXPECT_THAT(started.error().message(), HasSubstr("failed to start node: out2, err: refused"));
  ASSERT_TRUE((*g)->Stop(Background()));
  // Only the number of stops is checked, since no link between out and out2 fixes their order.
  // Three stops mean that the two nodes whose start failed are stopped too.
  int stops = 0;
  for (auto& e : events) stops += e.starts_with("stop ");
  EXPECT_EQ(stops, 3);
}

TEST_F(GraphTest, NodeNamesWithSeparatorAreFoundThroughTheirPair) {
  // This node's vertex is a##b##out##default. Cutting it at the first separator would look for a
  // node called "a", which does not exist.
  auto* in = Add("a##b", testing::InputSpec());
  auto* out = Add("out", testing::OutputSpec());
  Connect(in, out);
  auto g = Build();
  ASSERT_TRUE(g);
  ASSERT_TRUE((*g)->Start(Background()));
  EXPECT_THAT(events, ElementsAre("start out", "start a##b"));
}

TEST_F(GraphTest, NodeWithoutDataTypesIsLeftAlone) {
  Add("idle", testing::MakeSpec("processor", "x", false, false));
  auto g = Build();
  ASSERT_TRUE(g);
  ASSERT_TRUE((*g)->Start(Background()));
  EXPECT_TRUE(events.empty());
}

TEST_F(GraphTest, RouteHasOutVerticesOnlyForLinkedPaths) {
  auto* in = Add("in", testing::InputSpec());
  auto* route = Add("r", testing::MakeSpec("processor", "route", true, true));
  auto* out = Add("out", testing::OutputSpec());
  Connect(in, route);
  Connect(route, out, "errors");
  auto g = Build();
  ASSERT_TRUE(g);
  // The only link out of r leaves by "errors", so that is its one output vertex, and the edge
  // inside r leads there alone.
  auto adj = (*g)->Adjacency();
  EXPECT_FALSE(adj.contains("r##out##default"));
  EXPECT_THAT(adj.at("r##in##default"), ElementsAre("r##out##errors"));
}

TEST_F(GraphTest, WritesDotDrawingReadableByAll) {
  fq::test::TempDir dir;
  std::string path = dir.Path("sub/../graph.dot");
  // The path goes through "sub" and back, so that directory must exist for the system to resolve
  // it. The file itself lands directly in the temporary directory.
  std::filesystem::create_directories(dir.Path("sub"));
  vars.Set("FQ_V3_GRAPH_DOT_FILE_PATH", path);
  auto* in = Add("in", testing::InputSpec());
  auto* parse = Add("parse", testing::ProcessorSpec({{"", "success"}, {"failure", "failure"}}));
  auto* out = Add("out", testing::OutputSpec());
  Connect(in, parse);
  Connect(parse, out, "failure");
  auto g = Build();
  ASSERT_TRUE(g) << g.error().message();
  std::ifstream f(dir.Path("graph.dot"));
  std::stringstream text;
  text << f.rdbuf();
  EXPECT_THAT(text.str(), HasSubstr("strict digraph {"));
  EXPECT_THAT(text.str(), HasSubstr("\"parse##in##default\" -> \"parse##out##failure\""));
  EXPECT_THAT(text.str(), HasSubstr("\"parse##out##failure\" -> \"out##in##default\""));
  EXPECT_THAT(text.str(), HasSubstr("color=\"#FFFF00FF\""));
  struct stat st {};
  ASSERT_EQ(::stat((dir.Path("graph.dot")).c_str(), &st), 0);
  // st_mode also holds the file type, so the mask keeps just the permission bits: read and write
  // for the owner, read for everyone else.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

}  // namespace
}  // namespace fq::graph

namespace fq::graph {
namespace {

// A million log items from an input node through two processors to a counting output.
TEST(GraphFlow, MillionItemsReachTheOutput) {
  auto factory = std::make_shared<item::Factory>(std::string(item::kSchemaFQ));
  // Nothing advances this clock, so all items fall into the one-minute window read at the end,
  // however long the loop takes.
  FakeClock clock;
  node::NodeView rt{nullptr, "tag", factory, nullptr, &clock};
  auto diagnostics = std::make_shared<diagnostic::NoOpManager>();
  auto p1_proc = std::make_shared<testing::FuncProcessor>("p1");
  auto p2_proc = std::make_shared<testing::FuncProcessor>("p2");
  auto out_proc = std::make_shared<testing::FuncProcessor>("out");
  auto in = node::NewInputNode(rt, "in", nullptr, diagnostics, testing::InputSpec(), {});
  auto p1 = node::NewNode(rt, "p1", p1_proc, diagnostics, testing::ProcessorSpec());
  auto p2 = node::NewNode(rt, "p2", p2_proc, diagnostics, testing::ProcessorSpec());
  auto out = node::NewOutputNode(rt, "out", out_proc, diagnostics, testing::OutputSpec());
  std::vector<std::shared_ptr<Link>> links{
      *link::NewLink(in.get(), p1.get(), false, false, nullptr),
      *link::NewLink(p1.get(), p2.get(), false, false, nullptr),
      *link::NewLink(p2.get(), out.get(), false, false, nullptr)};
  runtime::Vars vars;
  auto g = NewGraph("fq-agent", {{"in", in}, {"p1", p1}, {"p2", p2}, {"out", out}}, links, nullptr,
                    {.vars = &vars});
  ASSERT_TRUE(g) << g.error().message();
  ASSERT_TRUE((*g)->Start(Background()));
  constexpr int64_t kItems = 1'000'000;
  Context ctx = Background();
  for (int64_t i = 0; i < kItems; ++i) {
    auto it = factory->CreateLogItem(Value(), std::string_view("a log line"), {});
    in->Process(ctx, *it);
  }
  // The counters are read without waiting, so the test relies on Process carrying an item through
  // to the output before it returns.
  EXPECT_EQ(p1_proc->seen.load(), kItems);
  EXPECT_EQ(p2_proc->seen.load(), kItems);
  EXPECT_EQ(out_proc->seen.load(), kItems);
  // Kept in a local because the pointer found below refers to a value inside it.
  const auto diagnostic = out->Health();
  const Value* counted = diagnostic.Metrics.Find("out.in_items.count.one_minute");
  ASSERT_NE(counted, nullptr);
  EXPECT_EQ(*counted, Value(static_cast<double>(kItems)));
  ASSERT_TRUE((*g)->Stop(Background()));
}

}  // namespace
}  // namespace fq::graph
