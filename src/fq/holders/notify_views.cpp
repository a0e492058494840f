#include "fq/holders/notify_views.h"

namespace fq::holders {
namespace {

template <class Holder>
output::notify::IntegrationView Common(const Holder& holder, const runtime::Vars& vars) {
  output::notify::IntegrationView v;
  v.tag = holder.GetTag();
  v.config_id = holder.GetConfigID();
  v.org_id = holder.GetOrgID();
  v.health_manager = holder.GetHealthManager();
  v.admin_client = holder.FQClient();
  v.event_manager = holder.GetEventManager();
  v.logger = holder.Logger();
  v.capture_flush_mode = holder.GetCaptureFlushMode();
  v.capture_size = holder.GetCaptureSize();
  if (auto bytes = holder.GetCaptureByteSize()) v.capture_byte_size = bytes->Bytes();
  v.capture_duration = holder.GetCaptureDuration();
  v.suppression_mode = vars.Get("FQ_SUPPRESSION_MODE");
  v.default_suppression_window = vars.Get("FQ_DEFAULT_SUPPRESSION_WINDOW");
  return v;
}

}  // namespace

output::notify::IntegrationView NotifyIntegrationView(ProcessRuntime& holder,
                                                      const runtime::Vars& vars) {
  output::notify::IntegrationView v = Common(holder, vars);
  v.alert_pusher = holder.FQPusher();
  return v;
}

output::notify::IntegrationView NotifyIntegrationView(AgentRuntime& holder,
                                                      const runtime::Vars& vars) {
  output::notify::IntegrationView v = Common(holder, vars);
  v.clock = &holder.GetClock();
  return v;
}

}  // namespace fq::holders
