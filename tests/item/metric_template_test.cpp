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

// A template that shares another's map makes its own items, and the other's stay as they were.
TEST(MetricTemplate, SharingAMapKeepsEachSeriesOwnItems) {
  Factory factory("fq");
  const Value first_source(
      ValueMap{{"_source", Value("s")}, {"host", Value("h")}, {"x", Value(0.0)}});
  const Value other_source(ValueMap{{"_source", Value("s2")}, {"host", Value("h")}});
  // Equal to the first by ==, printed apart.
  const Value negative_zero(
      ValueMap{{"_source", Value("s")}, {"host", Value("h")}, {"x", Value(-0.0)}});
  const TextMap first_attributes{{"__metric_category", "K8s/cadvisor"}, {"cpu", "total"}};
  struct Case {
    const char* name;
    Value source;
    TextMap attributes;
    bool shares;
  };
  const Case cases[] = {
      {"the same arguments", first_source, first_attributes, true},
      {"another source map", other_source, first_attributes, true},
      {"a source map equal but for a zero's sign", negative_zero, first_attributes, true},
      {"another attribute value", first_source,
       {{"__metric_category", "K8s/cadvisor"}, {"cpu", "cpu01"}}, true},
      {"both", other_source, {{"__metric_category", "K8s/kubelet"}, {"cpu", "cpu01"}}, true},
      {"more values apart than a template keeps", other_source,
       {{"__metric_category", "K8s/kubelet"}, {"cpu", "cpu01"}, {"zz", "b"}}, false},
      {"other keys", first_source, {{"__metric_category", "K8s/cadvisor"}, {"device", "sda"}},
       false},
      {"an attribute in the value's place", first_source,
       {{"__metric_category", "K8s/cadvisor"}, {"_value", "x"}}, false},
  };
  const Time t(std::chrono::milliseconds(1'700'000'000'123));
  const Value name(std::string_view("fq_k8s_metric_x.value"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first template with a third attribute, so that "zz" names the same keys.
    TextMap first_keys = first_attributes;
    if (c.attributes.Contains("zz")) first_keys.Set("zz", "a");
    auto first = MetricTemplate::WithSharedName(factory, first_source, name, "value", first_keys);
    auto series = MetricTemplate::WithSharedName(factory, c.source, name, "value", c.attributes);
    EXPECT_EQ(series.ShareWith(first), c.shares);
    auto later = MetricTemplate::WithSharedName(factory, c.source, name, "value", c.attributes);
    EXPECT_TRUE(later.ShareWith(series));  // the same arguments, whatever `series` shares
    // A second series of the same differing places borrows the map lent to the first.
    auto again = MetricTemplate::WithSharedName(factory, c.source, name, "value", c.attributes);
    EXPECT_EQ(again.ShareWith(first), c.shares);
    for (double value : {0.0, -3.5}) {
      auto want = factory.CreateMetricItemWithTime(c.source, "fq_k8s_metric_x.value", "value",
                                                   c.attributes, value, t);
      auto first_want = factory.CreateMetricItemWithTime(
          first_source, "fq_k8s_metric_x.value", "value", first_keys, value, t);
      EXPECT_EQ(Json(*series.Make(value, t)), Json(*want));
      EXPECT_EQ(Json(*later.Make(value, t)), Json(*want));
      EXPECT_EQ(Json(*again.Make(value, t)), Json(*want));
      EXPECT_EQ(series.Make(value, t)->Size().String(), want->Size().String());
      EXPECT_EQ(Json(*first.Make(value, t)), Json(*first_want));
    }
  }
}

}  // namespace
}  // namespace fq::item
