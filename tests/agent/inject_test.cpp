// Workflows injected by settings and the merge of configured data preferences.
#include "fq/agent/workflow_run/inject.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fq/agent/runner/metadata.h"
#include "fq/agent/services/organisation.h"

namespace fq::agent {
namespace {

using ::testing::ElementsAre;

std::shared_ptr<const config::v2::Config> Conf(bool stats, std::string stats_labels,
                                               std::vector<std::string> consumed = {},
                                               std::string traffic = "") {
  auto c = std::make_shared<config::v2::Config>();
  c->FQSettings.AgentStatsEnabled = stats;
  c->Sources.AgentStats.Labels = std::move(stats_labels);
  c->Sources.K8sTraffic.Labels = std::move(traffic);
  config::v2::WorkflowConfig w;
  w.Name = "mine";
  w.InputLabels = consumed.empty() ? std::vector<std::string>{"files"} : consumed;
  c->Workflows["mine"] = w;
  return c;
}

TEST(InjectWorkflows, AgentStatisticsGetAWorkflowUnlessOneReadsThem) {
  auto given = Conf(true, "mystats");
  auto got = InjectWorkflows(given);
  ASSERT_NE(got, given);
  EXPECT_EQ(given->Workflows.size(), 1u);
  EXPECT_FALSE(given->Sources.AgentStats.Enabled);
  EXPECT_EQ(got->Sources.AgentStats.Labels, "mystats,agent-stats");
  EXPECT_TRUE(got->Sources.AgentStats.Enabled);
  ASSERT_TRUE(got->Workflows.contains("fq-agent-stats-workflow"));
  const auto& w = got->Workflows.at("fq-agent-stats-workflow");
  EXPECT_EQ(w.Name, "fq-agent-stats-workflow");
  EXPECT_EQ(w.Description, "Agent stats workflow that is created via agent settings");
  EXPECT_THAT(w.InputLabels, ElementsAre("agent-stats"));
  EXPECT_TRUE(w.Processors.empty());
  EXPECT_TRUE(w.Destinations.empty());

  // Already consumed, or switched off: nothing changes.
  auto consumed = Conf(true, "a,mystats", {"mystats"});
  EXPECT_EQ(InjectWorkflows(consumed), consumed);
  auto off = Conf(false, "mystats");
  EXPECT_EQ(InjectWorkflows(off), off);
  // The label is not added twice.
  auto labelled = InjectWorkflows(Conf(true, "agent-stats"));
  EXPECT_EQ(labelled->Sources.AgentStats.Labels, "agent-stats");
}

TEST(InjectWorkflows, KubernetesTrafficGetsAWorkflowAndItsRule) {
  auto given = Conf(false, "", {}, "a,b");
  auto got = InjectWorkflows(given);
  ASSERT_NE(got, given);
  EXPECT_TRUE(given->ProcessingRules.RegexRules.empty());
  const auto& w = got->Workflows.at("fq-k8s-traffic-workflow");
  EXPECT_EQ(w.Description, "K8s traffic workflow");
  EXPECT_THAT(w.InputLabels, ElementsAre("a", "b"));
  EXPECT_THAT(w.Processors, ElementsAre("fq-k8s-traffic"));
  ASSERT_EQ(got->ProcessingRules.RegexRules.size(), 1u);
  const auto& r = *got->ProcessingRules.RegexRules[0];
  EXPECT_EQ(r.RuleCommons.Name, "fq-k8s-traffic");
  EXPECT_EQ(r.RuleCommons.Description, "K8s traffic processing rule");
  EXPECT_EQ(r.Pattern, "");
  EXPECT_TRUE(r.DimensionsAsAttributes);
  EXPECT_TRUE(r.DisableReportingInPrometheus);
  EXPECT_EQ(r.NumericDimension, "latency");
  EXPECT_THAT(r.EnabledStats, ElementsAre("count", "p95"));
  ASSERT_EQ(r.DimensionsGroup.size(), 1u);
  EXPECT_THAT(r.DimensionsGroup[0]->SelectedDimensions,
              ElementsAre("protocol", "role", "URI", "method", "response_code", "client_namespace",
                          "client_controller", "server_namespace", "server_controller"));
  auto none = Conf(false, "");
  EXPECT_EQ(InjectWorkflows(none), none);
}

TEST(OverrideDataPreference, ConfiguredKindsReplaceTheBackendsToggles) {
  model::DataPreferences backend;
  backend.Toggles = std::map<std::string, model::DataSetToggles>{
      {"log", {.Ingest = true, .FrontEnd = true}}, {"metric", {.Ingest = true, .FrontEnd = false}}};
  backend.ClusterReportFrequency = std::chrono::minutes(3);
  config::v2::DataPreferences configured;
  configured.Log = false;
  auto merged = OverrideDataPreference(backend, configured);
  EXPECT_EQ(merged.Toggles->at("log"), (model::DataSetToggles{.Ingest = false, .FrontEnd = false}));
  EXPECT_EQ(merged.Toggles->at("metric"), (model::DataSetToggles{.Ingest = true, .FrontEnd = false}));
  EXPECT_EQ(merged.ClusterReportFrequency, std::chrono::minutes(3));

  config::v2::DataPreferences alert;
  alert.Alert = true;
  alert.Metrics = true;
  auto fresh = OverrideDataPreference({}, alert);
  ASSERT_TRUE(fresh.Toggles);
  EXPECT_EQ(fresh.Toggles->size(), 2u);
  EXPECT_EQ(fresh.Toggles->at("alert"), (model::DataSetToggles{.Ingest = true, .FrontEnd = true}));
  EXPECT_TRUE(fresh.Toggles->contains("metric"));
}

}  // namespace
}  // namespace fq::agent
