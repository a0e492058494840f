/*
 * Checks that registering the rules gives the processor registry a working row for the stat
 * generator constructors. A row is looked up by constructor name, called with a prefix and
 * arguments, and judged by the name of the processor it returns. Each generator row is also called
 * with a definition of the wrong kind, which has to come back as an error and not as a processor.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fq/workflow/rules/register.h"
#include "workflow/rules/fixture.h"

namespace fq::workflow::rules::test {
namespace {

using ::testing::HasSubstr;

// The numeric field path is set for every kind of definition, but shows up only in the name of the
// dimension numeric generator, p-code-latency and so on.
ptypes::StatGeneratorArgs Args(decltype(ptypes::StatGeneratorArgs::Definition) def) {
  ptypes::StatGeneratorArgs a;
  a.Tag = "tag";
  a.LogicalSource = "app";
  a.SourceID = "group";
  a.AggregationKey = "abc123";
  a.Interval = std::chrono::seconds(60);
  a.Retention = std::chrono::hours(1);
  a.Definition = std::move(def);
  a.NumericFieldPath = "latency";
  a.Collector = std::make_shared<metrics::histogram::NoOpStatCollector>();
  return a;
}

TEST(RuleRows, EveryGeneratorConstructorHasARow) {
  Env env;
  auto rt = std::make_shared<RecordingRuntime>(env.Static());
  auto procs = ptypes::NewProcessorRegistry();
  ASSERT_TRUE(Register(*procs, rt));
  model::NumericCaptureDef num;
  num.FieldPath = "latency";
  model::DimensionCaptureDef dim;
  dim.FieldPath = "code";
  struct Case {
    std::string_view ctor;
    decltype(ptypes::StatGeneratorArgs::Definition) def;
    std::string name;
    // Fits as the wrong kind for every row except the two multi-dimension ones, where it would be
    // the right kind; those override it with an OccurrenceDef.
    decltype(ptypes::StatGeneratorArgs::Definition) wrong = model::MultiDimsCaptureDef{};
  };
  model::MultiDimsCaptureDef multi;
  multi.FieldPaths = {"method", "status"};
  auto multi_numeric = multi;
  multi_numeric.NumericDimension = "duration";
  const Case cases[] = {
      {ptypes::ctor::kOccurrenceStatGenerator, ptypes::OccurrenceDef{},
       "p-occurrence-stat-generator"},
      {ptypes::ctor::kNumericCaptureStatGenerator, num, "p-latency-numeric-capture-stat-generator"},
      {ptypes::ctor::kDimensionOccurrenceStatGenerator, dim,
       "p-code-dimension-capture-stat-generator"},
      {ptypes::ctor::kDimensionNumericStatGenerator, dim,
       "p-code-latency-dimension-capture-stat-generator"},
      {ptypes::ctor::kMultiDimsOccurrenceStatGenerator, multi,
       "p-method-status-multi-dims-occurrence-stat-generator", ptypes::OccurrenceDef{}},
      {ptypes::ctor::kMultiDimsNumericStatGenerator, multi_numeric,
       "p-method-status-multi-dims-numeric-stat-generator", ptypes::OccurrenceDef{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ctor);
    auto row = procs->Find(c.ctor);
    ASSERT_TRUE(row) << row.error().message();
    // Find yields a result holding a pointer to the row, so it takes two dereferences to reach the
    // callable.
    auto p = (**row)({std::string(c.ctor), "p", Args(c.def)});
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ((*p)->Name(), c.name);
    // Another kind's definition is the builder's fault.
    auto wrong = (**row)({std::string(c.ctor), "p", Args(c.wrong)});
    ASSERT_FALSE(wrong);
    EXPECT_THAT(wrong.error().message(), HasSubstr("definition of another generator"));
  }
  // Distinct count takes an argument type of its own, and its name is built from the source and
  // field, not from the prefix p.
  ptypes::DistinctCountArgs distinct;
  distinct.SourceID = "group";
  distinct.Field = "user";
  distinct.AgentMode = "standalone";
  distinct.Interval = std::chrono::seconds(60);
  auto dc = (**procs->Find(ptypes::ctor::kDistinctCountStatGenerator))(
      {std::string(ptypes::ctor::kDistinctCountStatGenerator), "p", distinct});
  ASSERT_TRUE(dc) << dc.error().message();
  EXPECT_EQ((*dc)->Name(), "group|user_distinct.count");
  // Here the whole argument type is wrong, not just the definition inside it, and the error says
  // so with a different text.
  auto other = (**procs->Find(ptypes::ctor::kOccurrenceStatGenerator))(
      {std::string(ptypes::ctor::kOccurrenceStatGenerator), "p", ptypes::NameOnlyArgs{}});
  ASSERT_FALSE(other);
  EXPECT_THAT(other.error().message(), HasSubstr("arguments of another constructor"));
}

}  // namespace
}  // namespace fq::workflow::rules::test
