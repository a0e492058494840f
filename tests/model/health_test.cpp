/*
 * Checks that the environment reporter publishes listed settings without the secret ones, and that
 * the do-nothing health manager and forwarder accept calls without acting on them.
 */
#include "fq/model/health.h"

#include <gtest/gtest.h>

namespace fq::model {
namespace {

// FQ_COMPACTOR_TOKEN and FQ_COMPACTOR_TLS_KEY_FILE are listed but name a secret: left out.
constexpr size_t kSecretSettings = 2;

TEST(EnvVariableReporter, UnsetTableGivesEmptyValuesAndTheComponent) {
  runtime::Vars unset;  // every listed name reads as ""
  EnvVariableReporter reporter(unset);
  auto h = reporter.Health();
  EXPECT_EQ(h.Status, "ok");
  // One entry for each listed name, plus one for "component", minus the two withheld secrets. A
  // new secret setting in the list means raising kSecretSettings.
  EXPECT_EQ(h.Metrics.size(), runtime::VarNames().size() + 1 - kSecretSettings);
  for (const auto& [name, value] : h.Metrics) {
    if (name == "component") {
      EXPECT_EQ(value.AsText(), "environment_variables");
    } else {
      EXPECT_EQ(value.AsText(), "") << name;
    }
  }
}

TEST(EnvVariableReporter, ReportsListedSettingsOnly) {
  runtime::Vars vars;
  vars.Set("FQ_RECORDING_INTERVAL", "90s");
  vars.Set("STORE_PORT", "");
  vars.Set("FQ_API_KEY", "secret-key");  // not a listed setting: never reported
  vars.Set("FQ_COMPACTOR_TOKEN", "shared-token");  // listed, but a secret
  EnvVariableReporter reporter(vars);
  auto h = reporter.Health();
  EXPECT_EQ(h.Metrics.Find("FQ_RECORDING_INTERVAL")->AsText(), "90s");
  // A setting that is empty is still reported, with an empty text. Find gives null for a missing
  // name, so this is asserted before the pointer is used.
  ASSERT_NE(h.Metrics.Find("STORE_PORT"), nullptr);
  EXPECT_EQ(h.Metrics.Find("STORE_PORT")->AsText(), "");
  EXPECT_EQ(h.Metrics.Find("FQ_API_KEY"), nullptr);
  EXPECT_EQ(h.Metrics.Find("FQ_COMPACTOR_TOKEN"), nullptr);
  EXPECT_EQ(h.Metrics.Find("FQ_COMPACTOR_TLS_KEY_FILE"), nullptr);
  EXPECT_EQ(h.Metrics.size(), runtime::VarNames().size() + 1 - kSecretSettings);
}

TEST(NoOpHealth, ForgetsEverythingAndNeverSignals) {
  const auto& manager = NoOpHealthManager();
  // Both calls return the same shared manager, so whatever it kept would be visible to other users
  // of it.
  EXPECT_EQ(manager, NoOpHealthManager());
  EXPECT_EQ(manager->Name(), "NoOpHealthManager");
  manager->Register("c", std::make_shared<EnvVariableReporter>());
  // A null reporter is accepted, as is the null pusher below.
  manager->RegisterTemporarily("t", nullptr);
  manager->Deregister("c");
  EXPECT_TRUE(manager->Start(Background()));
  runtime::StopCompletion done;
  manager->Stop(done);
  // Stop on this manager leaves the completion unsignalled, so code that waits for it without a
  // time limit would block for good.
  EXPECT_FALSE(done.channel().TryReceive().has_value());
  manager->SetPusher(nullptr);

  EXPECT_EQ(NoOpHealthForwarder()->Name(), "NoOpHealthForwarder");
  NoOpHealthForwarder()->Forward(Background(), std::vector<HealthEntry>(3));
  // These names are reserved for the health machinery; "component" is the key the environment
  // reporter fills above.
  EXPECT_TRUE(ReservedHealthMetricKeys().contains("running"));
  EXPECT_TRUE(ReservedHealthMetricKeys().contains("component"));
}

}  // namespace
}  // namespace fq::model
