// A metric item made in one block (a series' template's) reads, writes, copies and frees as
// the item the factory makes on the heap for the same arguments.
#include "fq/item/metric_block.h"

#include <gtest/gtest.h>

#include "fq/base/format.h"
#include "fq/codec/json.h"
#include "fq/item/metric_template.h"
#include "fq/model/source_def.h"

namespace fq::item {
namespace {

std::string JsonOf(const Value& v) {
  auto j = codec::ToJson(v);
  return j ? *j : j.error().message();
}
template <class M>
std::string JsonOf(const M* m) {
  return m == nullptr ? "null" : JsonOf(Value(*m));
}
template <class T>
std::string Opt(const std::optional<T>& v) {
  return v ? Sprintf("%v", *v) : std::string("none");
}

// Everything an item's readers see, in one text.
std::string Describe(MetricItem& it) {
  std::string out;
  auto add = [&out](std::string_view name, std::string_view value) {
    AppendF(out, "%s=%s\n", name, value);
  };
  add("type", it.DataType().Name);
  add("data", JsonOf(it.GetData()));
  add("keys", [&] {
    std::string keys;
    for (const auto& [k, _] : *it.GetData()) AppendF(keys, "%s,", k);
    return keys;
  }());
  add("name", Opt(it.GetName()));
  add("value", Opt(it.GetValue()));
  add("stat type", Opt(it.GetStatType()));
  add("category", Opt(it.GetMetricCategory()));
  add("timestamp", Sprintf("%d", it.GetTimestamp()));
  add("fq map", JsonOf(it.GetFqMap()));
  add("all but known", JsonOf(Value(it.GetAllButKnownSourceTags())));
  add("config", it.GetConfigID());
  add("group", it.GetGroupName());
  add("host", it.GetHost());
  add("ip", it.GetIP());
  add("logical", it.GetLogicalSource());
  add("org", it.GetOrgID());
  add("other internal", JsonOf(Value(it.GetOtherInternalValues())));
  add("parent", JsonOf(it.GetParentSourceInformation()));
  add("short", it.GetShortSourceName());
  add("source attributes", JsonOf(Value(it.GetSourceAttributes())));
  add("source", it.GetSourceName());
  add("source type", it.GetSourceType());
  add("tag", it.GetTag());
  add("user", JsonOf(Value(it.GetUserAttributes())));
  const CustomSourceTags custom = it.GetCustomSourceAttributes();
  add("custom", Sprintf("%s|%s|%s", custom.K8sNamespace, custom.K8sPodName,
                        custom.K8sContainerName));
  add("json", [&] {
    auto j = it.MarshalJSON();
    return j ? *j : j.error().message();
  }());
  add("size", it.Size().String());
  add("full bytes", Sprintf("%d", it.FullBytes()));
  add("flag", it.GetStringFlagVal("f"));
  return out;
}

MetricItem& AsMetric(Item& it) {
  auto* m = dynamic_cast<MetricItem*>(&it);
  EXPECT_NE(m, nullptr);
  return *m;
}

// The writes a processor may make, each on a pair of items.
struct Write {
  const char* name;
  void (*apply)(MetricItem&);
};
const Write kWrites[] = {
    {"nothing", [](MetricItem&) {}},
    {"value", [](MetricItem& m) { m.SetValue(-7.25); }},
    {"stat type", [](MetricItem& m) { m.SetStatType("p99"); }},
    {"a longer category", [](MetricItem& m) { m.SetMetricCategory(std::string(40, 'c')); }},
    {"timestamp", [](MetricItem& m) { m.SetTimestamp(42); }},
    {"a source field", [](MetricItem& m) { m.SetFqMapField("_tag", Value("other")); }},
    {"a source field removed", [](MetricItem& m) { m.RemoveFqMapField("_host"); }},
    {"a key removed", [](MetricItem& m) { m.Remove("cpu"); }},
    {"a flag", [](MetricItem& m) { m.SetFlag("f", Value("on")); }},
    // More keys than the block has room for: the entries move to the heap.
    {"many keys", [](MetricItem& m) {
       for (int i = 0; i < 40; ++i) m.Set(Sprintf("k%02d%s", i, std::string(20, 'x')), Value::Int64(i));
     }},
    {"the source map replaced", [](MetricItem& m) { m.SetFqMap(ValueMap{{"_tag", Value("t")}}); }},
};

TEST(MetricBlock, ReadsWritesAndCopiesAsTheFactorysItem) {
  Factory factory("fq");
  model::SourceDef def;
  def.Type = "K8s";
  def.Tag = "k8s-tag";
  def.PodNamespace = "ns1";
  def.PodName = "pod-1";
  def.ContainerName = "c1";
  const Value source(CreateFqMapFromSourceDef(def, "10.0.0.1", "conf", nullptr));
  struct Case {
    const char* name;
    TextMap attributes;
  };
  std::vector<Case> cases = {
      {"no attributes", {}},
      {"a category and a label", {{"__metric_category", "K8s/cadvisor"}, {"cpu", "total"}}},
      {"an attribute over the value", {{"_value", "x"}, {"cpu", "c"}}},
  };
  // Maps of every room size, and one of more entries than any room holds.
  for (int n : {5, 9, 13, 20, 30, 40}) {
    TextMap many{{"cpu", "c"}};
    for (int i = 0; i < n; ++i) many.Set(Sprintf("label_%02d", i), Sprintf("v%d", i));
    cases.push_back({"many labels", many});
  }
  const Time t(std::chrono::milliseconds(1'700'000'000'123));
  for (const auto& c : cases) {
    SCOPED_TRACE(Sprintf("%s (%d)", c.name, c.attributes.size()));
    MetricTemplate series(factory, source, "fq_k8s_metric_x.value", "value", c.attributes);
    for (const Write& w : kWrites) {
      SCOPED_TRACE(w.name);
      auto want = factory.CreateMetricItemWithTime(source, "fq_k8s_metric_x.value", "value",
                                                   c.attributes, 12.5, t);
      auto got = series.Make(12.5, t);
      ASSERT_NE(got, nullptr);
      ASSERT_EQ(Describe(*got), Describe(*want));
      w.apply(*got);
      w.apply(*want);
      EXPECT_EQ(Describe(*got), Describe(*want));
      // Copies of either kind, and a copy's writes leave the original as it was.
      const std::string before = Describe(*got);
      auto got_copy = got->DeepCopy();
      auto want_copy = want->DeepCopy();
      EXPECT_EQ(Describe(AsMetric(*got_copy)), Describe(AsMetric(*want_copy)));
      AsMetric(*got_copy).SetValue(99);
      EXPECT_EQ(Describe(*got), before);
      // The contents taken out outlive the item made in the block.
      auto got_taken = got->TakeContentsApart();
      auto want_taken = want->TakeContentsApart();
      got.reset();
      want.reset();
      w.apply(AsMetric(*got_taken));
      w.apply(AsMetric(*want_taken));
      EXPECT_EQ(Describe(AsMetric(*got_taken)), Describe(AsMetric(*want_taken)));
      auto got_again = got_taken->TakeContents();
      auto want_again = want_taken->TakeContents();
      got_taken.reset();
      want_taken.reset();
      EXPECT_EQ(Describe(AsMetric(*got_again)), Describe(AsMetric(*want_again)));
    }
  }
}

// The data map a holder shares keeps the block alive after its item is freed; a map moved out
// of the block takes its entries along.
TEST(MetricBlock, TheMapOutlivesItsItem) {
  const std::string long_name(40, 'n');
  const ValueMap sorted{{"_name", Value(std::string_view(long_name))},
                        {"__metric_category", Value("K8s/cadvisor")},
                        {"_value", Value(1.5)}};
  auto item = NewMetricItemLike(sorted);
  std::shared_ptr<ValueMap> data = item->SharedData();
  item.reset();
  EXPECT_EQ(JsonOf(Value(*data)), JsonOf(Value(sorted)));
  ValueMap moved = std::move(*data);
  data.reset();
  moved.Set("_extra", Value::Int64(2));
  EXPECT_EQ(moved.size(), 4u);
  EXPECT_EQ(moved.Find("__metric_category")->AsText(), "K8s/cadvisor");
  // Values share the originals' storage.
  auto again = NewMetricItemLike(sorted);
  EXPECT_EQ(again->GetData()->Find("_name")->AsText()->data(),
            sorted.Find("_name")->AsText()->data());
}

}  // namespace
}  // namespace fq::item
