// A destination as the graph's output nodes see it: a component that takes batches of items.
// A destination converts what it takes through its typed sender (output/sender.h) and queues the
// payload on the streamer it owns, which sends, retries, keeps failures in the output buffer and
// reports the outgoing statistics. The data-type gate in front of it is the output node's.
//
//   std::shared_ptr<output::Destination> d = ...;   // from the destination's registration
//   d->Start(ctx);
//   d->BatchPush(items, {});                         // items borrowed for the call
//   d->Stop(deadline);                               // queued payloads stored, sent or counted
//
// The push options travel with the batch to every queued send made from it, so what a send's
// completion must know (a delivery acknowledgement, the items it stands for) joins them there.
#pragma once

#include <cstdint>
#include <string>

#include "fq/base/component.h"
#include "fq/base/error.h"
#include "fq/item/item.h"
#include "fq/model/features.h"
#include "fq/model/observation.h"

namespace fq::output {

class Destination : public fq::Component {
 public:
  // Converts and queues the items it accepts (all of them for a destination behind the output
  // node's gate); fails when it is not running. Called from many tasks at once.
  virtual Result<void> BatchPush(item::ItemSpan items, const model::PushOptions& options) = 0;
  // The data sets the destination accepts; the output node's gate reads it on every item.
  virtual const model::Features& Features() const = 0;
  // Bytes written to the receiver so far.
  virtual int64_t TotalBytes() const = 0;
};

}  // namespace fq::output
