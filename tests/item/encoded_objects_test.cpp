// The encoded form of the items that carry records: OTLP items (their record as protobuf bytes)
// and Kubernetes event items (the watch event's plain form), round trip and hostile bytes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fq/base/clock.h"
#include "fq/codec/msgpack.h"
#include "fq/item/factory.h"
#include "fq/model/k8s_event.h"
#include "fq/model/k8s_event_object.h"
#include "fq/model/otlp/record.h"

namespace fq::item {
namespace {

using ::testing::HasSubstr;

class EncodedObjects : public ::testing::Test {
 protected:
  EncodedObjects() : factory_("fq") { WithClock(clock_)(factory_); }

  // Encodes `item`, decodes it into a fresh item of the same type and returns that.
  std::unique_ptr<BaseItem> RoundTrip(BaseItem& item) {
    auto bytes = item.GobEncode();
    EXPECT_TRUE(bytes) << bytes.error().message();
    if (!bytes) return nullptr;
    encoded_ = *bytes;
    auto back = std::make_unique<BaseItem>(Schema::kFQ, item::DataType{}, ValueMap{});
    auto decoded = back->GobDecode(*bytes);
    EXPECT_TRUE(decoded) << decoded.error().message();
    return back;
  }

  FakeClock clock_{Time(std::chrono::milliseconds(1'700'000'000'123))};
  Factory factory_;
  std::string encoded_;
};

opentelemetry::proto::logs::v1::ResourceLogs SampleLogs() {
  opentelemetry::proto::logs::v1::ResourceLogs rl;
  auto* r = rl.add_scope_logs()->add_log_records();
  r->set_severity_text("WARN");
  r->mutable_body()->set_string_value("hello world");
  r->set_trace_id(std::string(16, 't'));
  r->set_span_id(std::string(8, 's'));
  return rl;
}

TEST_F(EncodedObjects, OTLPItemsKeepTheirRecordAndSizes) {
  auto logs = factory_.CreateOTLPLogItem(
      Value(), Value::MakeObject<model::otlp::LogsRecord>(SampleLogs()), {});
  opentelemetry::proto::trace::v1::ResourceSpans rs;
  rs.add_scope_spans()->add_spans()->set_name("op");
  auto spans =
      factory_.CreateOTLPTraceItem(Value(), Value::MakeObject<model::otlp::TracesRecord>(rs), {});
  opentelemetry::proto::metrics::v1::ResourceMetrics rm;
  rm.add_scope_metrics()->add_metrics()->set_name("cpu");
  auto points =
      factory_.CreateOTLPMetricItem(Value(), Value::MakeObject<model::otlp::MetricsRecord>(rm), {});

  struct Case {
    const char* name;
    OTLPItem* item;
    int64_t raw;
  };
  const Case cases[] = {
      {"logs", logs.get(), 63}, {"spans", spans.get(), 34}, {"metrics", points.get(), 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.item->Size().Raw().Bytes(), c.raw);
    auto back = RoundTrip(*c.item);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->DataType().Name, c.item->DataType().Name);
    EXPECT_EQ(*back->GetData(), *c.item->GetData());  // the records compare by their bytes
    EXPECT_EQ(back->Size().Raw().Bytes(), c.raw);
    EXPECT_EQ(back->Size().Full().Bytes(), c.item->Size().Full().Bytes());
    auto view = factory_.NewOTLPItem(c.item->Kind(), *back);
    ASSERT_TRUE(view) << view.error().message();
    ASSERT_NE((*view)->GetRecord(), nullptr);
    EXPECT_EQ((*view)->GetRecord()->EstimatedSize(), c.raw);
  }

  // Every cut of the encoded logs item is refused, and so is a record whose bytes were damaged.
  auto bytes = *logs->GobEncode();
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    SCOPED_TRACE(cut);
    BaseItem back(Schema::kFQ, item::DataType{}, ValueMap{});
    EXPECT_FALSE(back.GobDecode(std::string_view(bytes).substr(0, cut)));
  }
  const std::string record_bytes = SampleLogs().SerializeAsString();
  const auto at = bytes.find(record_bytes);
  ASSERT_NE(at, std::string::npos);
  std::string damaged = bytes;
  damaged[at] = '\xff';  // a field key that does not parse
  BaseItem back(Schema::kFQ, item::DataType{}, ValueMap{});
  auto decoded = back.GobDecode(damaged);
  ASSERT_FALSE(decoded);
  EXPECT_THAT(decoded.error().message(), HasSubstr("*v1.ResourceLogs"));
}

TEST_F(EncodedObjects, K8sEventItemsKeepTheirWatchEvent) {
  model::WatchedEvent ev;
  ev.Type = "ADDED";
  ev.Object.Reason = "Pulled";
  ev.Object.Message = "image pulled";
  ev.Object.Metadata.UID = "pod-1.17";
  ev.Object.InvolvedObject.Kind = "Pod";
  ev.Object.Count = 3;
  ev.Object.LastTimestamp = "2024-01-02T03:04:05Z";
  using Held = model::WatchedEventObject<model::WatchedEvent>;
  auto item = factory_.CreateK8sEventItem(Value(), Value::MakeObject<Held>(ev), {});
  auto back = RoundTrip(*item);
  ASSERT_NE(back, nullptr);
  auto view = factory_.NewK8sEventItem(*back);
  ASSERT_TRUE(view) << view.error().message();
  const auto* got = (*view)->GetWatchedEvent<model::WatchedEvent>();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Type, "ADDED");
  EXPECT_EQ(got->Object.Reason, "Pulled");
  EXPECT_EQ(got->Object.Message, "image pulled");
  EXPECT_EQ(got->Object.Metadata.UID, "pod-1.17");
  EXPECT_EQ(got->Object.InvolvedObject.Kind, "Pod");
  EXPECT_EQ(got->Object.Count, 3);
  EXPECT_EQ(got->Object.LastTimestamp, "2024-01-02T03:04:05Z");
  EXPECT_EQ(back->Size().Raw().Bytes(), item->Size().Raw().Bytes());

  // A watch event whose plain form is not a map is refused by name.
  auto refused = model::WatchedEventFromPlain(Value("text"));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("watch event is"));
}

}  // namespace
}  // namespace fq::item
