#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fq/base/format.h"
#include "fq/graph/decorators/input_node.h"
#include "fq/graph/node/node.h"
#include "graph/fakes.h"
#include "support/capture_logger.h"
#include "support/recording_pusher.h"

namespace fq::graph::decorators {
namespace {

TEST(InputNodeDecorator, NamesFeedsAndReportsMetrics) {
  fq::test::CaptureLogger log;
  auto factory = std::make_shared<item::Factory>(std::string(item::kSchemaFQ));
  auto pusher = std::make_shared<test::RecordingPusher>("", "backend");
  FakeClock clock;
  node::NodeView rt{nullptr, "tag", factory, log.logger, &clock};
  auto graph_node =
      node::NewInputNode(rt, "files-a", nullptr, nullptr, graph::testing::InputSpec(), {});
  model::SourceDef source;
  source.Type = "File";
  source.Tag = "t";
  source.Host = "h";
  auto d = NewInputNode({pusher, factory, log.logger}, graph_node, source);
  EXPECT_EQ(d->Name(), Sprintf("files-a-%s-InputNode", source.GroupName()));
  ASSERT_TRUE(d->SetSource(source, "10.0.0.1", "cfg", nullptr));

  ASSERT_TRUE(d->Stop(Background()));
  EXPECT_FALSE(log.Has("InputNode stopped"));
  ASSERT_TRUE(d->Start(Background()));
  ASSERT_TRUE(d->Start(Background()));
  EXPECT_EQ(log.Count("InputNode started"), 1u);

  model::Message message;
  const std::string line = "a line";
  message.Data.assign(line.begin(), line.end());
  d->Ingest(message);
  EXPECT_EQ(*graph_node->Health().Metrics.Find("files-a.in_items.count.one_minute"), Value(1.0));

  ASSERT_TRUE(d->SendMetric("incoming_bytes_lag", "count", clock.Now(), 12.5));
  const auto pushed = pusher->Data();
  ASSERT_EQ(pushed.size(), 1u);
  const ValueMap* m = pushed[0].AsMap();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(*m->Find(item::key::kName), Value("incoming_bytes_lag.count"));
  ASSERT_NE(m->Find(item::key::kValue), nullptr);
  EXPECT_EQ(m->Find(item::key::kValue)->AsFloat64(), 12.5);
}

}  // namespace
}  // namespace fq::graph::decorators
