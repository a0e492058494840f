// What a destination takes from the run: one view for the destination, its streamer and the
// outgoing statistics.
//
//   auto view = output::DestinationView::From(graph_services);
//   view.tag = node_runtime.tag;
//   view.workers = 2;   // the node type's
#pragma once

#include <memory>
#include <string>

#include "fq/base/clock.h"
#include "fq/item/factory.h"
#include "fq/item/runtime_view.h"
#include "fq/model/event.h"
#include "fq/model/health.h"
#include "fq/output/streamer_fwd.h"
#include "fq/runtime/logger.h"

namespace fq::output {

struct DestinationView {
  std::shared_ptr<runtime::Logger> logger;
  std::shared_ptr<item::Factory> item_factory;
  std::shared_ptr<model::HealthManager> health_manager;
  std::shared_ptr<model::EventManager> event_manager;
  std::string tag;
  std::string config_id;
  std::string org_id;
  std::string agent_mode;
  bool running_config_test = false;
  std::string host_name;  // runtime::Hostname() when empty
  Clock* clock = &SystemClock();
  // The workers of the destination's streamer: those of its output node's type (5 for 0 or
  // less).
  int workers = 0;

  const std::string& HostName() const;
  // The streamer's view of the same run.
  output::StreamerView ForStreamer() const;

  static DestinationView From(const item::GraphServices& services);
};

}  // namespace fq::output
