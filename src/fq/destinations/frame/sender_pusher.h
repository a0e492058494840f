// A workflow-generation destination made of the frame and a typed sender: BatchPush converts the
// observations once into the destination's request type and queues each request; the streamer
// sends a request with the sender's Send and acts on its outcome (a permanent failure is neither
// retried nor kept, its lines counted as dropped). The graph generation's destinations are the
// same sender over items (output/sender_destination.h).
//
//   class Pusher final : public frame::Destination<Payloads, Settings> {  // destination.h
//     Result<std::vector<output::Converted<Payloads>>> Convert(
//         const model::Observations& batch, const model::PushOptions& options) override;
//     output::SendOutcome Send(const Context& ctx, const Payloads& payloads) override;
//     Result<void> Alert(const model::AlertRecord& a,
//                        const model::ObservationAttributes& attrs) override;  // QueueRequest
//   };
//
// A destination that keeps failed sends in an output buffer names its kinds of request and
// gives their codec (TypeNames, Encode, Decode); the others keep the defaults, which name none.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fq/base/format.h"
#include "fq/destinations/frame/frame.h"
#include "fq/output/send_binding.h"
#include "fq/output/sender.h"

namespace fq::destinations::frame {

template <class T>
class SenderPusher : public Pusher, public output::Sender<T, const model::Observations&> {
 public:
  using Sender = output::Sender<T, const model::Observations&>;

  // The output buffer's submitters: one per kind of request the sender names.
  std::vector<output::Submitter> Submitters() const { return binding_.Submitters(); }

  // No output buffer: no kinds of request kept, no codec.
  std::span<const std::string_view> TypeNames() const override { return {}; }
  Result<std::string> Encode(const T&) const override {
    return Errorf("%s keeps no requests in an output buffer", Name());
  }
  Result<T> Decode(size_t, std::string_view) const override {
    return Errorf("%s keeps no requests in an output buffer", Name());
  }

 protected:
  using Pusher::Pusher;

  // Queues one request made outside a batch (an alert) with `options`.
  Result<void> QueueRequest(output::Converted<T> c, const model::PushOptions& options) {
    return core().QueueConverted(binding_, c, options);
  }
  Result<void> QueueRequest(T request, const model::PushOptions& options = {}) {
    output::Converted<T> c(std::move(request));
    return core().QueueConverted(binding_, c, options);
  }

 private:
  Result<void> Convert(const model::Observations& batch) final {
    return core().template QueueBatch<T, const model::Observations&>(*this, binding_, batch,
                                                                     batch.PushOptions);
  }

  output::SendBinding<T> binding_{*this, [this] { return Name(); }};
};

}  // namespace fq::destinations::frame
