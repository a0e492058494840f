// A v3 document's tcp_output node, built by the execution flow from the registered types: what
// reaches the output node arrives at a receiver in order, each once, and the node runs without
// its receiver.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fq/config/v3/config.h"
#include "fq/graph/executionflow/flow.h"
#include "fq/graph/register.h"
#include "graph/fakes.h"
#include "graph/outputs/support.h"
#include "graph/stand_in.h"
#include "support/graph_run.h"
#include "support/tcp_receiver.h"
#include "support/watch_master.h"

namespace fq::graph {
namespace {

using TcpSink = fq::test::TcpReceiver;

// Drives a tcp_output node inside a running graph and checks what a local receiver gets from it. A
// Flow holds the registry and the parsed document, and its Build turns one line of node text into
// a graph run. The tests look up the node named out in that run and call Process on it directly,
// so no input node or link is involved. Raws then turns the received bytes back into log texts for
// comparison. Received data is compared after Stop, when the run has ended.
class PassBuffer final : public processors::BufferProcessor {
 public:
  fq::Health Health() override { return {std::string(kHealthOK), {}}; }
  std::string Name() const override { return "pass-buffer"; }
  processors::ProcessResult Process(const Context&, item::Item&) override { return {}; }
  Result<void> Start(const Context&) override { return {}; }
  Result<void> Stop(const Context&) override { return {}; }
  void SetFlusher(Flusher*) override {}
};

using OkWatchMaster = fq::test::FakeWatchMaster;

// Build creates the run from this object's fakes, registry and config, so the tests declare the
// Flow before the run and it is destroyed after it.
struct Flow {
  outputs::testing::Run run;
  std::shared_ptr<nodespec::Manager> catalogue = nodespec::NewManager();
  NodeRegistry registry{catalogue};
  Result<config::v3::Config> cfg = Errorf("unset");

  Flow() {
    EXPECT_TRUE(Register(registry));
    // Stand-ins for the incoming-statistics and item-buffer types until they are registered.
    if (!registry.Find(executionflow::kIncomingStatsType)) {
      EXPECT_TRUE(
          registry.Add(testing::StandIn(std::string(executionflow::kIncomingStatsType), Kind::kProcessor, [](const FlowServices&, const config::v3::Node& n)
                                -> Result<std::shared_ptr<processors::Processor>> {
                              return std::make_shared<testing::FuncProcessor>(n.Name);
                            })));
    }
    // The two buffer types are looked up separately, so one may be registered already while the
    // other still gets a PassBuffer.
    for (auto type : {executionflow::kItemBufferType, executionflow::kArchiveBufferType}) {
      if (registry.Find(type)) continue;
      EXPECT_TRUE(registry.Add(testing::StandIn(std::string(type), Kind::kBuffer, [](const FlowServices&, const config::v3::Node&)
                                        -> Result<std::shared_ptr<processors::BufferProcessor>> {
                                      return std::make_shared<PassBuffer>();
                                    })));
    }
  }

  // Takes the text of one list entry and puts the YAML around it: "{name: out}" becomes "nodes:",
  // a line break and "  - {name: out}". A document that does not parse comes back as the error,
  // before a run is created.
  Result<std::unique_ptr<test::GraphRun>> Build(const std::string& nodes) {
    cfg = config::v3::Unmarshal("nodes:\n  - " + nodes + "\n");
    if (!cfg) return cfg.error();
    return test::GraphRun::Create(
        run.fake, run.factory, *cfg, registry, nodespec::NewManager(),
        {.watch_master = std::make_shared<OkWatchMaster>(), .tag = "tag-1"});
  }
};

// Returns the _raw text of each complete JSON line. Bytes after the last newline are left out, so
// a line that has only partly arrived is not counted. Lines that do not parse or lack _raw are
// skipped, and a _raw that is not text shows up as "?".
std::vector<std::string> Raws(const std::string& data) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = data.find('\n', start)) != std::string::npos; start = nl + 1) {
    auto v = codec::ParseJson(data.substr(start, nl - start));
    if (v && v->Find("_raw")) out.emplace_back(v->Find("_raw")->AsText().value_or("?"));
  }
  return out;
}

TEST(TcpOutputNode, DeliversInOrderEachOnce) {
  TcpSink sink;
  Flow f;
  auto g =
      f.Build(Sprintf("{name: out, type: tcp_output, host: 127.0.0.1, port: %d}", sink.port()));
  ASSERT_TRUE(g) << g.error().message();
  ASSERT_TRUE((*g)->graph().Start(Background()));
  constexpr int kLines = 200;
  // The index in the text makes each line unique, so a lost, repeated or swapped line shows up in
  // the comparison below.
  for (int i = 0; i < kLines; ++i) {
    auto it = f.run.Log(Sprintf("line-%03d", i));
    (*g)->graph().Nodes().at("out")->Process(Background(), *it);
  }
  // Waits with >= and not ==, so that a duplicate does not turn into a timeout here; the exact
  // count is checked after Stop.
  ASSERT_TRUE(sink.WaitFor([](const std::string& d) { return Raws(d).size() >= kLines; }));
  ASSERT_TRUE((*g)->Stop());
  auto raws = Raws(sink.Data());
  // Must be an ASSERT: the loop below indexes raws up to kLines.
  ASSERT_EQ(raws.size(), static_cast<size_t>(kLines));
  for (int i = 0; i < kLines; ++i) EXPECT_EQ(raws[i], Sprintf("line-%03d", i));
}

// Building the graph starts no destination: a line handed to the output node before the graph
// starts is refused, and the first line the receiver gets is one pushed after the start.
TEST(TcpOutputNode, StartsWithTheGraphNotWithItsBuild) {
  TcpSink sink;
  Flow f;
  auto g =
      f.Build(Sprintf("{name: out, type: tcp_output, host: 127.0.0.1, port: %d}", sink.port()));
  ASSERT_TRUE(g) << g.error().message();
  auto early = f.run.Log("before the start");
  (*g)->graph().Nodes().at("out")->Process(Background(), *early);
  ASSERT_TRUE((*g)->graph().Start(Background()));
  auto late = f.run.Log("after the start");
  (*g)->graph().Nodes().at("out")->Process(Background(), *late);
  ASSERT_TRUE(sink.WaitFor([](const std::string& d) { return !Raws(d).empty(); }));
  ASSERT_TRUE((*g)->Stop());
  // Compares the whole list, so the early line fails the test wherever it turns up, not just in
  // first place.
  EXPECT_EQ(Raws(sink.Data()), std::vector<std::string>{"after the start"});
}

TEST(TcpOutputNode, RunsWithoutItsReceiver) {
  TcpSink sink;
  // The port is read while the receiver is still up, and the receiver goes down before the graph
  // is built, so the node has no peer from the beginning.
  const int port = sink.port();
  sink.Down();
  Flow f;
  auto g = f.Build(Sprintf("{name: out, type: tcp_output, host: 127.0.0.1, port: %d}", port));
  ASSERT_TRUE(g) << g.error().message();
  ASSERT_TRUE((*g)->graph().Start(Background()));
  for (int i = 0; i < 20; ++i) {
    auto it = f.run.Log("lost");
    (*g)->graph().Nodes().at("out")->Process(Background(), *it);
  }
  EXPECT_EQ((*g)->graph().Nodes().at("out")->Health().Status, "ok");
  ASSERT_TRUE((*g)->Stop());
  // The text is matched literally, so it has to follow the wording of the logged message.
  EXPECT_TRUE(f.run.fake.log.Has("Failed to created TCP connection pool"));
}

}  // namespace
}  // namespace fq::graph
