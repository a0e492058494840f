// A series' metric template makes the items the factory makes for the same arguments.
#include "fq/item/metric_template.h"

#include <gtest/gtest.h>

#include <random>
#include <utility>
#include <vector>

#include "fq/base/format.h"
#include "fq/codec/json.h"
#include "fq/item/factory.h"
#include "item/side_by_side.h"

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

// A template's item keeps only its own values over the series' entries until something asks
// for its data map. Driven through the same random calls beside the item made with its map at
// once, it answers every read the same (sizes to the byte, look-ups, typed getters, JSON, the
// encoded form, copies, views and taken contents, before and after writes).
TEST(MetricTemplate, ItsItemAnswersAsAnItemOverItsMapWouldThroughAnySequenceOfCalls) {
  Factory factory("fq");
  const Value source(
      ValueMap{{"_source", Value("s")}, {"host", Value("h <1>")}, {"__src_name", Value("n")}});
  const Value other_source(ValueMap{{"_source", Value("s2")}, {"host", Value("h")}});
  const Value name(std::string_view("fq_k8s_metric_x.value"));
  const TextMap attributes{{"__metric_category", "K8s/cadvisor"}, {"cpu", "total"}};
  // Series of a map of their own, of one shared with another series (their own values in
  // its holes), and of attributes standing in the value's and the time's places.
  auto first = MetricTemplate::WithSharedName(factory, source, name, "value", attributes);
  auto borrower = MetricTemplate::WithSharedName(
      factory, other_source, name, "value", {{"__metric_category", "K8s/kubelet"}, {"cpu", "c1"}});
  ASSERT_TRUE(borrower.ShareWith(first));
  std::vector<std::pair<const char*, MetricTemplate>> series;
  series.emplace_back("own map", first);
  series.emplace_back("shared map", borrower);
  series.emplace_back("attributes in the typed places",
                      MetricTemplate(factory, source, "m", "counter",
                                     {{"_value", "v"}, {"_timestamp", "t"}, {"zz", "z"}}));
  series.emplace_back("no attributes", MetricTemplate(factory, Value(), "m", "value", {}));
  using Items = std::vector<std::unique_ptr<Item>>;
  auto metric = [](Item& it) { return dynamic_cast<MetricItem*>(&it); };
  auto reads = [&](Item& it) {
    MetricItem* m = metric(it);
    if (m == nullptr) return std::string("not a metric item");
    std::string out = Sprintf("size %s %d|type %s|data %v|", it.Size().String(), it.FullBytes(),
                              it.DataType().Name, it.HasData());
    for (std::string_view k : {"_fq", "_name", "_value", "_timestamp", "_type", "_stat_type",
                               "__metric_category", "cpu", "zz", "level", "_valu", "_valuf", ""}) {
      const Value* v = m->Find(k);
      out += Sprintf("%s=%v|", k, v == nullptr ? Value("<absent>") : *v);
    }
    out += Sprintf("%v %v %v %v|", m->GetName().value_or("-"), Value(m->GetValue().value_or(-1)),
                   m->GetStatType().value_or("-"), m->GetMetricCategory().value_or("-"));
    out += Sprintf("ts %d|host %s|src %s|", m->GetTimestamp(), m->GetHost(), m->GetSourceName());
    out += Sprintf("fq %v|", m->GetFqMap() != nullptr ? Value(*m->GetFqMap()) : Value());
    auto json = m->MarshalJSON();
    out += json ? *json : "json failed: " + json.error().message();
    std::string written;
    codec::JsonWriter w(written);
    WriteItemJsonOf(w, it);
    w.Finish();
    return out + "|" + written;
  };
  SideBySide drive;
  drive.reads = reads;
  drive.view = [&](Item& it) { return factory.NewMetricItem(it); };
  drive.type = DataType{"metric"};
  drive.own_calls = 11;
  drive.own = [&](int op, Item& it, std::string& a, SideBySide::Items&) {
    MetricItem* m = metric(it);
    if (m == nullptr) return;
    switch (op) {
      case 0:
        m->Set("level", Value("info"));
        break;
      case 1:
        m->SetFqMapField("host", Value("h2"));
        break;
      case 2:
        m->SetValue(7.5);
        break;
      case 3:
        m->SetTimestamp(5);
        break;
      case 4: {
        auto gob = m->GobEncode();
        a = gob ? *gob : gob.error().message();
        break;
      }
      case 5:
        a = Sprintf("%v %v %v", Value(m->GetUserAttributes()), Value(m->GetOtherInternalValues()),
                    Value(m->GetSourceAttributes()));
        break;
      case 6:
        m->SetMetricCategory("K8s/other");
        break;
      case 7:
        m->Remove(key::kValue);
        break;
      case 8:
        m->SetStatType("counter");
        break;
      case 9:
        m->RemoveFqMapField("host");
        break;
      default:
        it.Size().AddFull(fq::Size(2));
        break;
    }
  };
  std::mt19937_64 rng(57);
  for (int round = 0; round < 400; ++round) {
    const auto& [what, made] = series[static_cast<size_t>(round) % series.size()];
    const double value = round % 3 == 0 ? -0.0 : 0.25 * round;
    const Time t(std::chrono::milliseconds(1'700'000'000'000 + round));
    Items lazy, eager;
    lazy.push_back(made.Make(value, t));
    eager.push_back(made.MakeWithMap(value, t));
    drive.Run(lazy, eager, rng, Sprintf("round %d, %s", round, what));
    if (::testing::Test::HasFatalFailure()) return;
  }
  // Reads, copies and taken contents leave the map unmade: two items of a series then read
  // their shared entries in the one place the series holds them.
  auto a = first.Make(1.0, Time());
  auto b = first.Make(2.0, Time());
  a->Size();
  (void)a->MarshalJSON();
  auto copy = a->DeepCopy();
  a->GiveUp();
  auto taken = a->Keep();
  const Value* shared = b->Find(key::kFq);
  EXPECT_EQ(static_cast<BaseItem&>(*copy).Find(key::kFq), shared);
  EXPECT_EQ(static_cast<BaseItem&>(*taken).Find(key::kFq), shared);
  EXPECT_EQ(static_cast<BaseItem&>(*taken).Find(key::kValue)->AsFloat64(), 1.0);
  (void)taken->GetData();  // made now: its entries are its own
  EXPECT_NE(static_cast<BaseItem&>(*taken).Find(key::kFq), shared);
  EXPECT_EQ(static_cast<BaseItem&>(*taken).Find(key::kValue)->AsFloat64(), 1.0);
  EXPECT_EQ(static_cast<BaseItem&>(*copy).Find(key::kFq), shared);
}

}  // namespace
}  // namespace fq::item
