// The graph pusher: what an output node holds for its destination. It gates every item by its
// data type against the data sets its destination accepts, drops items that lack the fields
// their kind needs, and hands the rest, in order and in one call, to the destination.
//
//   auto pusher = NewPusher(view, std::move(destination));   // nothing started yet
//   (*pusher)->Start(ctx);                                // the run starts the destination
//   (*pusher)->BatchPush(items, {});
//   (*pusher)->Stop(deadline);                            // once; BatchPush fails afterwards
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fq/base/error.h"
#include "fq/graph/types.h"
#include "fq/output/destination_view.h"
#include "fq/output/streaming_destination.h"

namespace fq::graph::outputs {

class Pusher;
using PusherOption = std::function<void(Pusher&)>;
// Marks the run's shared backend pusher: it forwards every metric with a name and a value.
PusherOption WithInternal();

class Pusher final : public StoppableItemPusher {
 public:
  Result<void> BatchPush(item::ItemSpan items, const model::PushOptions& options) override;
  model::Features Features() const override { return destination_->Features(); }
  int64_t TotalBytes() const override { return destination_->TotalBytes(); }
  std::string Name() const override { return name_; }
  // Starts the destination with the pusher's workers; its failure is returned unchanged and the
  // pusher stays stopped. A second start does nothing.
  Result<void> Start(const Context& ctx) override;
  Result<void> Stop(const Context& deadline) override;

  // Whether the item passes, by the data type it reports.
  bool ShouldSend(item::Item& item, std::string_view data_type) const;
  bool internal() const { return internal_; }
  output::StreamingDestination& destination() const { return *destination_; }

 private:
  friend Result<std::shared_ptr<Pusher>> NewPusher(const output::DestinationView&,
                                                   std::shared_ptr<output::StreamingDestination>,
                                                   std::vector<PusherOption>);
  friend PusherOption WithInternal();
  Pusher() = default;
  // Whether the destination takes log lines at all.
  bool TakesLogs() const;
  // A log line passes when it has raw bytes.
  static bool HasRawBytes(item::Item& item);

  std::shared_ptr<output::StreamingDestination> destination_;
  std::shared_ptr<runtime::Logger> logger_;
  std::shared_ptr<item::Factory> item_factory_;
  std::string name_;
  std::atomic<bool> running_{false};
  bool internal_ = false;
};

// The pusher over `destination` (made with its streamer's workers), the options applied;
// nothing is started: whoever runs the pusher starts it.
Result<std::shared_ptr<Pusher>> NewPusher(const output::DestinationView& runtime,
                                          std::shared_ptr<output::StreamingDestination> destination,
                                          std::vector<PusherOption> options = {});

}  // namespace fq::graph::outputs
