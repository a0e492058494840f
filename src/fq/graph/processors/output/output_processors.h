// The processors behind the graph's output nodes: one hands each item to a notifier and ends
// it there, the other pushes each item (a batch as its members) through a destination's pusher.
// The node starts them with the run's context; they start and stop what they wrap.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "fq/graph/processors/processor.h"
#include "fq/graph/types.h"
#include "fq/runtime/logger.h"

namespace fq::graph::processors {

// The output processors' view of the run.
struct OutputRuntime {
  std::shared_ptr<runtime::Logger> logger;
  const std::shared_ptr<runtime::Logger>& Logger() const { return logger; }
};

class NotifierProcessor final : public Processor {
 public:
  NotifierProcessor(const OutputRuntime& runtime, std::string_view node_name,
                    std::shared_ptr<StoppableItemNotifier> notifier);
  // A notifier has no health of its own to show: an empty record.
  fq::Health Health() override { return {}; }
  std::string Name() const override { return name_; }
  // Notifies and drops the item, whatever the notification's outcome.
  ProcessResult Process(const Context& ctx, item::Item& item) override;
  Result<void> Start(const Context&) override { return {}; }
  // Stops the notifier; each call is passed on.
  Result<void> Stop(const Context& ctx) override;

 private:
  std::shared_ptr<StoppableItemNotifier> notifier_;
  std::shared_ptr<runtime::Logger> logger_;
  std::string name_;
};

class PushProcessor final : public Processor {
 public:
  PushProcessor(const OutputRuntime& runtime, std::string_view node_name,
                std::shared_ptr<StoppableItemPusher> pusher);
  // Status "ok" with no metrics.
  fq::Health Health() override;
  std::string Name() const override { return name_; }
  // One BatchPush of the item's members; a failed push comes back as the result's error with
  // the item not stopped.
  ProcessResult Process(const Context& ctx, item::Item& item) override;
  // Starts the pusher with the run's context; its failure is returned unchanged.
  Result<void> Start(const Context& ctx) override { return pusher_->Start(ctx); }
  // Stops the pusher; each call is passed on.
  Result<void> Stop(const Context& ctx) override;

 private:
  std::shared_ptr<StoppableItemPusher> pusher_;
  std::shared_ptr<runtime::Logger> logger_;
  std::string name_;
};

std::shared_ptr<NotifierProcessor> NewNotifierProcessor(
    const OutputRuntime& runtime, std::string_view node_name,
    std::shared_ptr<StoppableItemNotifier> notifier);
std::shared_ptr<PushProcessor> NewPushProcessor(const OutputRuntime& runtime,
                                                std::string_view node_name,
                                                std::shared_ptr<StoppableItemPusher> pusher);

}  // namespace fq::graph::processors
