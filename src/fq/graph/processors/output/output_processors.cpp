/*
 * Ends a graph branch in one of two ways: through a notifier, where the item goes no further, or
 * through a pusher, after which a successfully pushed item passes on. Each processor shares
 * ownership of what it wraps and keeps the run's logger, which is used only when stopping. Push
 * errors travel back in the process result, while stop errors are logged at most and never
 * returned.
 */
#include "fq/graph/processors/output/output_processors.h"

#include <vector>

#include "fq/base/format.h"
#include "fq/graph/processors/frame/frame.h"

namespace fq::graph::processors {

NotifierProcessor::NotifierProcessor(const OutputRuntime& runtime, std::string_view node_name,
                                     std::shared_ptr<StoppableItemNotifier> notifier)
    : notifier_(std::move(notifier)),
      logger_(runtime.Logger()),
      name_(Sprintf("%s-notify-processor", node_name)) {}

ProcessResult NotifierProcessor::Process(const Context&, item::Item& item) {
  // Without a notifier the item is still dropped, and Stop succeeds with nothing to do.
  if (notifier_) notifier_->Notify(item);
  return frame::Drop();
}

Result<void> NotifierProcessor::Stop(const Context& ctx) {
  if (!notifier_) return {};
  if (auto stopped = notifier_->Stop(ctx); !stopped && logger_) {
    logger_->Error("Error stopping notifier processor: %v", stopped.error());
  }
  return {};
}

// The pusher must not be null, since Process and Stop call it unchecked. A node named "out" gets
// the name "out-push-processor".
PushProcessor::PushProcessor(const OutputRuntime& runtime, std::string_view node_name,
                             std::shared_ptr<StoppableItemPusher> pusher)
    : pusher_(std::move(pusher)),
      logger_(runtime.Logger()),
      name_(Sprintf("%s-push-processor", node_name)) {}

fq::Health PushProcessor::Health() { return fq::Health{std::string(kHealthOK), {}}; }

ProcessResult PushProcessor::Process(const Context&, item::Item& item) {
  // A single item is its own list; only a batch lists its members.
  item::Item* self = &item;
  // Declared outside the branch because the span only points into it: the pointers must live until
  // BatchPush returns. An empty batch still makes one call, with an empty span.
  std::vector<item::Item*> members;
  item::ItemSpan items(&self, 1);
  if (item.IsBatch()) {
    members = item.Items();
    items = members;
  }
  model::PushOptions options{};
  options.SyncMode = false;
  options.ExcludeMetadata = false;
  options.PreserveOriginalHost = false;
  if (auto pushed = pusher_->BatchPush(items, options); !pushed) {
    ProcessResult r;
    r.Error = pushed.error();
    return r;
  }
  return frame::Pass();
}

Result<void> PushProcessor::Stop(const Context& ctx) {
  if (auto stopped = pusher_->Stop(ctx); !stopped && logger_) {
    logger_->Error("Error stopping pusher: %v", stopped.error());
  }
  // Success even after a failed stop; with no logger the error leaves no trace.
  return {};
}

std::shared_ptr<NotifierProcessor> NewNotifierProcessor(
    const OutputRuntime& runtime, std::string_view node_name,
    std::shared_ptr<StoppableItemNotifier> notifier) {
  return std::make_shared<NotifierProcessor>(runtime, node_name, std::move(notifier));
}

std::shared_ptr<PushProcessor> NewPushProcessor(const OutputRuntime& runtime,
                                                std::string_view node_name,
                                                std::shared_ptr<StoppableItemPusher> pusher) {
  return std::make_shared<PushProcessor>(runtime, node_name, std::move(pusher));
}

}  // namespace fq::graph::processors
