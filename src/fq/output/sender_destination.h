// A destination made of a typed sender and the streamer it drives. BatchPush converts the batch
// once with the sender and queues each request it makes; the streamer sends a request with the
// sender's Send and acts on the outcome: a retryable failure goes the retry and output-buffer
// way (after the pause its error asks for), a permanent one is counted as dropped. The output
// buffer keeps requests with the sender's own codec.
//
//   class PushStrategy final : public output::SenderDestination<Samples> {
//     // Convert, Send, TypeNames, Encode, Decode (output/sender.h)
//   };
//   s->streamer_opts_.push_back(s->KeepFailedSends(buffer_config, 5s));   // before Start
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fq/base/format.h"
#include "fq/base/multierr.h"
#include "fq/output/sender.h"
#include "fq/output/streamer.h"
#include "fq/output/streaming_destination.h"

namespace fq::output {

template <class T>
class SenderDestination : public StreamingDestination, public Sender<T> {
 public:
  using StreamingDestination::StreamingDestination;

  Result<void> BatchPush(item::ItemSpan items, const model::PushOptions& options) final {
    auto converted = this->Convert(items, options);
    if (!converted) return converted.error();
    if (converted->size() == 1) return QueueOne(converted->front(), options);
    multierr::Error errs;
    for (auto& c : *converted) errs.Append(QueueOne(c, options));
    if (errs.Len() == 1) return std::unexpected(errs.Errors().front());
    return errs.AsResult();
  }

  // The output buffer's submitters: one per kind of request the sender names.
  std::vector<Submitter> Submitters() const {
    std::vector<Submitter> out;
    const std::span<const std::string_view> names = this->TypeNames();
    for (size_t i = 0; i < names.size(); ++i) {
      Submitter s;
      s.TypeName = std::string(names[i]);
      s.Type = typeid(T);
      s.Send = send_;
      s.Encode = [this](const Payload& p) -> Result<std::string> {
        const T* v = p.Find<T>();
        if (v == nullptr) return Mismatch(p);
        return this->Encode(*v);
      };
      s.Decode = [this, i](std::string_view bytes) -> Result<std::shared_ptr<const Payload>> {
        auto v = this->Decode(i, bytes);
        if (!v) return std::unexpected(v.error());
        return std::shared_ptr<const Payload>(
            std::make_shared<const TypedPayload<T>>(std::move(*v)));
      };
      if (names.size() > 1) {
        s.NameOf = [this, names](const Payload& p) -> std::string_view {
          const T* v = p.Find<T>();
          const size_t k = v == nullptr ? 0 : this->TypeIndex(*v);
          return k < names.size() ? names[k] : names[0];
        };
      }
      out.push_back(std::move(s));
    }
    return out;
  }

 protected:
  // The streamer option that keeps failed sends in the output buffer `cfg`, retried every
  // `check_interval`.
  Option KeepFailedSends(const outputbuffer::Config& cfg, Duration check_interval) const {
    return WithOutputBuffer(runtime().ForStreamer(), cfg.Path, cfg.TTL, cfg.MaxSize, check_interval,
                            Submitters());
  }

 private:
  Error Mismatch(const Payload& p) const {
    return Errorf("%s cannot send a payload of type %s", Name(), p.Type().name());
  }

  Result<void> QueueOne(Converted<T>& c, const model::PushOptions& options) {
    return QueueSend(std::make_shared<const TypedPayload<T>>(std::move(c.Payload)), send_,
                     c.Options ? *c.Options : options, this->SendsMany() ? batch_ : nullptr,
                     std::move(c.Lines));
  }

  SendOutcome SendOne(const Context& ctx, const Payload& p) {
    const T* v = p.Find<T>();
    if (v == nullptr) return SendOutcome::Permanent(Mismatch(p));
    return this->Send(ctx, *v);
  }

  BatchSendOutcome SendSeveral(const Context& ctx, std::span<const Payload* const> payloads) {
    std::vector<const T*> typed;
    typed.reserve(payloads.size());
    for (const Payload* p : payloads) {
      const T* v = p == nullptr ? nullptr : p->Find<T>();
      if (v == nullptr) break;
      typed.push_back(v);
    }
    BatchSendOutcome out = this->SendMany(ctx, typed);
    // A payload of another type ends the batch as it would fail on its own.
    if (!out.Failed && typed.size() < payloads.size() && out.Sent.size() == typed.size()) {
      const Payload* odd = payloads[typed.size()];
      out.Failed = SendOutcome::Permanent(
          odd == nullptr ? Errorf("%s has no payload to send", Name()) : Mismatch(*odd));
    }
    return out;
  }

  SendFn send_ = [this](const Context& ctx, const Payload& p) { return SendOne(ctx, p); };
  std::shared_ptr<const BatchSendFn> batch_ = std::make_shared<const BatchSendFn>(
      [this](const Context& ctx, std::span<const Payload* const> payloads) {
        return SendSeveral(ctx, payloads);
      });
};

}  // namespace fq::output
