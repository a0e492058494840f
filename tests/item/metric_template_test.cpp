// A series' metric template makes the items the factory makes for the same arguments.
#include "fq/item/metric_template.h"

#include <gtest/gtest.h>

#include "fq/codec/json.h"

namespace fq::item {
namespace {

std::string Json(Item& it) {
  auto j = codec::ToJson(Value(*it.GetData()));
  return j ? *j : j.error().message();
}

TEST(MetricTemplate, MakesWhatTheFactoryMakes) {
  Factory factory("fq");
  const Value source(ValueMap{{"_source", Value("s")}, {"host", Value("h")}});
  struct Case {
    const char* name;
    TextMap attributes;
  };
  const Case cases[] = {
      {"no attributes", {}},
      {"some", {{"__metric_category", "K8s/cadvisor"}, {"cpu", "total"}}},
      // An attribute of a typed key's name replaces it in every item.
      {"replaces the value", {{"_value", "x"}}},
      {"replaces the time", {{"_timestamp", "t"}, {"zz", "last"}}},
      {"replaces the name", {{"_name", "other"}, {"_stat_type", "histogram"}}},
  };
  const Time times[] = {Time(std::chrono::milliseconds(1'700'000'000'123)), Time(),
                        Time(std::chrono::milliseconds(-5))};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MetricTemplate series(factory, source, "fq_k8s_metric_x.value", "value", c.attributes);
    // The name as a text value that other templates share makes the same items.
    const Value name(std::string_view("fq_k8s_metric_x.value"));
    const auto shared =
        MetricTemplate::WithSharedName(factory, source, name, "value", c.attributes);
    for (double value : {0.0, 12.5, -3.0}) {
      for (Time t : times) {
        auto want = factory.CreateMetricItemWithTime(source, "fq_k8s_metric_x.value", "value",
                                                     c.attributes, value, t);
        for (const MetricTemplate* made :
             std::initializer_list<const MetricTemplate*>{&series, &shared}) {
          auto got = made->Make(value, t);
          ASSERT_NE(got, nullptr);
          EXPECT_EQ(got->DataType().Name, want->DataType().Name);
          EXPECT_EQ(Json(*got), Json(*want));
          EXPECT_EQ(got->Size().String(), want->Size().String());
        }
      }
    }
  }
}

}  // namespace
}  // namespace fq::item
