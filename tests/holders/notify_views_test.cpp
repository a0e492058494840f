// The notifiers' view of the graph holder carries its identity, services and the suppression
// settings of the environment table.
#include "fq/holders/notify_views.h"

#include <gtest/gtest.h>

namespace fq::holders {
namespace {

TEST(NotifyIntegrationView, FromTheAgentRuntime) {
  AgentConfig conf;
  conf.Tag = "t1";
  conf.ConfigID = "key";
  conf.OrgID = "org";
  conf.CaptureSize = 5;
  conf.CaptureByteSize = Size(2048);
  AgentRuntime rt(conf);
  runtime::Vars vars;
  vars.Set("FQ_SUPPRESSION_MODE", "global");
  vars.Set("FQ_DEFAULT_SUPPRESSION_WINDOW", "5m");
  output::notify::IntegrationView v = NotifyIntegrationView(rt, vars);
  EXPECT_EQ(v.tag, "t1");
  EXPECT_EQ(v.config_id, "key");
  EXPECT_EQ(v.org_id, "org");
  EXPECT_EQ(v.capture_size, 5);
  EXPECT_EQ(v.capture_byte_size, 2048);
  EXPECT_EQ(v.suppression_mode, "global");
  EXPECT_EQ(v.default_suppression_window, "5m");
  EXPECT_EQ(v.admin_client, rt.FQClient());
  EXPECT_EQ(v.event_manager, rt.GetEventManager());
  EXPECT_EQ(v.health_manager, rt.GetHealthManager());
  EXPECT_EQ(v.alert_pusher, nullptr);
}

}  // namespace
}  // namespace fq::holders
