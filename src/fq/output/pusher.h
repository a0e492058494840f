// The graph generation's destination contract: a pusher takes lists of items. The output
// framework builds one per configured destination; the graph's output nodes push through it.
#pragma once

#include <cstdint>
#include <string>

#include "fq/base/context.h"
#include "fq/base/error.h"
#include "fq/item/factory.h"
#include "fq/model/features.h"
#include "fq/model/observation.h"

namespace fq::output {

class StoppablePusher {
 public:
  virtual ~StoppablePusher() = default;
  virtual Result<void> BatchPush(const item::Items& items, const model::PushOptions& options) = 0;
  virtual model::Features Features() const = 0;
  virtual std::string Name() const = 0;
  virtual Result<void> Stop(const Context& deadline) = 0;
  virtual int64_t TotalBytes() const = 0;
};

}  // namespace fq::output
