// A v3 document end to end: lines appended to a watched file become metrics, the threshold
// node raises a signal, and the slack_output node posts it to a capture server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "fq/config/v3/config.h"
#include "fq/graph/executionflow/flow.h"
#include "fq/graph/inputs/nodes.h"
#include "fq/graph/inputs/watch_master.h"
#include "fq/graph/outputs/notify/node_types.h"
#include "fq/graph/processors/opentsdb/opentsdb.h"
#include "fq/graph/processors/threshold/node_type.h"
#include "graph/inputs_fakes.h"
#include "graph/stand_in.h"
#include "support/graph_run.h"
#include "support/http_receiver.h"
#include "support/temp_dir.h"

namespace fq::graph::outputs::notify {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(NotifyFlow, FileInputThresholdSlackOutput) {
  graph::testing::InputsRun r;
  r.run.settings.SourceDiscoveryInterval = 1s;
  // Moves the fake clock by its distance from the system clock, so that both show about the same
  // time when the graph starts.
  r.run.clock.Advance(std::chrono::system_clock::now() - r.run.clock.Now());
  test::TempDir dir("notify-flow");
  const std::string file = dir.Path("metrics.log");
  // The file exists but is empty at the start, so both metric lines are appended after it has been
  // discovered.
  test::WriteFile(file, "");
  fq::test::HttpReceiver hook;

  std::shared_ptr<nodespec::Manager> catalogue = nodespec::NewManager();
  NodeRegistry registry{catalogue};
  // The list's elements are const and are copied into t, which is why t may then be moved from.
  for (NodeType t : {inputs::FileInputNodeType(), processors::opentsdb::OpenTSDBParseNodeType(),
                     processors::ThresholdNodeType(), SlackOutputNodeType()}) {
    ASSERT_TRUE(registry.Add(std::move(t)));
  }
  auto pass = [](const FlowServices&,
                 const config::v3::Node& n) -> Result<std::shared_ptr<processors::Processor>> {
    return std::make_shared<graph::testing::FuncProcessor>(n.Name);
  };
  ASSERT_TRUE(registry.Add(graph::testing::StandIn(std::string(executionflow::kIncomingStatsType),
                                                   Kind::kProcessor, pass)));
  ASSERT_TRUE(registry.Add(graph::testing::StandIn(
      std::string(executionflow::kItemBufferType), Kind::kBuffer,
      [](const FlowServices&,
         const config::v3::Node& n) -> Result<std::shared_ptr<processors::BufferProcessor>> {
        // Hands every item on at once.
        auto self = std::make_shared<graph::testing::FuncProcessor*>(nullptr);
        // The lambda needs the flusher of the very object it is passed to, which does not exist
        // yet. It therefore captures a shared cell that is filled right after construction. The
        // cell holds a raw pointer; a shared_ptr in it would make the buffer keep itself alive.
        auto buffer =
            std::make_shared<graph::testing::FuncProcessor>(n.Name, [self](item::Item& item) {
              // The item arrives by reference and the batch is moved away, so the batch gets a
              // deep copy. Without a flusher the copy is dropped.
              item::Items batch;
              batch.push_back(item.DeepCopy());
              if ((*self)->flusher) (*self)->flusher->Flush(Background(), std::move(batch), false);
              return processors::ProcessResult{};
            });
        *self = buffer.get();
        return buffer;
      })));

  // The path and the URL are put in single quotes so that YAML reads them as plain strings
  // whatever punctuation they contain.
  auto cfg = config::v3::Unmarshal(
      "nodes:\n"
      "  - {name: files, type: file_input, path: '" +
      file +
      "'}\n"
      "  - {name: tsdb, type: opentsdb_parse}\n"
      "  - {name: hot, type: threshold, filter: 'true', condition: 'value > 90.0'}\n"
      "  - {name: ops, type: slack_output, endpoint: '" +
      hook.URL("/services/T/B/secret") +
      "'}\n"
      "links:\n"
      "  - {from: files, to: tsdb}\n"
      "  - {from: tsdb, to: hot}\n"
      "  - {from: hot, to: ops}\n");
  ASSERT_TRUE(cfg) << cfg.error().message();

  auto flow =
      test::GraphRun::Create(r.run, r.factory, *cfg, registry, catalogue, {.events = r.events});
  ASSERT_TRUE(flow) << flow.error().message();
  auto& g = (*flow)->graph();
  auto& clock = r.run.clock;
  // The notifier's windowed counters tick on the same clock.
  const size_t armed = clock.Armed();
  ASSERT_TRUE(g.Start(Background()));
  // Waits for one timer more than before the start. Time advanced before a timer is armed would
  // not count towards it.
  ASSERT_TRUE(clock.WaitForArmed(armed + 1));
  // Five seconds is well past the discovery interval of one second set above.
  clock.Advance(5s);
  ASSERT_TRUE(r.events->Wait(1)) << "metrics.log found";
  // 42 fails "value > 90.0" and 97.5 meets it. The temporary stream is destroyed at the end of the
  // statement, which flushes and closes the file before the clock moves again.
  std::ofstream(file, std::ios::app) << "put cpu.usage 1700000000 42 host=a\n"
                                     << "put cpu.usage 1700000001 97.5 host=a\n";
  // The count is still relative to the one taken before the start: two further timers must be
  // armed before the next second passes.
  ASSERT_TRUE(clock.WaitForArmed(armed + 3));
  clock.Advance(1s);
  ASSERT_TRUE(hook.WaitFor(1)) << "the value above 90 is posted; log:\n"
                               << ::testing::PrintToString(r.run.log.Lines());

  ASSERT_TRUE((*flow)->Stop());
  const auto requests = hook.Requests();
  // WaitFor returns at the first post, so a second one caused by 42 would show only in this exact
  // count, taken after Stop.
  ASSERT_EQ(requests.size(), 1u) << "42 stays below the threshold";
  EXPECT_EQ(requests[0].path, "/services/T/B/secret");
  EXPECT_EQ(requests[0].header.Get("Content-Type"), "application/json");
  const std::string& body = requests[0].body;
  EXPECT_THAT(
      body,
      HasSubstr(
          R"({"blocks":[{"type":"section","text":{"type":"mrkdwn","text":"*Threshold hot-threshold-checker triggered*"}},)"));
  EXPECT_THAT(
      body,
      HasSubstr(
          R"(\n*Threshold condition*: value \u003e 90.0\n*Metric name*: cpu.usage\n*Value*: 97.50"}}]})"));
}

}  // namespace
}  // namespace fq::graph::outputs::notify
