// The alert notifiers' view of the holders: the agent's identity, the health and event managers,
// the backend client (global suppression) and pusher (saved alerts), and the two suppression
// settings as the process environment has them.
#pragma once

#include "fq/holders/agent_runtime.h"
#include "fq/holders/process_runtime.h"
#include "fq/output/notify/view.h"
#include "fq/runtime/env.h"

namespace fq::holders {

// The first generation's: alerts are saved through the backend pusher.
output::notify::IntegrationView NotifyIntegrationView(
    ProcessRuntime& holder, const runtime::Vars& vars = runtime::env::ProcessVars());
// The graph generation's: its backend pusher carries items, so alerts are not saved through it.
output::notify::IntegrationView NotifyIntegrationView(
    AgentRuntime& holder, const runtime::Vars& vars = runtime::env::ProcessVars());

}  // namespace fq::holders
