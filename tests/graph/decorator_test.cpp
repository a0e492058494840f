#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fq/base/format.h"
#include "fq/codec/json.h"
#include "fq/graph/decorators/input_node.h"
#include "fq/graph/node/node.h"
#include "fq/item/default_item.h"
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
  auto d = NewInputNodeIngester({pusher, factory, log.logger}, graph_node, source);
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

// A batch handed over to be taken makes the items a batch handed over to be read makes: a
// plain line moves into its item (the message's line is left empty), every other message is
// read as it is.
TEST(InputNodeDecorator, TakenLinesMakeTheItemsSharedLinesMake) {
  item::Factory factory{std::string(item::kSchemaFQ)};
  const Value source_map = Value::Map(ValueMap{{"tag", Value("t")}});
  const item::Time now = item::Time(std::chrono::milliseconds(1'700'000'000'123));
  const std::string long_line(100, 'x');
  const Value block = Value::Bytes("head " + long_line + " tail");
  auto messages = [&] {
    std::vector<model::Message> out(5);
    out[0].Line = Value::BytesIn(block, std::string_view(*block.AsBytesView()).substr(5, 100));
    out[1].Line = Value::Bytes("short");
    out[1].Timestamp = 1'600'000'000'000'000'000;
    const std::string data = "copied into Data";
    out[2].Data.assign(data.begin(), data.end());
    out[3].Line = Value::Bytes("with fields");
    out[3].Fields = {{"k", "v"}};
    out[4].Line = Value::Bytes("an object");
    out[4].ObjectType = "unknown";
    return out;
  };
  auto json = [](const item::Item* it) {
    if (it == nullptr) return std::string("<none>");
    std::string out;
    codec::JsonWriter w(out);
    item::WriteItemJsonOf(w, *it);
    w.Finish();
    return out;
  };
  const std::vector<model::Message> read = messages();
  std::vector<model::Message> taken = messages();
  for (size_t i = 0; i < read.size(); ++i) {
    SCOPED_TRACE(i);
    auto shared = factory.NewMessageItem(read[i], source_map, now);
    auto moved = factory.NewMessageItemTaking(taken[i], source_map, now);
    EXPECT_EQ(json(moved.get()), json(shared.get()));
    const bool plain = i < 2;
    EXPECT_EQ(taken[i].Line.IsNull(), plain || read[i].Line.IsNull())
        << "only a plain line is taken";
  }
  EXPECT_EQ(taken[2].Data, read[2].Data);
  EXPECT_EQ(*taken[3].Line.AsBytesView(), "with fields");
}

}  // namespace
}  // namespace fq::graph::decorators
