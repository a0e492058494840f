// Alert notifiers as their users see them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "fq/base/context.h"
#include "fq/base/error.h"
#include "fq/model/backend.h"
#include "fq/model/observation.h"

namespace fq::model {

class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual NotifyResult Notify(const ObservationAttributes& attributes,
                              const std::vector<NotifyObject>& objects, std::string_view title) = 0;
};

// Every alert notifier (chat, webhook, action and the multi-notifier) is one.
class StoppableNotifier : public Notifier {
 public:
  virtual std::string Name() const = 0;
  virtual Result<void> Stop(const Context& deadline) = 0;
};

}  // namespace fq::model
