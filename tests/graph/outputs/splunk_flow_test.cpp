// A v3 document end to end: lines appended to a watched file reach the event collector that
// the splunk_output node sends to.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "fq/config/v3/config.h"
#include "fq/destinations/register.h"
#include "fq/graph/executionflow/flow.h"
#include "fq/graph/inputs/nodes.h"
#include "fq/graph/inputs/watch_master.h"
#include "fq/graph/outputs/create.h"
#include "graph/inputs_fakes.h"
#include "graph/stand_in.h"
#include "support/graph_run.h"
#include "support/http_receiver.h"
#include "support/temp_dir.h"

namespace fq::graph::outputs {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The test moves the fake clock by hand while files and HTTP run in real time, so both loops below
// pair a short real wait with a one-second clock step. The line is appended only after the file
// has been found.
TEST(SplunkFlow, FileInputToSplunkOutput) {
  graph::testing::InputsRun r;
  r.run.settings.SourceDiscoveryInterval = 1s;
  // Files get their times from the system, so the fake clock is first brought level with real
  // time.
  r.run.clock.Advance(std::chrono::system_clock::now() - r.run.clock.Now());
  test::TempDir dir("splunk-flow");
  const std::string file = dir.Path("app.log");
  test::WriteFile(file, "");
  fq::test::HttpReceiver hec;

  destinations::DestinationRegistry destinations("destination");
  ASSERT_TRUE(destinations::Register({.graph = &destinations}));
  auto splunk = destinations.Find("splunk_output");
  ASSERT_TRUE(splunk);

  std::shared_ptr<nodespec::Manager> catalogue = nodespec::NewManager();
  NodeRegistry registry{catalogue};
  // A braced list hands out const elements, so the loop takes a copy of each type and the move
  // empties only that copy.
  for (NodeType t : {inputs::FileInputNodeType(), DestinationNodeType(**splunk)}) {
    ASSERT_TRUE(registry.Add(std::move(t)));
  }
  auto pass = [](const FlowServices&,
                 const config::v3::Node& n) -> Result<std::shared_ptr<processors::Processor>> {
    return std::make_shared<graph::testing::FuncProcessor>(n.Name);
  };
  // The document below names neither this type nor the item buffer: the flow inserts such nodes
  // itself, so the registry must know both before the graph is created.
  ASSERT_TRUE(registry.Add(graph::testing::StandIn(std::string(executionflow::kIncomingStatsType),
                                                   Kind::kProcessor, pass)));
  ASSERT_TRUE(registry.Add(graph::testing::StandIn(
      std::string(executionflow::kItemBufferType), Kind::kBuffer,
      [](const FlowServices&,
         const config::v3::Node& n) -> Result<std::shared_ptr<processors::BufferProcessor>> {
        // Hands every item on at once.
        auto self = std::make_shared<graph::testing::FuncProcessor*>(nullptr);
        // The callback needs the processor that it is itself a part of, so it captures a shared
        // cell that is filled once the processor exists. The cell holds a raw pointer: an owning
        // one would keep the processor alive through its own callback.
        auto buffer = std::make_shared<graph::testing::FuncProcessor>(
            n.Name, [self](item::Item& item) {
              item::Items batch;
              // The item is only lent to the callback, while a batch owns its items, hence the
              // copy.
              batch.push_back(item.DeepCopy());
              if ((*self)->flusher) (*self)->flusher->Flush(Background(), std::move(batch), false);
              return processors::ProcessResult{};
            });
        *self = buffer.get();
        return buffer;
      })));

  auto cfg = config::v3::Unmarshal(
      "nodes:\n"
      "  - {name: files, type: file_input, path: '" + file + "'}\n"
      "  - {name: hec, type: splunk_output, endpoint: '" + hec.URL("/services/collector/event") +
      "', token: t0k}\n"
      "links:\n"
      "  - {from: files, to: hec}\n");
  ASSERT_TRUE(cfg) << cfg.error().message();

  auto flow =
      test::GraphRun::Create(r.run, r.factory, *cfg, registry, catalogue, {.events = r.events});
  ASSERT_TRUE(flow) << flow.error().message();
  auto& clock = r.run.clock;
  ASSERT_TRUE((*flow)->graph().Start(Background()));
  // Discovery runs on its ticker: move the clock until the file has been found.
  bool found = false;
  // At most 600 rounds: 30 seconds of real waiting and ten minutes on the fake clock.
  for (int i = 0; i < 600 && !found; ++i) {
    found = r.events->Wait(1, 50ms);
    if (!found) clock.Advance(1s);
  }
  ASSERT_TRUE(found) << "app.log found";
  // The temporary stream closes at the end of the statement, so the whole line is on disk before
  // the clock moves again.
  std::ofstream(file, std::ios::app) << "GET /index.html 200\n";
  // The tailer reads on its ticker: move the clock until the line has been posted.
  bool posted = false;
  for (int i = 0; i < 600 && !posted; ++i) {
    posted = hec.WaitFor(1, 50ms);
    if (!posted) clock.Advance(1s);
  }
  ASSERT_TRUE(posted) << "the line is posted; log:\n"
                      << ::testing::PrintToString(r.run.log.Lines());

  ASSERT_TRUE((*flow)->Stop());
  const auto requests = hec.Requests();
  ASSERT_GE(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/services/collector/event");
  EXPECT_EQ(requests[0].header.Get("Authorization"), "Splunk t0k");
  // The document sets no index; "main" is filled in on the way.
  EXPECT_THAT(requests[0].body, HasSubstr(R"("index":"main")"));
  EXPECT_THAT(requests[0].body, HasSubstr(R"(GET /index.html 200)"));
  EXPECT_TRUE(requests[0].body.ends_with("}\n"));
}

}  // namespace
}  // namespace fq::graph::outputs
