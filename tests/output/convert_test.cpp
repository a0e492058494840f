// Item conversions for outputs: flattened observations per data type, custom tags, the
// pattern-with-samples split, archive records and alert template data.
#include "fq/output/convert.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fq/base/format.h"
#include "fq/item/factory.h"
#include "fq/output/streaming_destination.h"
#include "graph/outputs/support.h"

namespace fq::graph::outputs {
namespace {

using namespace ::fq::output;
using ::testing::HasSubstr;

TEST(ConvertToFlattenedObservation, PerDataType) {
  testing::Run run;
  auto& logger = *run.fake.log.logger;
  const auto& f = *run.factory;
  const CustomTemplates none;

  auto log = run.Log("hello", 1700);
  auto o = ConvertToFlattenedObservation(*log, none, logger, f);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->LogType, "log");
  EXPECT_EQ(o->SourceType, "File");
  EXPECT_EQ(o->SourceName, "app.log");
  EXPECT_EQ(o->LogMessage, std::optional<std::string>("hello"));
  // Unix nanoseconds, as the receiving agent reads the wire format.
  EXPECT_EQ(o->Timestamp, 1700 * 1'000'000);

  auto empty = run.Log(std::nullopt);
  o = ConvertToFlattenedObservation(*empty, none, logger, f);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->LogMessage, std::optional<std::string>("")) << "present, empty";

  auto metric = run.Metric("cpu", 2.5);
  o = ConvertToFlattenedObservation(*metric, none, logger, f);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->Name, "cpu");
  EXPECT_EQ(o->LogType, "metric");
  EXPECT_EQ(o->MetricValue, std::optional<double>(2.5));
  auto no_value = run.Metric("cpu", std::nullopt);
  EXPECT_EQ(ConvertToFlattenedObservation(*no_value, none, logger, f)->MetricValue,
            std::optional<double>(0));

  auto health = run.factory->CreateHealthItem(run.Source(),
                                              ValueMap{{"name", Value("tailer")},
                                                       {"component", Value("c")},
                                                       {"status", Value("ok")},
                                                       {"type", Value::Int(3)}},
                                              "health", {});
  o = ConvertToFlattenedObservation(*health, none, logger, f);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->Name, "tailer");
  EXPECT_EQ(o->LogMessage, std::optional<std::string>("tailer"));
  EXPECT_EQ(o->LogType, "health");
  EXPECT_EQ(o->Host, "src-host");
  EXPECT_EQ(o->HealthData.at("component"), Value("c"));
  EXPECT_EQ(o->HealthData.at("type"), Value("")) << "a non-text value gives the empty text";

  auto alert = run.factory->CreateAlertItem(
      run.Source(), ValueMap{{"name", Value("errors")}, {"description", Value("too many")}}, 9,
      "count", {});
  o = ConvertToFlattenedObservation(*alert, none, logger, f);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->LogType, "alert");
  EXPECT_EQ(o->Name, "errors");
  EXPECT_EQ(o->StatType, "count");
  EXPECT_EQ(o->FQAC, "9");
  EXPECT_EQ(o->LogMessage, std::optional<std::string>("too many"));
  EXPECT_EQ(o->ConfigID, "cfg-1");

  auto hb = run.factory->CreateHeartbeatItem(run.Source(), {});
  o = ConvertToFlattenedObservation(*hb, none, logger, f);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->Name, "heartbeat");
  EXPECT_EQ(o->LogType, "metric");
  EXPECT_EQ(o->MetricValue, std::optional<double>(1));

  auto diag =
      run.factory->CreateHealthItem(run.Source(), ValueMap{{"name", Value("x")}}, "diagnostic", {});
  EXPECT_FALSE(ConvertToFlattenedObservation(*diag, none, logger, f));
  auto pattern =
      run.factory->CreateClusterPatternSamplesItem(run.Source(), "p *", {"p 1"}, 2, {}, 0.1);
  EXPECT_FALSE(ConvertToFlattenedObservation(*pattern, none, logger, f))
      << "the unsplit pattern-with-samples item has no flattened form";
}

TEST(ConvertToFlattenedObservation, PatternAndSampleBothCountAsSamples) {
  testing::Run run;
  auto p = run.factory->CreateClusterPatternSamplesItem(run.Source(), "p *", {"p 1"}, 2, {}, 0.1);
  auto parts = ClusterItems(*p, testing::F3("cluster"), *run.factory);
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 2u);
  auto pat = ConvertToFlattenedObservation(*(*parts)[0], {}, *run.fake.log.logger, *run.factory);
  auto smp = ConvertToFlattenedObservation(*(*parts)[1], {}, *run.fake.log.logger, *run.factory);
  ASSERT_TRUE(pat && smp);
  EXPECT_EQ(pat->LogType, "cluster_sample");
  EXPECT_EQ(smp->LogType, "cluster_sample");
  EXPECT_EQ(pat->LogMessage, std::optional<std::string>("p *"));
  EXPECT_EQ(smp->LogMessage, std::optional<std::string>("p 1"));
}

TEST(ConvertToFlattenedObservation, CustomTagsMergeWithAttributesLast) {
  testing::Run run;
  auto plain = run.factory->CreateLogItem(Value(), "x", {});
  EXPECT_TRUE(ConvertToFlattenedObservation(*plain, {}, *run.fake.log.logger, *run.factory)
                  ->CustomTags.empty())
      << "no tags, no field";

  auto templates = output::ParseCustomTagTemplateMappings(
      {{"team", "{{ .Tag }}-team"}, {"host", "{{ .Host }}"}, {"empty", ""}});
  ASSERT_TRUE(templates) << templates.error().message();
  auto log = run.factory->CreateLogItem(run.Source(), "x", {});
  log->Set("team", Value("from-attribute"));
  log->Set("count", Value::Int(3));
  auto o = ConvertToFlattenedObservation(*log, *templates, *run.fake.log.logger, *run.factory);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->CustomTags.at("team"), "from-attribute") << "a user attribute wins over a template";
  EXPECT_EQ(o->CustomTags.at("host"), "src-host");
  EXPECT_FALSE(o->CustomTags.contains("empty"));
  EXPECT_FALSE(o->CustomTags.contains("count")) << "only text attributes";
}

TEST(FetchCustomTags, TheTraceLineShowsTheTemplateDataRecordAndTheTags) {
  testing::Run run;
  fq::test::CaptureLogger log(fq::test::CaptureLoggerOptions{.trace = true});
  auto templates = output::ParseCustomTagTemplateMappings({{"team", "{{ .Tag }}-team"}});
  ASSERT_TRUE(templates) << templates.error().message();
  auto item = run.factory->CreateLogItem(run.Source(), "x", {});
  auto view = run.factory->NewLogItem(*item);
  ASSERT_TRUE(view);
  const auto tags = FetchCustomTags(**view, *templates, false, log);
  const std::string tag = std::string((*view)->GetTag());
  EXPECT_TRUE(log.Has(Sprintf("templateData: {Tag:%s ConfigID:", tag)))
      << ::testing::PrintToString(log.Messages());
  EXPECT_TRUE(log.Has(Sprintf("ObservationTags:map[] CustomSourceTags:{ECSCluster: ")))
      << ::testing::PrintToString(log.Messages());
  EXPECT_TRUE(log.Has(Sprintf("}, tags: map[team:%s-team]", tag)))
      << ::testing::PrintToString(log.Messages());
}

TEST(ConvertToJSONObservation, CarriesSourceTags) {
  testing::Run run;
  auto log = run.Log("x");
  auto j = ConvertToJSONObservation(*log, {}, *run.fake.log.logger, *run.factory);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->FlattenedObservation.LogType, "log");
  EXPECT_TRUE(j->Pattern.empty());
  auto diag = run.factory->CreateHealthItem(run.Source(), ValueMap{}, "diagnostic", {});
  EXPECT_FALSE(ConvertToJSONObservation(*diag, {}, *run.fake.log.logger, *run.factory));
}

TEST(ClusterItems, ByFeatures) {
  struct Case {
    model::Features features;
    std::string name;
    std::vector<std::string> types;
    std::vector<std::string> samples;
  };
  const Case cases[] = {
      {testing::F3("cluster_pattern,cluster_sample"),
       "pattern and samples",
       {"cluster_pattern", "cluster_sample", "cluster_sample", "cluster_sample"},
       {"", "s1", "s2", "s3"}},
      {testing::F3("cluster_sample"),
       "samples only",
       {"cluster_sample", "cluster_sample", "cluster_sample"},
       {"s1", "s2", "s3"}},
      {testing::F3("cluster_pattern"), "pattern only", {"cluster_pattern"}, {""}},
      {*model::NewFeaturesV3("cluster_pattern,cluster_sample"), "without the split set", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Run run;
    auto p = run.factory->CreateClusterPatternSamplesItem(run.Source(), "p *", {"s1", "s2", "s3"},
                                                          3, {}, 0.5);
    auto out = ClusterItems(*p, c.features, *run.factory);
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_EQ(out->size(), c.types.size());
    for (size_t i = 0; i < out->size(); ++i) {
      auto& it = *(*out)[i];
      EXPECT_EQ(it.DataType().Name, c.types[i]);
      EXPECT_EQ(*it.GetData()->Find("_type"), Value(c.types[i]));
      EXPECT_EQ(it.GetData()->Find("_additional_samples"), nullptr);
      const Value* s = it.GetData()->Find("_sample");
      if (c.samples[i].empty()) {
        EXPECT_EQ(s, nullptr);
      } else {
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(*s, Value(c.samples[i]));
      }
    }
    EXPECT_EQ(p->DataType().Name, "cluster_pattern_and_sample") << "the original is unchanged";
    EXPECT_NE(p->GetData()->Find("_additional_samples"), nullptr);
  }
}

TEST(SplitClusterItems, KeepsOrderAndItemsItCannotSplit) {
  testing::Run run;
  auto features = testing::F3("cluster_sample");
  auto log = run.Log("a");
  auto p =
      run.factory->CreateClusterPatternSamplesItem(run.Source(), "p *", {"s1", "s2"}, 2, {}, 0.5);
  auto no_sample = run.factory->CreateClusterPatternSamplesItem(run.Source(), "q *", {}, 1, {}, 0);
  no_sample->Remove("_sample");
  const std::vector<item::Item*> batch{log.get(), p.get(), no_sample.get()};
  auto split = SplitClusterItems(batch, *run.fake.log.logger, *run.factory, features);
  ASSERT_EQ(split.items.size(), 4u);
  EXPECT_EQ(split.items[0], log.get());
  EXPECT_EQ(split.items[1]->DataType().Name, "cluster_sample");
  EXPECT_EQ(split.items[2]->DataType().Name, "cluster_sample");
  EXPECT_EQ(split.items[3], no_sample.get()) << "kept unchanged, with a warning";
  EXPECT_EQ(split.owned.size(), 2u);
  EXPECT_TRUE(run.fake.log.Has(
      "Failed to get output items for cluster pattern & samples item, err: failed to find sample"));
  EXPECT_TRUE(SplitClusterItems({}, *run.fake.log.logger, *run.factory, features).items.empty());
}

TEST(CreateArchiveData, NeedsBytesAndLineCount) {
  testing::Run run;
  auto a = run.factory->CreateArchiveItem(run.Source(), "raw", "{\"m\":1}", 4, "p/");
  auto d = CreateArchiveData(*a);
  ASSERT_TRUE(d);
  EXPECT_EQ(std::string(d->RawData.begin(), d->RawData.end()), "raw");
  EXPECT_EQ(d->LineCount, 4);
  EXPECT_EQ(d->PathPrefix, "p/");
  EXPECT_TRUE(d->RawDataFile.empty());
  a->Remove("_archive");
  EXPECT_FALSE(CreateArchiveData(*a));
}

TEST(TemplateData, FromTheAlertMap) {
  testing::Run run;
  auto a = run.factory->CreateAlertItem(run.Source(),
                                        ValueMap{{"title", Value("T")},
                                                 {"name", Value("errors")},
                                                 {"value", Value("12")},
                                                 {"threshold_value", Value::Int(3)}},
                                        5, "", {});
  a->SetTimestamp(1234);
  auto d = TemplateData(*a, WallTime(std::chrono::seconds(99)));
  EXPECT_EQ(d.Title, "T");
  EXPECT_EQ(d.MetricName, "errors");
  EXPECT_EQ(d.CurrentValue, "12");
  EXPECT_EQ(d.ThresholdValue, "") << "a non-text value gives the empty text";
  EXPECT_EQ(d.Epoch, "99");
  EXPECT_EQ(d.Timestamp, "1234");
  EXPECT_EQ(d.SourceType, "File");
  EXPECT_TRUE(d.Message.empty());
}

}  // namespace
}  // namespace fq::graph::outputs

namespace fq::output {
namespace {

// Lines are counted per data type over runs of one type, whatever the order of the types; the
// pass that counts them also finds whether any item is of a given type, wherever it stands in
// its run and among the runs.
TEST(LinesByType, CountsEveryTypeOverInterleavedRuns) {
  item::Factory f("fq");
  auto make = [&](const char* type) {
    return f.CreateDefaultFQItem(item::DataType{type}, nullptr, std::nullopt);
  };
  auto a1 = make("log"), a2 = make("log"), b1 = make("metric"), a3 = make("log");
  auto c1 = make("metric"), c2 = make("cluster_sample");
  using Counts = std::map<std::string, int64_t>;
  auto c3 = make("cluster_sample");
  struct Case {
    std::vector<item::Item*> items;
    Counts want;
    bool has_sample;  // whether an item is a "cluster_sample"
  };
  const Case cases[] = {
      {{}, {}, false},
      {{nullptr}, {}, false},
      {{a1.get()}, {{"log", 1}}, false},
      {{a1.get(), a2.get(), nullptr, a3.get()}, {{"log", 3}}, false},
      {{a1.get(), b1.get(), a2.get(), c1.get(), c2.get(), a3.get()},
       {{"cluster_sample", 1}, {"log", 3}, {"metric", 2}},
       true},
      {{c2.get(), a1.get()}, {{"cluster_sample", 1}, {"log", 1}}, true},
      {{a1.get(), nullptr, c2.get(), c3.get()}, {{"cluster_sample", 2}, {"log", 1}}, true},
      {{b1.get(), c1.get(), a1.get()}, {{"log", 1}, {"metric", 2}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.items.size() << " items");
    EXPECT_EQ(LinesByType(c.items), c.want);
    bool found = !c.has_sample;
    EXPECT_EQ(LinesByType(c.items, "cluster_sample", found), c.want);
    EXPECT_EQ(found, c.has_sample);
  }
}

}  // namespace
}  // namespace fq::output
