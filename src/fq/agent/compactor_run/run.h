// Agent mode "compactor": instead of a pipeline the run receives other agents' records over the
// compaction stream, keeps them in checkpointed Avro files under
// "<FQ_COMPACTOR_DATA_DIR>/compactor/" and uploads finished files, until the run's context ends.
#pragma once

#include <memory>
#include <string>

#include "fq/base/clock.h"
#include "fq/base/context.h"
#include "fq/base/error.h"
#include "fq/model/backend_services.h"
#include "fq/runtime/env.h"

namespace fq::runtime {
class Logger;
}

namespace fq::agent {

struct CompactorServiceParams {
  runtime::Logger* logger = nullptr;
  std::string api_endpoint;
  std::string api_key;
  bool disable_api_tls_verification = false;
  std::string org_id;
  std::string tag;
  // The backend client; null when the backend is disabled.
  std::shared_ptr<model::AdminClient> admin_client;
  bool backend_enabled = false;
  std::string start_reason;
  const runtime::Vars* vars = nullptr;  // the process table when absent
  // How often the statistics are pushed.
  Duration stats_interval = std::chrono::seconds(60);
};

// Returns Ok once the context has ended and everything has stopped, or the start-up error.
Result<void> RunCompactorService(const Context& ctx, const CompactorServiceParams& params);

}  // namespace fq::agent
