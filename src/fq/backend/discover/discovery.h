// What the repositories see of store discovery: the stores the backend assigns.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/context.h"
#include "fq/base/error.h"
#include "fq/model/backend.h"
#include "fq/model/backend_services.h"

namespace fq::backend::discover {

// The stores the backend assigns.
class DiscoveryManager {
 public:
  virtual ~DiscoveryManager() = default;
  virtual std::shared_ptr<model::AdminClient> GetAdminClient() = 0;
  // The backends of a type; nothing when the backend assigned none of that type.
  virtual std::optional<std::vector<std::shared_ptr<model::BackendPayload>>> GetBackends(
      std::string_view type) = 0;
  virtual Result<model::MetricReportConfigurationPayload> MetricsIngestionSettings() = 0;
  virtual std::string Name() const = 0;
  virtual Result<void> Start(const Context& ctx) = 0;
  virtual Result<void> Stop(const Context& ctx) = 0;
  virtual std::shared_ptr<model::ThrottleManager> GetThrottleManager() = 0;
};

}  // namespace fq::backend::discover
