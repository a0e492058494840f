// A destination made of a typed sender and the streamer it drives. BatchPush converts the batch
// once with the sender and queues each request it makes; the streamer sends a request with the
// sender's Send and acts on the outcome: a retryable failure goes the retry and output-buffer
// way (after the pause its error asks for), a permanent one is counted as dropped. The output
// buffer keeps requests with the sender's own codec.
//
//   class MetricsDestination final : public output::SenderDestination<Samples> {
//     // Convert, Send, TypeNames, Encode, Decode (output/sender.h)
//   };
//   s->core().streamer_opts.push_back(s->KeepFailedSends(buffer_config, 5s));   // before Start
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fq/base/format.h"
#include "fq/output/send_binding.h"
#include "fq/output/sender.h"
#include "fq/output/streamer.h"
#include "fq/output/streaming_destination.h"

namespace fq::output {

template <class T>
class SenderDestination : public StreamingDestination, public Sender<T> {
 public:
  using StreamingDestination::StreamingDestination;

  Result<void> BatchPush(item::ItemSpan items, const model::PushOptions& options) final {
    return core().template QueueBatch<T, item::ItemSpan>(*this, binding_, items, options);
  }

  // The output buffer's submitters: one per kind of request the sender names.
  std::vector<Submitter> Submitters() const { return binding_.Submitters(); }

 protected:
  // The streamer option that keeps failed sends in the output buffer `cfg`, retried every
  // `check_interval`.
  Option KeepFailedSends(const outputbuffer::Config& cfg, Duration check_interval) const {
    return WithOutputBuffer(runtime().ForStreamer(), cfg.Path, cfg.TTL, cfg.MaxSize, check_interval,
                            Submitters());
  }

 private:
  SendBinding<T> binding_{*this, [this] { return Name(); }};
};

}  // namespace fq::output
