// A v3 document end to end: lines appended to a watched file are counted by log_to_metric, and
// the metric reaches the receiver of the openmetrics_output node in a body that an independent
// OpenMetrics parser accepts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "fq/config/v3/config.h"
#include "fq/destinations/register.h"
#include "fq/graph/executionflow/flow.h"
#include "fq/graph/inputs/nodes.h"
#include "fq/graph/inputs/watch_master.h"
#include "fq/graph/outputs/create.h"
#include "fq/graph/processors/log_to_metric/node.h"
#include "graph/inputs_fakes.h"
#include "graph/stand_in.h"
#include "support/graph_run.h"
#include "support/http_receiver.h"
#include "support/peers.h"
#include "support/temp_dir.h"

namespace fq::graph::outputs {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(OpenMetricsFlow, FileInputThroughLogToMetricToOpenMetricsOutput) {
  // The lookup only tells whether python3 is there. The interpreter then used is the system's own,
  // whatever python3 comes first on the path.
  const std::string python = test::FindProgram("python3").empty() ? "" : "/usr/bin/python3";
  // Importing the module is the real test: an interpreter without it counts as no parser. With no
  // python at all the shell is not started.
  const bool has_client =
      !python.empty() &&
      test::RunShell(python + " -c 'import prometheus_client.openmetrics.parser'").exit_code == 0;
  FQ_REQUIRE_PEER(std::string(has_client ? "yes" : ""), "python3-prometheus-client");

  graph::testing::InputsRun r;
  r.run.settings.SourceDiscoveryInterval = 1s;
  // Brings the fake clock to the system's time before the graph is created; from here on the test
  // advances it by hand.
  r.run.clock.Advance(std::chrono::system_clock::now() - r.run.clock.Now());
  test::TempDir dir("openmetrics-flow");
  const std::string file = dir.Path("app.log");
  test::WriteFile(file, "");
  fq::test::HttpReceiver receiver;

  // Declared before the node registry, so the destination that the output node type is made from
  // outlives that registry.
  destinations::DestinationRegistry destinations("destination");
  ASSERT_TRUE(destinations::Register({.graph = &destinations}));
  auto openmetrics = destinations.Find("openmetrics_output");
  ASSERT_TRUE(openmetrics);

  std::shared_ptr<nodespec::Manager> catalogue = nodespec::NewManager();
  NodeRegistry registry{catalogue};
  for (NodeType t : {inputs::FileInputNodeType(), DestinationNodeType(**openmetrics),
                     processors::log_to_metric::LogToMetricNodeType()}) {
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
        // The function has to reach the flusher of the object that owns it, so it captures a cell
        // that is filled just after the object is made. The raw pointer in it avoids a cycle of
        // ownership.
        auto buffer =
            std::make_shared<graph::testing::FuncProcessor>(n.Name, [self](item::Item& item) {
              item::Items batch;
              // The batch is moved to the flusher, while the item is only borrowed, hence the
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
      "  - {name: files, type: file_input, path: '" +
      file +
      "'}\n"
      "  - {name: errors, type: log_to_metric, pattern: '(?i)error', metric_name: app_errors}\n"
      "  - {name: om, type: openmetrics_output, endpoint: '" +
      receiver.URL("/metrics") +
      "'}\n"
      "links:\n"
      "  - {from: files, to: errors}\n"
      "  - {from: errors, to: om}\n");
  ASSERT_TRUE(cfg) << cfg.error().message();

  auto flow =
      test::GraphRun::Create(r.run, r.factory, *cfg, registry, catalogue, {.events = r.events});
  ASSERT_TRUE(flow) << flow.error().message();
  auto& clock = r.run.clock;
  ASSERT_TRUE((*flow)->graph().Start(Background()));
  // Discovery runs on its ticker: move the clock until the file has been found.
  bool found = false;
  // Waits 50 ms of real time before each step of one fake second, which gives the graph's threads
  // time to react. The limit of 600 rounds is about 30 seconds of real time and ten minutes on the
  // fake clock. The clock is not moved again once the file is found.
  for (int i = 0; i < 600 && !found; ++i) {
    found = r.events->Wait(1, 50ms);
    if (!found) clock.Advance(1s);
  }
  ASSERT_TRUE(found) << "app.log found";
  // The pattern ignores case, so the first and third lines match and the second does not. The
  // temporary stream closes at the end of the statement, so the lines are in the file before the
  // clock moves on.
  std::ofstream(file, std::ios::app) << "ERROR disk full\nall good\nerror: retry\n";
  // The tailer reads on its ticker and the metric is reported once its interval has ended:
  // move the clock until a body has been posted.
  bool posted = false;
  for (int i = 0; i < 600 && !posted; ++i) {
    posted = receiver.WaitFor(1, 50ms);
    if (!posted) clock.Advance(1s);
  }
  ASSERT_TRUE(posted) << "a metric body is posted; log:\n"
                      << ::testing::PrintToString(r.run.log.Lines());

  ASSERT_TRUE((*flow)->Stop());
  const auto requests = receiver.Requests();
  // At least one and not exactly one, since the clock may have moved far enough for a further body
  // before Stop. The checks below use the first.
  ASSERT_GE(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/metrics");
  const std::string body = requests[0].body;
  EXPECT_THAT(body, HasSubstr("app_errors"));
  // The end marker must be the last bytes of the body, with no newline after it.
  EXPECT_TRUE(body.ends_with("# EOF")) << body;

  const std::string body_path = dir.Path("body.txt");
  test::WriteFile(body_path, body);
  const std::string script_path = dir.Path("parse.py");
  // Prints the name and value of each sample. Input the parser rejects raises an exception, which
  // ends the script with a non-zero exit code.
  test::WriteFile(script_path, R"(
import sys
from prometheus_client.openmetrics.parser import text_string_to_metric_families
for f in text_string_to_metric_families(open(sys.argv[1]).read()):
    for s in f.samples:
        print(s.name, repr(s.value))
)");
  auto parsed = test::RunShell(python + " " + script_path + " " + body_path);
  // Checked before the output, so that a rejected body is reported together with the parser's
  // message.
  ASSERT_EQ(parsed.exit_code, 0) << parsed.output << "\nbody:\n" << body;
  EXPECT_THAT(parsed.output, HasSubstr("app_errors")) << body;
}

}  // namespace
}  // namespace fq::graph::outputs
