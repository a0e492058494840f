/*
 * Fills a destination's view from the graph's services and narrows it to the part its streamer
 * takes.
 */
#include "fq/output/destination_view.h"

#include "fq/output/streamer.h"
#include "fq/runtime/host.h"

namespace fq::output {

const std::string& DestinationView::HostName() const {
  return host_name.empty() ? runtime::Hostname() : host_name;
}

output::StreamerView DestinationView::ForStreamer() const {
  output::StreamerView rt;
  rt.logger = logger;
  rt.health_manager = health_manager;
  rt.tag = tag;
  rt.config_id = config_id;
  rt.org_id = org_id;
  rt.agent_mode = agent_mode;
  rt.running_config_test = running_config_test;
  // Passed on as set, so an empty name stays empty instead of becoming the resolved one.
  rt.host_name = host_name;
  rt.clock = clock;
  return rt;
}

DestinationView DestinationView::From(const item::GraphServices& services) {
  DestinationView rt;
  rt.logger = services.run.logger;
  rt.item_factory = services.item_factory;
  rt.health_manager = services.run.health_manager;
  rt.event_manager = services.run.event_manager;
  // Without settings the tag and ids stay empty and running_config_test false; host_name and
  // workers keep their defaults in either case.
  if (const auto& s = services.run.settings) {
    rt.tag = s->Tag;
    rt.config_id = s->ConfigID;
    rt.org_id = s->OrgID;
    rt.agent_mode = s->EffectiveAgentMode();
    rt.running_config_test = s->RunningConfigTest;
  }
  // A null clock keeps the system clock the view starts with.
  if (services.run.clock != nullptr) rt.clock = services.run.clock;
  return rt;
}

}  // namespace fq::output
