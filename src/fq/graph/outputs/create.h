// Output nodes into pushers. A registered destination type (destinations/registry.h) becomes
// the node type of its output node here, once for every destination: the node's "features"
// are read in the run's agent mode, the destination is made from its validated settings and
// wrapped in the graph pusher, which gates items by data type. The backend outputs share the
// run's backend pusher.
#pragma once

#include <string>

#include "fq/base/error.h"
#include "fq/config/v3/config.h"
#include "fq/destinations/registry.h"
#include "fq/graph/registry.h"
#include "fq/model/features.h"
#include "fq/model/notification.h"
#include "fq/output/destination_view.h"

namespace fq::graph::outputs {

// The destinations' view of the execution flow's services.
output::DestinationView DestinationViewOf(const FlowServices& rt);

// The node's "features" with the run's agent mode and configuration version "v3".
Result<model::Features> NodeFeatures(const std::string& agent_mode, const config::v3::Node& node);

// The output node type of a destination type.
NodeType DestinationNodeType(destinations::DestinationType destination);

// A backend output's node type: the run's shared backend pusher (the node's features must still
// parse).
NodeType BackendOutputNodeType(std::string type);

// What a notifier node ("slack_output", "teams_output", "webhook_output") hands its notify
// strategy: the endpoint, the suppression window (20 minutes when not set) and its content.
model::TriggerNotificationDef NotificationDefOf(const config::v3::Node& node);

}  // namespace fq::graph::outputs
