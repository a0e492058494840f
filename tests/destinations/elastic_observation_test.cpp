// The Elasticsearch-style documents of observation batches and alerts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fq/destinations/port/elastic_observation.h"
#include "fq/output/sender.h"
#include "support/capture_logger.h"

namespace fq::destinations::port {
namespace elastic_observation_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Messages of the listed data-set types, metrics unless heartbeats.
class Features final : public FeatureChecker {
 public:
  bool CanSendAsMessage(const model::Observation& o, std::string_view data_set) const override {
    return (!o.Bytes.empty() || o.StringValue) &&
           (data_set == "log" || data_set == "fqac" || data_set == "cluster_pattern" ||
            data_set == "cluster_sample");
  }
  bool CanSendAsMetric(const model::Observation& o, std::string_view name) const override {
    return o.FloatValue.has_value() && name != "heartbeat";
  }
};

class FixedCommon final : public Common {
 public:
  std::string ConfigID() const override { return "agent-cfg"; }
  const encoder::Encoder* Encoder() const override { return nullptr; }
  std::string HostName() const override { return "agent-host"; }
  std::string Tag() const override { return "agent-tag"; }
  std::string TagPrefix() const override { return ""; }
};

model::Observation Obs(std::optional<std::string> text, std::map<std::string, std::string> tags = {}) {
  model::Observation o;
  o.Timestamp = 1'700'000'000'123'999'999;
  o.StringValue = std::move(text);
  o.Tags = std::move(tags);
  return o;
}

std::shared_ptr<model::ObservationGroup> Group(std::string type, std::vector<model::Observation> obs) {
  auto g = std::make_shared<model::ObservationGroup>();
  g->Attributes = std::make_shared<model::ObservationAttributes>();
  g->Attributes->LogType = std::move(type);
  g->Attributes->Name = "rule-name";
  g->Attributes->LogPattern = "GET <*>";
  g->Attributes->SourceType = "file";
  g->Attributes->SourceName = "/var/log/app.log";
  g->Attributes->CustomTags = {{"environment", "prod"}, {"app", "shop"}, {"region", "eu"}, {"team", "pay"}};
  for (auto& o : obs) g->Observations.push_back(std::make_shared<model::Observation>(std::move(o)));
  return g;
}

struct Fixture {
  Features features;
  FixedCommon common;
  test::CaptureLogger log;
  std::unique_ptr<StrategyElasticObservation> s = NewStrategyElasticObservation(&features, &common, &log);
  int host_calls = 0;
  ElasticHostFunc host = [this](const model::PushOptions&, const model::ObservationAttributes& a) {
    ++host_calls;
    return "host-of-" + a.Name;
  };

  ElasticEntries Entries(std::string type, std::vector<model::Observation> obs,
                         const output::CustomTemplates& templates = {}) {
    model::Observations batch;
    batch.Groups.push_back(Group(std::move(type), std::move(obs)));
    auto [docs, n] = s->GetEntries(batch, "the-tag", templates, host, "cfg-1");
    EXPECT_EQ(n, static_cast<int>(docs.size()));
    return docs;
  }
};

TEST(ElasticObservation, DocumentsByDataSetType) {
  model::Observation bytes_only = Obs(std::nullopt);
  const std::string raw = "raw bytes";
  bytes_only.Bytes.assign(raw.begin(), raw.end());
  model::Observation both = Obs("the text");
  both.Bytes.assign(raw.begin(), raw.end());
  model::Observation metric = Obs(std::nullopt);
  metric.FloatValue = 2.5;

  struct Case {
    const char* name;
    std::string type;
    model::Observation obs;
    bool kept;
    std::string want_name, want_msg;
    std::optional<double> want_value, want_score;
    std::string want_fqac;
  };
  const Case cases[] = {
      {"a log line", "log", Obs("GET /"), true, "rule-name", "GET /", {}, {}, ""},
      {"a bytes-only message", "log", bytes_only, true, "rule-name", "raw bytes", {}, {}, ""},
      {"the string value wins over the bytes", "log", both, true, "rule-name", "the text", {}, {}, ""},
      {"a metric", "metric", metric, true, "rule-name", "", 2.5, {}, ""},
      {"neither message nor metric", "log", Obs(std::nullopt), false, "", "", {}, {}, ""},
      {"a capture with its id", "fqac", Obs("boom", {{"capture_id", "cap-1"}}), true, "rule-name", "boom", {}, {},
       "cap-1"},
      {"a capture without its id", "fqac", Obs("boom"), false, "", "", {}, {}, ""},
      {"a sample takes the pattern", "cluster_sample", Obs("GET /a"), true, "GET <*>", "GET /a", {}, {}, ""},
      {"a pattern with its count and score", "cluster_pattern",
       Obs("GET <*>", {{"pattern_count", "12"}, {"sentiment_score", "-0.5"}}), true, "GET <*>", "GET <*>", 12.0,
       -0.5, ""},
      {"a score that is not a number is left out", "cluster_pattern",
       Obs("GET <*>", {{"pattern_count", "3"}, {"sentiment_score", "high"}}), true, "GET <*>", "GET <*>", 3.0, {},
       ""},
      {"a pattern without a count", "cluster_pattern", Obs("GET <*>"), false, "", "", {}, {}, ""},
      {"a pattern whose count is not a number", "cluster_pattern", Obs("GET <*>", {{"pattern_count", "many"}}),
       false, "", "", {}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto docs = f.Entries(c.type, {c.obs});
    EXPECT_EQ(f.host_calls, 1);
    if (!c.kept) {
      EXPECT_TRUE(docs.empty());
      continue;
    }
    ASSERT_EQ(docs.size(), 1u);
    const auto& d = docs[0].Log;
    EXPECT_EQ(d.Timestamp, 1'700'000'000'123);  // milliseconds, the rest dropped
    EXPECT_EQ(d.Name, c.want_name);
    EXPECT_EQ(d.Message, c.want_msg);
    EXPECT_EQ(d.Value, c.want_value);
    EXPECT_EQ(d.Score, c.want_score);
    EXPECT_EQ(d.FqacID, c.want_fqac);
    EXPECT_EQ(d.Type, c.type);
    EXPECT_EQ(d.ConfID, "cfg-1");
    EXPECT_EQ(d.Tag, "the-tag");
    EXPECT_EQ(d.Host, "host-of-rule-name");
    EXPECT_EQ(d.SourceType, "file");
    EXPECT_EQ(d.SourceName, "/var/log/app.log");
    EXPECT_EQ(d.Environment, "prod");
    EXPECT_EQ(d.App, "shop");
    EXPECT_EQ(d.Region, "eu");
    EXPECT_FALSE(d.LogicalSource.empty());
    EXPECT_FALSE(docs[0].CustomTags);  // no templates: nothing rendered
  }

  Fixture f;
  (void)f.Entries("fqac", {Obs("boom")});
  EXPECT_EQ(f.log.Count("Skipping FQAC log since it does not have a capture ID"), 1u);
}

TEST(ElasticObservation, HostOncePerGroupAndTagsRenderedOnlyWithTemplates) {
  Fixture f;
  auto templates = output::ParseCustomTagTemplateMappings({{"owner", "{{ .CustomTags.team }}-{{ .Host }}"}});
  ASSERT_TRUE(templates) << templates.error().message();
  auto tagged = Obs("a", {{"logicalSource", "explicit"}});
  auto docs = f.Entries("log", {tagged, Obs("b"), Obs("c")}, *templates);
  EXPECT_EQ(f.host_calls, 1);
  ASSERT_EQ(docs.size(), 3u);
  ASSERT_TRUE(docs[0].CustomTags);
  EXPECT_EQ(docs[0].CustomTags->at("owner"), "pay-host-of-rule-name");
  EXPECT_EQ(docs[0].CustomTags->at("integration"), "fernquill");

  // A "logicalSource" custom tag of the group wins over the built hierarchy.
  auto g = Group("log", {Obs("x")});
  g->Attributes->CustomTags["logicalSource"] = "my-source";
  model::Observations batch;
  batch.Groups = {g, Group("log", {Obs("y")})};
  auto [two, n] = f.s->GetEntries(batch, "t", {}, f.host, "c");
  ASSERT_EQ(n, 2);
  EXPECT_EQ(two[0].Log.LogicalSource, "my-source");
  EXPECT_NE(two[1].Log.LogicalSource, "my-source");
  EXPECT_EQ(f.host_calls, 3);
}

TEST(ElasticObservation, AlertsHealthAndSubmit) {
  Fixture f;
  model::AlertRecord a;
  a.FQAC = "cap-9";
  a.MetricName = "errors";
  a.ThresholdDescription = "above 10";
  a.Timestamp = 1'700'000'000'123;
  a.SourceType = "file";
  a.SourceName = "app.log";
  a.StatType = "count";
  a.Environment = "prod";
  a.ConfigID = "alert-cfg";
  a.Tag = "alert-tag";
  const std::map<std::string, std::string> rendered = {{"team", "pay"}};
  auto [docs, options] = f.s->GetAlertEvent(a, model::ObservationAttributes{}, &rendered);
  ASSERT_EQ(docs.size(), 1u);
  const auto& d = docs[0].Log;
  EXPECT_EQ(d.Timestamp, 1'700'000'000'123);
  EXPECT_EQ(d.Type, "alert");
  EXPECT_EQ(d.Name, "errors");
  EXPECT_EQ(d.Message, "FQAC:cap-9,MetricName:errors,ThresholdDescription:above 10");
  EXPECT_EQ(d.FqacID, "cap-9");
  EXPECT_EQ(d.ConfID, "agent-cfg");  // the destination's, not the alert's
  EXPECT_EQ(d.Tag, "agent-tag");
  EXPECT_EQ(d.Host, "agent-host");
  EXPECT_EQ(d.Environment, "prod");
  EXPECT_EQ(docs[0].CustomTags, rendered);
  EXPECT_EQ(options, model::PushOptions{});
  auto [without, _] = f.s->GetAlertEvent(a, model::ObservationAttributes{}, nullptr);
  EXPECT_FALSE(without[0].CustomTags);

  EXPECT_TRUE(f.s->GetHealthEntries({model::HealthEntry{}}).first.empty());
}

}  // namespace
}  // namespace elastic_observation_test
}  // namespace fq::destinations::port
