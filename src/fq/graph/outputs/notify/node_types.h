// The notifier output node types "slack_output", "teams_output" and "webhook_output": each
// builds its notify strategy from the node and wraps it as the graph's notifier.
#pragma once

#include "fq/graph/registry.h"

namespace fq::graph::outputs::notify {

NodeType SlackOutputNodeType();
NodeType TeamsOutputNodeType();
NodeType WebhookOutputNodeType();

}  // namespace fq::graph::outputs::notify
