// What every step of a workflow run reads and that nothing changes once the run has begun: who
// and where the run is, and where it logs, reads its environment, takes its time from and
// registers what it starts.
//
//   const RunFacts facts{.host = runtime::Hostname(), .mode = "standalone", .tag = tag, ...};
//   const RunEnv env{.logger = logger, .vars = vars, .clock = clock, .stoppers = *stoppers};
//   auto health = StartWorkflowHealth(ctx, env, facts, events, forwarder, onboarding);
#pragma once

#include <memory>
#include <string>

#include "fq/base/clock.h"
#include "fq/runtime/env.h"
#include "fq/runtime/stop_register.h"

namespace fq::runtime {
class Logger;
}

namespace fq::agent {

struct RunFacts {
  std::string host;
  std::string mode;       // the agent mode; "standalone" when none is set
  std::string tag;        // FQ_TAG_OVERRIDE or the document's
  std::string org_id;     // FQ_ORG_ID or the document's
  std::string config_id;  // the API key
};

struct RunEnv {
  std::shared_ptr<runtime::Logger> logger;
  const runtime::Vars& vars;
  Clock& clock;
  // Everything the run starts is registered here; its stop is the last thing the run does.
  runtime::StopRegister& stoppers;
};

}  // namespace fq::agent
