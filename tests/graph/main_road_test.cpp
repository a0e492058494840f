// The input side end to end: a v3 document file_input -> pass-through processor -> capturing
// destination, with the real watch master, file discovery, input node manager, graph input
// factory and file tailer on a FakeClock. Lines appended to a watched file arrive at the
// destination in order, each once; a file that appears later is picked up; a deleted file is
// removed ("source-removed").
//
// The incoming-statistics and item-buffer processors the flow puts behind every input and before
// every destination are registered here as pass-through stand-ins, so the test needs neither.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>

#include "fq/config/v3/config.h"
#include "fq/graph/executionflow/flow.h"
#include "fq/graph/inputs/nodes.h"
#include "fq/graph/inputs/watch_master.h"
#include "graph/inputs_fakes.h"
#include "graph/stand_in.h"
#include "support/graph_run.h"
#include "support/recording_pusher.h"
#include "support/temp_dir.h"

namespace fq::graph {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

// Hands every item on at once, as a buffer that never holds anything.
class PassThroughBuffer final : public processors::BufferProcessor {
 public:
  fq::Health Health() override { return {std::string(kHealthOK), {}}; }
  std::string Name() const override { return "pass-through-buffer"; }
  processors::ProcessResult Process(const Context& ctx, item::Item& item) override {
    item::Items batch;
    batch.push_back(item.DeepCopy());
    if (flusher_) flusher_->Flush(ctx, std::move(batch), false);
    return {};
  }
  Result<void> Start(const Context&) override { return {}; }
  Result<void> Stop(const Context&) override { return {}; }
  void SetFlusher(Flusher* f) override { flusher_ = f; }

 private:
  Flusher* flusher_ = nullptr;
};

void Append(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

TEST(MainRoad, LinesAppendedToWatchedFilesReachTheDestinationInOrderOnce) {
  testing::InputsRun r;
  r.run.settings.SourceDiscoveryInterval = 1s;
  r.run.clock.Advance(std::chrono::system_clock::now() - r.run.clock.Now());
  test::TempDir dir("main-road");
  const std::string first = dir.Path("a.log");
  test::WriteFile(first, "written before the agent started\n");

  std::shared_ptr<nodespec::Manager> catalogue = nodespec::NewManager();
  NodeRegistry registry{catalogue};
  ASSERT_TRUE(registry.Add(inputs::FileInputNodeType()));
  auto pass = [](const FlowServices&,
                 const config::v3::Node& n) -> Result<std::shared_ptr<processors::Processor>> {
    return std::make_shared<testing::FuncProcessor>(n.Name);
  };
  ASSERT_TRUE(registry.Add(testing::StandIn("mask", Kind::kProcessor, pass)));
  ASSERT_TRUE(registry.Add(
      testing::StandIn(std::string(executionflow::kIncomingStatsType), Kind::kProcessor, pass)));
  ASSERT_TRUE(registry.Add(testing::StandIn(
      std::string(executionflow::kItemBufferType), Kind::kBuffer,
      [](const FlowServices&,
         const config::v3::Node&) -> Result<std::shared_ptr<processors::BufferProcessor>> {
        return std::make_shared<PassThroughBuffer>();
      })));
  auto capture = std::make_shared<test::RecordingPusher>("log", "capture");
  ASSERT_TRUE(registry.Add(testing::StandIn(
      "http_output", Kind::kDestination,
      [capture](const FlowServices&, const config::v3::Node&) -> Result<PusherAndArchive> {
        return PusherAndArchive{capture, false};
      })));

  auto cfg = config::v3::Unmarshal(
      "nodes:\n"
      "  - {name: files, type: file_input, path: '" +
      dir.Path("*.log") +
      "'}\n"
      "  - {name: pass, type: mask, pattern: x}\n"
      "  - {name: out, type: http_output, endpoint: 'http://127.0.0.1:1'}\n"
      "links:\n"
      "  - {from: files, to: pass}\n"
      "  - {from: pass, to: out}\n");
  ASSERT_TRUE(cfg) << cfg.error().message();

  auto flow =
      test::GraphRun::Create(r.run, r.factory, *cfg, registry, catalogue, {.events = r.events});
  ASSERT_TRUE(flow) << flow.error().message();
  auto& g = (*flow)->graph();
  ASSERT_TRUE(g.Start(Background()));

  auto& clock = r.run.clock;
  ASSERT_TRUE(clock.WaitForArmed(1));  // the watcher's first listing
  clock.Advance(5s);
  ASSERT_TRUE(r.events->Wait(1)) << "a.log found";
  // An existing file is read from its end: only what is appended now arrives.
  Append(first, "one\ntwo\n");
  ASSERT_TRUE(clock.WaitForArmed(3));  // the watcher's ticker, the tailer's trigger and lag
  clock.Advance(1s);
  ASSERT_TRUE(capture->WaitForCount(2));
  Append(first, "three\n");
  clock.Advance(1s);
  ASSERT_TRUE(capture->WaitForCount(3));

  // A file that appears later gets a tailer of its own.
  const std::string second = dir.Path("b.log");
  test::WriteFile(second, "");
  clock.Advance(1s);
  ASSERT_TRUE(r.events->Wait(2)) << "b.log found";
  Append(second, "four\n");
  clock.Advance(1s);
  ASSERT_TRUE(capture->WaitForCount(4));

  // A deleted file is removed at the next listing.
  std::filesystem::remove(first);
  clock.Advance(1s);
  ASSERT_TRUE(r.events->Wait(3));
  EXPECT_THAT(r.events->Events(),
              ElementsAre("source-added|files|" + first, "source-added|files|" + second,
                          "source-removed|files|" + first));

  ASSERT_TRUE((*flow)->Stop());
  EXPECT_THAT(capture->Lines(), ElementsAre("one", "two", "three", "four"));
}

}  // namespace
}  // namespace fq::graph
