#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fq/codec/record.h"
#include "fq/output/config_id.h"
#include "fq/output/json_entries.h"

namespace fq::output {
namespace {

std::shared_ptr<model::ObservationGroup> Group(std::string kind, std::string name) {
  auto g = std::make_shared<model::ObservationGroup>();
  g->Attributes = std::make_shared<model::ObservationAttributes>();
  g->Attributes->LogType = std::move(kind);
  g->Attributes->Name = std::move(name);
  g->Attributes->SourceType = "K8s";
  g->Attributes->SourceName = "web";
  return g;
}

std::shared_ptr<model::Observation> Obs(std::optional<std::string> text, std::optional<double> v) {
  auto o = std::make_shared<model::Observation>();
  o->StringValue = std::move(text);
  o->FloatValue = v;
  o->Timestamp = 1'704'164'645'678'000'000;
  return o;
}

TEST(JSONEntries, SelectionRoutingAndTimestamps) {
  auto features = model::NewFeatures("log,metric");
  ASSERT_TRUE(features);
  auto logs = Group("log", "n");
  auto line = Obs("a", std::nullopt);
  line->Tags = {{"pod_name", "p-1"}, {"pattern", "x *"}, {"team", "core"}, {"dup", "from-obs"}};
  logs->Observations = {line, Obs(std::nullopt, std::nullopt)};
  logs->Attributes->CustomTags = {{"dup", "from-attr"}, {"namespace_name", "prod"}};
  auto beats = Group("metric", "heartbeat");
  beats->Observations = {Obs(std::nullopt, 1)};
  auto cpu = Group("metric", "cpu");
  cpu->Observations = {Obs(std::nullopt, 2.5)};
  auto bytes_only = Obs(std::nullopt, std::nullopt);
  bytes_only->Bytes = {'b'};
  logs->Observations.push_back(bytes_only);
  model::Observations batch;
  batch.Groups = {logs, beats, cpu};

  auto templates = ParseCustomTagTemplateMappings({{"cfg", "{{ .ConfigID }}"}});
  ASSERT_TRUE(templates);
  auto entries = GetJSONEntries(batch, "t", *templates, [] { return "h"; }, "api-key", *features);
  ASSERT_EQ(entries.size(), 2u) << "a heartbeat is not a metric; bytes alone are nothing";
  const auto& e = entries[0];
  EXPECT_EQ(e.FlattenedObservation.LogMessage, "a");
  EXPECT_EQ(e.FlattenedObservation.Timestamp, 1'704'164'645'678);
  EXPECT_EQ(e.FlattenedObservation.ConfigID, "");
  EXPECT_EQ(e.CustomSourceTags.K8sPodName, "p-1");
  EXPECT_EQ(e.CustomSourceTags.K8sNamespace, "prod");
  EXPECT_EQ(e.Pattern, "x *");
  EXPECT_EQ(e.FlattenedObservation.CustomTags,
            (std::map<std::string, std::string>{
                {"cfg", PublicConfigID("api-key")}, {"dup", "from-obs"}, {"team", "core"}}))
      << "templates never see the key; a key already among the custom tags stays";
  EXPECT_EQ(entries[1].FlattenedObservation.MetricValue, 2.5);
  EXPECT_FALSE(entries[1].FlattenedObservation.LogMessage.has_value());
}

TEST(JSONEntries, Alert) {
  model::AlertRecord a;
  a.FQAC = "cap";
  a.ConfigID = "api-key";
  a.Tag = "t";
  a.Timestamp = 1'704'164'645'678;
  a.ThresholdDescription = "errors > 5";
  a.CustomSourceTags.K8sPodName = "p";
  model::ObservationAttributes attrs;
  attrs.Name = "errors";
  attrs.CustomTags = {{"imageName", "img"}};
  auto e = AlertToJSON(a, attrs, {{"team", "core"}}, [] { return "h"; });
  EXPECT_EQ(e.FlattenedObservation.ConfigID, PublicConfigID("api-key"));
  EXPECT_EQ(e.FlattenedObservation.Timestamp, 1'704'164'645'678'000'000);
  EXPECT_EQ(e.FlattenedObservation.LogMessage, "errors > 5");
  EXPECT_EQ(e.FlattenedObservation.Host, "h");
  EXPECT_EQ(e.FlattenedObservation.FQAC, "cap");
  EXPECT_EQ(e.CustomSourceTags.K8sPodName, "p");
  EXPECT_EQ(e.CustomSourceTags.DockerImageName, "img");
  auto text = codec::EncodeJson(e);
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, ::testing::Not(::testing::HasSubstr("api-key")));
}

}  // namespace
}  // namespace fq::output
