// The processors as configured graph nodes: built by the execution flow from a graph document,
// linked, and routing each item by its result (success and failure paths).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "fq/codec/json.h"
#include "fq/config/v3/config.h"
#include "fq/graph/diagnostic/manager.h"
#include "fq/graph/executionflow/flow.h"
#include "fq/graph/node/node.h"
#include "fq/graph/register.h"
#include "graph/processors/fixture.h"
#include "model/fake_run.h"
#include "support/graph_run.h"
#include "support/watch_master.h"

namespace fq::graph::processors {
namespace {

// Keeps the raw line of every item a node hands on.
class Capture final : public OutgoingDataHandler {
 public:
  // The node pointer is borrowed. The flow's graph owns the node, so the handler is of use only
  // while that graph exists.
  explicit Capture(Node* from) : from_(from) {}
  void Add(const Context&, item::Item& item, std::string_view path) override {
    auto* raw = item.GetData()->Find("_raw");
    std::lock_guard lock(mu);
    lines.push_back(std::string(path) + "|" +
                    std::string(raw && raw->AsBytesView() ? *raw->AsBytesView() : "<none>"));
  }
  void AddLink(std::shared_ptr<Link>) override {}
  Node* From() const override { return from_; }
  fq::Health Health() override { return {}; }
  std::string Name() const override { return name_; }
  // One link is reported for whatever path is asked about, so a node that checks for links finds
  // one here although AddLink keeps nothing.
  int NumberOfLinks(std::string_view) const override { return 1; }
  Result<void> Start(const Context&) override { return {}; }
  Result<void> Stop(const Context&) override { return {}; }

  std::mutex mu;
  std::vector<std::string> lines;

 private:
  Node* from_;
  std::string name_ = "capture";
};

using OkWatchMaster = fq::test::FakeWatchMaster;

TEST(ProcessorGraph, LinesTakeTheirPathsThroughConfiguredNodes) {
  model::testing::FakeRun run;
  std::shared_ptr<nodespec::Manager> catalogue = nodespec::NewManager();
  NodeRegistry registry{catalogue};
  ASSERT_TRUE(Register(registry));
  auto factory = std::make_shared<item::Factory>(std::string(item::kSchemaFQ));

  auto cfg = config::v3::Unmarshal(R"(nodes:
  - {name: b64, type: base64_decode}
  - {name: mk, type: mask, pattern: 'token=\w+', mask: 'token=***'}
  - {name: rf, type: regex_filter, pattern: error}
  - {name: bad, type: mask, pattern: never}
links:
  - {from: b64, to: mk}
  - {from: mk, to: rf}
  - {from: b64, path: failure, to: bad}
)");
  ASSERT_TRUE(cfg) << cfg.error().message();
  auto flow = test::GraphRun::Create(run, factory, *cfg, registry, catalogue,
                                     {.watch_master = std::make_shared<OkWatchMaster>()});
  ASSERT_TRUE(flow) << flow.error().message();
  auto& g = (*flow)->graph();
  ASSERT_TRUE(g.Start(Background()));
  const auto& nodes = g.Nodes();
  auto passed = std::make_shared<Capture>(nodes.at("rf").get());
  auto failed = std::make_shared<Capture>(nodes.at("bad").get());
  // In the document neither rf nor bad has an outgoing link. Replacing their handlers makes these
  // two ends of the graph observable, and it must happen before the first item is processed.
  nodes.at("rf")->SetOutgoingDataHandler(passed);
  nodes.at("bad")->SetOutgoingDataHandler(failed);

  // The first line is decoded, masked to "token=***" and kept by rf because it contains "error".
  // The second is decoded and masked too, but rf drops it.
  for (std::string_view line :
       {"an error with token=abc123 inside", "all fine token=zzz", "not base64 at all!"}) {
    auto item = factory->CreateLogItem(Value(ValueMap{}), codec::EncodeBase64(line), TextMap{});
    // This line goes in unencoded. Its spaces and "!" are outside the base64 alphabet, so decoding
    // fails and the item leaves b64 on the failure path.
    if (line.starts_with("not")) item = factory->CreateLogItem(Value(ValueMap{}), line, TextMap{});
    // The captures are read right after the loop without waiting, so the test relies on Process
    // carrying an item through the linked nodes before it returns.
    nodes.at("b64")->Process(Background(), *item);
  }
  // The part before "|" is the path name, and it is empty for success. The failed line also shows
  // an empty path below, because bad itself succeeds: its pattern matches nothing and the text
  // passes unchanged.
  EXPECT_THAT(passed->lines, ::testing::ElementsAre("|an error with token=*** inside"));
  EXPECT_THAT(failed->lines, ::testing::ElementsAre("|not base64 at all!"));
  // The nodes registered their processors' health while running.
  EXPECT_TRUE(run.health->Reporters().contains("b64-base64-decoder"));
  ASSERT_TRUE((*flow)->Stop());
  // Stopping the flow must take the reporter out again, or the health registry would go on listing
  // a processor that no longer runs.
  EXPECT_FALSE(run.health->Reporters().contains("b64-base64-decoder"));
}

}  // namespace
}  // namespace fq::graph::processors
