/*
 * Pins the size estimates for OTLP logs, traces and metrics, and the encoded form in which a
 * record is stored. The size tests build small protobuf messages whose cost can be added up by
 * hand, then compare the totals. The record test wraps a message in a value object, encodes it to
 * bytes and decodes it by type name, then feeds the decoder input that it must refuse with a
 * particular error.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fq/model/otlp/record.h"
#include "fq/model/otlp/size.h"
#include "support/otlp_samples.h"

namespace fq::model::otlp {
namespace {

namespace common = opentelemetry::proto::common::v1;
namespace logs = opentelemetry::proto::logs::v1;
namespace metrics = opentelemetry::proto::metrics::v1;
namespace trace = opentelemetry::proto::trace::v1;
using ::testing::HasSubstr;

using ::fq::test::ResourceWith;
using ::fq::test::SampleLogRecord;

TEST(OTLPSize, EstimatesEachElementAsCounted) {
  // The log record alone: 4 + 11 + 16 + 8 + 24.
  auto rl = ResourceWith(SampleLogRecord());
  EXPECT_EQ(LogsSize(&rl), 63);
  auto* attr = rl.mutable_resource()->add_attributes();
  attr->set_key("pid");
  attr->mutable_value()->set_int_value(42);
  EXPECT_EQ(LogsSize(&rl), 78);  // + key 3 + integer 8 + 4 for the resource
  // Three bytes for lib and three for 1.0 take the total from 78 to 84.
  rl.mutable_scope_logs(0)->mutable_scope()->set_name("lib");
  rl.mutable_scope_logs(0)->mutable_scope()->set_version("1.0");
  rl.set_schema_url("https://schemas.example/1");
  EXPECT_EQ(LogsSize(&rl), 84);  // scope name and version count, the schema URL does not

  struct Case {
    const char* name;
    std::function<void(common::AnyValue&)> set;
    int64_t size;
  };
  // Sizes of the value alone. The array is 2 for its string plus 8 for its integer, and the
  // key-value list is 1 for the key plus 2 for the value; the containers themselves add nothing.
  const Case values[] = {
      {"bool", [](common::AnyValue& v) { v.set_bool_value(true); }, 1},
      {"double", [](common::AnyValue& v) { v.set_double_value(1.5); }, 8},
      {"bytes", [](common::AnyValue& v) { v.set_bytes_value("abc"); }, 3},
      {"array",
       [](common::AnyValue& v) {
         v.mutable_array_value()->add_values()->set_string_value("ab");
         v.mutable_array_value()->add_values()->set_int_value(1);
       },
       10},
      {"kvlist",
       [](common::AnyValue& v) {
         auto* kv = v.mutable_kvlist_value()->add_values();
         kv->set_key("k");
         kv->mutable_value()->set_string_value("vv");
       },
       3},
      {"unset", [](common::AnyValue&) {}, 0},
  };
  for (const auto& c : values) {
    SCOPED_TRACE(c.name);
    logs::LogRecord r;
    c.set(*r.mutable_body());
    auto only = ResourceWith(r);
    // An otherwise empty log record costs a fixed 24, the same 24 that ends the sum for the sample
    // record.
    EXPECT_EQ(LogsSize(&only), c.size + 24);
  }
  EXPECT_EQ(LogsSize(nullptr), 0);
}

TEST(OTLPSize, SpansAndMetrics) {
  trace::ResourceSpans rs;
  auto* span = rs.add_scope_spans()->add_spans();
  // A bare span is 32. One empty event and one empty link together add 16, and the name adds its 2
  // characters; the status message leaves the total as it was.
  EXPECT_EQ(TracesSize(&rs), 32);
  span->add_events();
  span->add_links();
  EXPECT_EQ(TracesSize(&rs), 48);
  span->set_name("op");
  span->mutable_status()->set_message("not counted");
  EXPECT_EQ(TracesSize(&rs), 50);
  EXPECT_EQ(TracesSize(nullptr), 0);

  struct Case {
    const char* name;
    std::function<void(metrics::Metric&)> set;
    int64_t size;
  };
  // Expected sizes left as sums show their parts. In the histogram, 2 buckets at 8 give 16 and 1
  // bound gives 8, for 64 in total. In the exponential one, the single positive bucket gives 8 and
  // the two negative ones 16, for 84.
  const Case cases[] = {
      {"summary of 3 quantiles",
       [](metrics::Metric& m) {
         auto* p = m.mutable_summary()->add_data_points();
         for (int i = 0; i < 3; ++i) p->add_quantile_values();
       },
       84},
      {"gauge point with a value",
       [](metrics::Metric& m) { m.mutable_gauge()->add_data_points()->set_as_int(3); }, 28},
      {"sum point without a value", [](metrics::Metric& m) { m.mutable_sum()->add_data_points(); },
       25},
      {"histogram with a sum, 2 buckets, 1 bound",
       [](metrics::Metric& m) {
         auto* p = m.mutable_histogram()->add_data_points();
         p->set_sum(1);
         p->add_bucket_counts(1);
         p->add_bucket_counts(2);
         p->add_explicit_bounds(5);
       },
       32 + 16 + 8 + 4 + 4},
      {"exponential with positive and negative buckets",
       [](metrics::Metric& m) {
         auto* p = m.mutable_exponential_histogram()->add_data_points();
         p->mutable_positive()->add_bucket_counts(1);
         p->mutable_negative()->add_bucket_counts(1);
         p->mutable_negative()->add_bucket_counts(1);
       },
       48 + 8 + 16 + 4 + 4 + 4},
      {"exponential without buckets",
       [](metrics::Metric& m) { m.mutable_exponential_histogram()->add_data_points(); },
       44 + 4 + 4},
      {"gauge point with an exemplar",
       [](metrics::Metric& m) {
         // The data point has no value of its own, so its share is 20, against 28 for the gauge
         // point with a value. The rest is the exemplar, including 16 bytes of trace id and 8 of
         // span id.
         auto* e = m.mutable_gauge()->add_data_points()->add_exemplars();
         e->set_as_double(1);
         e->set_trace_id("0123456789abcdef");
         e->set_span_id("01234567");
       },
       20 + 8 + 8 + 16 + 8},
      {"named metric without data",
       [](metrics::Metric& m) {
         // Just the text lengths: 3 + 1 + 1. A metric without data has no fixed cost.
         m.set_name("cpu");
         m.set_description("d");
         m.set_unit("s");
       },
       5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    metrics::ResourceMetrics rm;
    // One metric in one scope, with no resource attributes, so the total is the cost of that
    // metric alone.
    c.set(*rm.add_scope_metrics()->add_metrics());
    EXPECT_EQ(MetricsSize(&rm), c.size);
  }
  EXPECT_EQ(MetricsSize(nullptr), 0);
}

TEST(OTLPRecord, EncodedFormRoundTripsAndRefusesBadBytes) {
  auto rl = ResourceWith(SampleLogRecord());
  // The round trip starts from a value object, whose plain form must be bytes. The type name is
  // not taken from those bytes but passed to the decoder separately.
  Value held = Value::MakeObject<LogsRecord>(rl);
  auto plain = held.AsObject()->ToValue();
  ASSERT_TRUE(plain && plain->AsBytesView());
  auto back = DecodeRecord(LogsRecord::kTypeName, *plain);
  ASSERT_TRUE(back) << back.error().message();
  const auto* record = back->AsObjectOf<LogsRecord>();
  ASSERT_NE(record, nullptr);
  // Equality is checked apart from the size, since two different records can have the same
  // estimate.
  EXPECT_TRUE(record->Equals(*held.AsObject()));
  EXPECT_EQ(record->EstimatedSize(), 63);
  EXPECT_EQ(record->Kind(), model::OTLPKind::kLogs);

  std::string bytes(*plain->AsBytesView());
  struct Case {
    const char* name;
    std::string_view type;
    Value plain;
    int64_t cap;
    const char* error;
  };
  // Each case spoils one thing. Cutting 3 bytes off leaves a field shorter than its declared
  // length, the cap of 10 is below the encoded size, and the unknown type gets bytes that are
  // valid for logs, so only its name can be the cause.
  const Case cases[] = {
      {"truncated", LogsRecord::kTypeName, Value::Bytes(bytes.substr(0, bytes.size() - 3)),
       kMaxEncodedRecordBytes, "does not parse"},
      {"over the cap", LogsRecord::kTypeName, Value::Bytes(bytes), 10, "larger than the limit"},
      {"not bytes", TracesRecord::kTypeName, Value("text"), kMaxEncodedRecordBytes,
       "expected bytes"},
      {"unknown type", "*v1.ResourceProfiles", Value::Bytes(bytes), kMaxEncodedRecordBytes,
       "unknown OTLP record type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeRecord(c.type, c.plain, c.cap);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), HasSubstr(c.error));
  }
}

}  // namespace
}  // namespace fq::model::otlp
