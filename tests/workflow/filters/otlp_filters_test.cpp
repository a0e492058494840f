// The OTLP log transformer: one line per non-blank record body, arrays flattened.
#include <gtest/gtest.h>

#include "fq/workflow/filters/otlp_object.h"
#include "workflow/filters/fixture.h"

namespace fq::workflow::filters::test {
namespace {

namespace otlp = opentelemetry::proto;

otlp::common::v1::AnyValue Text(std::string s) {
  otlp::common::v1::AnyValue v;
  v.set_string_value(std::move(s));
  return v;
}

TEST(WorkflowOTLPLogTransformer, EachBodyBecomesALine) {
  otlp::logs::v1::ResourceLogs rl;
  auto* scope = rl.add_scope_logs();
  *scope->add_log_records()->mutable_body() = Text("first line");
  *scope->add_log_records()->mutable_body() = Text("   ");  // blank: nothing
  scope->add_log_records();                                 // no body
  auto* array = scope->add_log_records()->mutable_body()->mutable_array_value();
  *array->add_values() = Text("a");
  *array->add_values()->mutable_array_value()->add_values() = Text(" nested ");
  array->add_values()->set_int_value(7);  // not text: nothing
  rl.add_scope_logs()->add_log_records()->mutable_body()->set_bytes_value("raw bytes");

  Env env;
  auto t = NewOTLPLogTransformer(env.Rt(), "p");
  ASSERT_TRUE(t);
  EXPECT_EQ((*t)->Name(), "p-otlp-log-transformer");
  model::Log log = Line("");
  log.SourceID = "src";
  log.Timestamp = 5;
  log.ObjectType = "otlp_log";
  log.Object = Value::MakeObject<OtlpLogs>(rl);
  log.Fields = model::StringMap{{"k", "v"}};
  auto r = (*t)->Process(log);
  EXPECT_TRUE(r.StopProcessing);
  std::vector<std::string> got;
  for (const auto& child : r.MultiLog) {
    got.push_back(Raw(child));
    EXPECT_EQ(child.SourceID, "src");
    EXPECT_EQ(child.Timestamp, 5);
    EXPECT_EQ(child.ObjectType, "otlp_log");
    EXPECT_EQ(child.Fields->at("k"), "v");
  }
  EXPECT_EQ(got, (std::vector<std::string>{"first line", "a", " nested ", "raw bytes"}));

  // Other kinds and objects stop here as misses.
  auto plain = Line("text");
  EXPECT_TRUE((*t)->Process(plain).StopProcessing);
  auto spans = Line("");
  spans.ObjectType = "otlp_log";
  spans.Object = Value::MakeObject<OtlpSpans>(otlp::trace::v1::ResourceSpans());
  auto rs = (*t)->Process(spans);
  EXPECT_TRUE(rs.StopProcessing);
  EXPECT_TRUE(rs.MultiLog.empty());
  auto h = (*t)->Health();
  EXPECT_EQ(Num(h, "num_logs_processed_count"), 3);
  EXPECT_EQ(Num(h, "hit_ratio_last_one_hour"), 1.0 / 3);
}

}  // namespace
}  // namespace fq::workflow::filters::test
