// The graph generation's destinations that send through a streamer: their base over the
// destination core (output/destination_core.h), which owns the streamer, the client, the health
// report, the error counters and the stop sequence.
//
//   class MyDestination final : public output::StreamingDestination {
//     Result<void> BatchPush(item::ItemSpan items,
//                            const model::PushOptions& options) override;   // convert, Queue
//   };
//   std::shared_ptr<MyDestination> d(new MyDestination(view, features));
//   d->core().client = ...;                  // what the streamer is made with
//   return output::Prepared(std::move(d));   // the streamer made, nothing started
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fq/base/component.h"
#include "fq/base/context.h"
#include "fq/base/error.h"
#include "fq/base/utils.h"
#include "fq/item/default_item.h"
#include "fq/metrics/instruments.h"
#include "fq/model/features.h"
#include "fq/model/health.h"
#include "fq/model/observation.h"
#include "fq/net/client.h"
#include "fq/output/destination.h"
#include "fq/output/destination_core.h"
#include "fq/output/destination_view.h"
#include "fq/output/streamer_fwd.h"

namespace fq::metrics::histogram {
class HistogramRuntime;
}  // namespace fq::metrics::histogram

namespace fq::output {

// The lines of `items` by data type name, as a queued send counts them when it is given up on.
std::map<std::string, int64_t> LinesByType(item::ItemSpan items);
// The same, and whether any item is of data type `type`, found in the same pass.
std::map<std::string, int64_t> LinesByType(item::ItemSpan items, std::string_view type,
                                           bool& found);

// What every graph destination that sends through a streamer shares: its name and features, the
// streamer its sends are queued on (queue, workers, retries, output buffer, outgoing statistics
// as items), its health report (registered with the health manager from Start to Stop) and its
// error counters, all held by its core under the graph's traits. A concrete destination
// converts a batch with its sender and queues the payload with Queue.
class StreamingDestination : public Destination {
 public:
  // `streamer_name` or `integration_name` empty: the destination runs without a streamer.
  StreamingDestination(const DestinationView& runtime, model::Features features, std::string name,
                       std::string integration_name, std::string streamer_name);
  ~StreamingDestination() override;

  std::string Name() const override { return core_.name(); }
  // The live record: the output node's gate reads it on every item.
  const model::Features& Features() const override { return features_; }
  // Makes the streamer (once; a later call does nothing) with the workers of the view the
  // destination was made with, 5 for 0 or less, and the client and options its maker set. A
  // destination's maker calls it once they are set, through Prepared; nothing starts.
  Result<void> Prepare() { return core_.Prepare(); }
  // Registers the health report and starts the streamer Prepare made (without it: "%s has no
  // streamer to start"). Stopped, the destination starts again.
  Result<void> Start(const Context& ctx) override;
  Result<void> Stop(const Context& deadline) override;
  // The streamer's byte total; 0 without a streamer.
  int64_t TotalBytes() const override { return core_.TotalBytes(); }
  fq::Health Health() override { return Report(); }

  // The streamer's worker count as its view gave it.
  int workers() const { return runtime_.workers; }
  std::string GetTag() const { return runtime_.tag; }
  // The host name records of `item` carry; `options` may be null.
  std::string HostName(const model::PushOptions* options, const item::DefaultItem& item) const;

  // Status "ok" always; failures show in the entries.
  fq::Health Report() const { return core_.Health(); }
  // Counts a failure and remembers it; a success never clears the last error.
  void KeepTrack(const std::optional<Error>& err) { core_.KeepTrack(err); }
  bool running() const { return core_.running(); }
  const std::string& IntegrationName() const { return core_.integration_name(); }
  // Null before Prepare (and for a destination without a streamer).
  const output::Streamer* streamer() const { return core_.streamer(); }

 protected:
  // Hands a queued send (output/send_binding.h) to the streamer; an error when there is none
  // (before Prepare).
  Result<void> Queue(output::Item item) { return core_.Queue(std::move(item)); }

  const DestinationView& runtime() const { return runtime_; }
  runtime::Logger& logger() const { return *runtime_.logger; }
  const item::Factory& item_factory() const { return *runtime_.item_factory; }

  // What a concrete destination sets before Prepare: its client, the streamer's options and the
  // health entries of its own (core().client, core().streamer_opts, core().health_hook), and the
  // step its stop runs once the clients have stopped.
  DestinationCore& core() { return core_; }
  const std::shared_ptr<net::Client>& client() const { return core_.client; }
  // The run's view the client's statistics layer reads, if it has one; outlives the client.
  std::shared_ptr<const metrics::histogram::HistogramRuntime> stat_runtime_;
  std::function<Result<void>()> stop_hook_;

 private:
  DestinationView runtime_;
  model::Features features_;
  DestinationCore core_;
};

// `destination` with its streamer made (StreamingDestination::Prepare): what a destination's
// maker returns once it has set what the streamer is made with. A failure releases it.
template <class D>
Result<std::shared_ptr<D>> Prepared(std::shared_ptr<D> destination) {
  if (auto made = destination->Prepare(); !made) return std::unexpected(made.error());
  return destination;
}

}  // namespace fq::output
