// The graph generation's destination contract.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fq/base/context.h"
#include "fq/base/error.h"
#include "fq/item/factory.h"
#include "fq/model/features.h"
#include "fq/model/observation.h"

namespace fq::graph {

using Items = std::vector<std::shared_ptr<item::Item>>;

// Implementations are used and destroyed through this interface, hence the virtual destructor.
// BatchPush and Stop report failure in their Result, which the caller has to check. The batch
// holds shared pointers, so its items have shared ownership.
class StoppablePusher {
 public:
  virtual ~StoppablePusher() = default;
  virtual Result<void> BatchPush(const Items& items, const model::PushOptions& options) = 0;
  virtual model::Features Features() const = 0;
  virtual std::string Name() const = 0;
  virtual Result<void> Stop(const Context& deadline) = 0;
  virtual int64_t TotalBytes() const = 0;
};

}  // namespace fq::graph
