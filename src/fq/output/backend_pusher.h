// The run's backend pusher as the graph generation's holder keeps it: it takes lists of owned
// items (the heartbeat's, and the output nodes' copies through the assembly's adapter).
#pragma once

#include <cstdint>
#include <string>

#include "fq/base/context.h"
#include "fq/base/error.h"
#include "fq/item/factory.h"
#include "fq/model/features.h"
#include "fq/model/observation.h"

namespace fq::output {

class BackendPusher {
 public:
  virtual ~BackendPusher() = default;
  virtual Result<void> BatchPush(const item::Items& items, const model::PushOptions& options) = 0;
  virtual model::Features Features() const = 0;
  virtual std::string Name() const = 0;
  virtual Result<void> Stop(const Context& deadline) = 0;
  virtual int64_t TotalBytes() const = 0;
};

}  // namespace fq::output
