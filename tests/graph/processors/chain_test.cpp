// The streaming processors inside graph nodes, wired with real links: a route node sends each
// line along its matching paths or "unmatched", and a split node's pieces travel on as items of
// their own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fq/graph/link/link.h"
#include "fq/graph/node/node.h"
#include "fq/graph/processors/router/router.h"
#include "fq/graph/processors/split/delimiter.h"
#include "graph/fakes.h"
#include "graph/processors/fixture.h"

namespace fq::graph::processors {
namespace {

using graph::testing::MakeSpec;
using ::testing::ElementsAre;

// An output that keeps the raw bytes of what it receives (the items themselves are gone once
// the sending node returns).
class RawSink final : public Node {
 public:
  RawSink(std::string name, std::shared_ptr<item::Factory> factory)
      : name_(std::move(name)), factory_(std::move(factory)) {}
  fq::Health Health() override { return {}; }
  std::string Name() const override { return name_; }
  void Process(const Context&, item::Item& item) override {
    auto log = factory_->NewLogItem(item);
    auto raw = log ? (*log)->GetRaw() : std::nullopt;
    raws.emplace_back(raw ? std::string(*raw) : "<none>");
  }
  void SetOutgoingDataHandler(std::shared_ptr<OutgoingDataHandler>) override {}
  nodespec::NodeSpec Spec() const override {
    return MakeSpec("output", "http_output", true, false);
  }
  Result<void> Start(const Context&) override { return {}; }
  Result<void> Stop(const Context&) override { return {}; }
  std::vector<std::string> raws;

 private:
  std::string name_;
  std::shared_ptr<item::Factory> factory_;
};

struct Chain {
  testing::ProcessorRun run;
  node::Runtime NodeRuntime() {
    return node::Runtime{nullptr, "tag", run.factory, run.log.logger, &run.clock};
  }
  std::shared_ptr<RawSink> Sink(std::string name) {
    return std::make_shared<RawSink>(std::move(name), run.factory);
  }
  void Wire(Node& from, std::vector<std::pair<std::string, Node*>> to) {
    std::vector<std::shared_ptr<Link>> links;
    for (auto& [path, n] : to) {
      auto l = link::NewLink(&from, n, false, false, run.log.logger, {link::WithFromPath(path)});
      ASSERT_TRUE(l);
      links.push_back(*l);
    }
    auto handler = link::NewOutgoingDataHandler(&from, run.log.logger, {link::WithLinks(links)});
    ASSERT_TRUE(handler);
    from.SetOutgoingDataHandler(*handler);
  }
};

TEST(StreamingChain, RouteThenSplitDeliversPiecesOnTheMatchingPath) {
  Chain c;
  auto router =
      NewRouter(c.run.View(), "r", kRouterElsePath,
                {{"csv", "string(item._raw).contains(',')", true}, {"all", "true", false}});
  ASSERT_TRUE(router) << router.error().message();
  auto split = NewDelimiterProcessor(c.run.View(), "s", ",");
  ASSERT_TRUE(split);
  auto route_node = node::NewNode(c.NodeRuntime(), "r", *router, nullptr,
                                  MakeSpec("processor", "route", true, true));
  auto split_node = node::NewNode(c.NodeRuntime(), "s", *split, nullptr,
                                  MakeSpec("processor", "split_with_delimiter", true, true));
  auto pieces = c.Sink("pieces");
  auto all = c.Sink("all");
  auto unmatched = c.Sink("unmatched");
  c.Wire(*route_node,
         {{"csv", split_node.get()}, {"all", all.get()}, {"unmatched", unmatched.get()}});
  c.Wire(*split_node, {{"", pieces.get()}});
  ASSERT_TRUE(route_node->Start(Background()));
  ASSERT_TRUE(split_node->Start(Background()));

  for (std::string_view line : {"a,b", "plain"}) {
    auto item = c.run.Log(line);
    route_node->Process(Background(), *item);
  }
  // "a,b" matched the exiting csv path only; "plain" went on to the catch-all.
  EXPECT_THAT(pieces->raws, ElementsAre("a", "b"));
  EXPECT_THAT(all->raws, ElementsAre("plain"));
  EXPECT_TRUE(unmatched->raws.empty());
  ASSERT_TRUE(route_node->Stop(Background()));
  ASSERT_TRUE(split_node->Stop(Background()));
}

}  // namespace
}  // namespace fq::graph::processors
