// What joins a typed sender to the streamer that drives it, the same in both generations: the
// untyped send functions the streamer calls (each finds the sender's own request type in the
// queued payload and hands it on), and the output buffer's submitters, one per kind of request
// the sender names, with the sender's own codec. The streamer's payload is this file's business:
// a sender sees only its own request type.
//
//   output::SendBinding<Lines> binding(sender, [this] { return Name(); });
//   streamer->Push(binding.Queue(std::move(lines), options, counts));
//   core.streamer_opts.push_back(WithOutputBuffer(..., binding.Submitters()));
//
// A send bound to something else than a sender (a repository that may be replaced while its
// items wait) is a TypedSend: the same reading back, around one function.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "fq/base/error.h"
#include "fq/base/format.h"
#include "fq/output/sender.h"
#include "fq/output/streamer.h"

namespace fq::output {

// The failure of a queued payload that is not the sender's request type: `found` is its type,
// void for an item queued without one.
using WrongPayloadFn = std::function<Error(const std::type_info& found)>;

// A queued send of `request` with `send`: what `send` reads back is the T queued here. `batch`,
// when set, may send it with other queued payloads, and `lines` (by data type) is what is
// counted if it is given up on.
template <class T>
Item QueueItem(T request, SendFn send, const model::PushOptions& options,
               std::shared_ptr<const BatchSendFn> batch = nullptr,
               std::map<std::string, int64_t> lines = {}) {
  return TypedSendItem(std::make_shared<const TypedPayload<T>>(std::move(request)), std::move(send),
                       options, std::move(batch), std::move(lines));
}

// The streamer's send of queued Ts with `send`; a payload of another type fails for good with
// `wrong`'s error.
template <class T, class F>
SendFn TypedSend(F send, WrongPayloadFn wrong) {
  static_assert(std::is_invocable_r_v<SendOutcome, F, const Context&, const T&>);
  return [send = std::move(send), wrong = std::move(wrong)](const Context& ctx,
                                                            const Payload& p) -> SendOutcome {
    const T* v = p.Find<T>();
    if (v == nullptr) return SendOutcome::Permanent(wrong(p.Type()));
    return send(ctx, *v);
  };
}

template <class T>
class SendBinding {
 public:
  // `sender` and what `name` reads outlive the binding and every payload queued with it.
  SendBinding(RequestSender<T>& sender, std::function<std::string()> name)
      : sender_(sender), name_(std::move(name)) {}
  SendBinding(const SendBinding&) = delete;
  SendBinding& operator=(const SendBinding&) = delete;

  // A request as the streamer carries it.
  static std::shared_ptr<const Payload> Wrap(T&& request) {
    return std::make_shared<const TypedPayload<T>>(std::move(request));
  }
  // A queued send of `request` with the sender: see QueueItem.
  Item Queue(T&& request, const model::PushOptions& options,
             std::map<std::string, int64_t> lines = {}) const {
    return TypedSendItem(Wrap(std::move(request)), send_, options, batch(), std::move(lines));
  }
  // The send the streamer calls with a queued payload.
  const SendFn& send() const { return send_; }
  // The function that sends queued requests together; null unless the sender does better so.
  std::shared_ptr<const BatchSendFn> batch() const {
    return sender_.SendsMany() ? batch_ : nullptr;
  }

  // The output buffer's submitters: one per kind of request the sender names.
  std::vector<Submitter> Submitters() const {
    std::vector<Submitter> out;
    const std::span<const std::string_view> names = sender_.TypeNames();
    for (size_t i = 0; i < names.size(); ++i) {
      Submitter s;
      s.TypeName = std::string(names[i]);
      s.Type = typeid(T);
      s.Send = send_;
      s.Encode = [this](const Payload& p) -> Result<std::string> {
        const T* v = p.Find<T>();
        if (v == nullptr) return Mismatch(p);
        return sender_.Encode(*v);
      };
      s.Decode = [this, i](std::string_view bytes) -> Result<std::shared_ptr<const Payload>> {
        auto v = sender_.Decode(i, bytes);
        if (!v) return std::unexpected(v.error());
        return Wrap(std::move(*v));
      };
      if (names.size() > 1) {
        s.NameOf = [this, names](const Payload& p) -> std::string_view {
          const T* v = p.Find<T>();
          const size_t k = v == nullptr ? 0 : sender_.TypeIndex(*v);
          return k < names.size() ? names[k] : names[0];
        };
      }
      out.push_back(std::move(s));
    }
    return out;
  }

 private:
  Error Mismatch(const Payload& p) const {
    return Errorf("%s cannot send a payload of type %s", name_(), p.Type().name());
  }

  SendOutcome SendOne(const Context& ctx, const Payload& p) const {
    const T* v = p.Find<T>();
    if (v == nullptr) return SendOutcome::Permanent(Mismatch(p));
    return sender_.Send(ctx, *v);
  }

  BatchSendOutcome SendSeveral(const Context& ctx, std::span<const Payload* const> payloads) const {
    std::vector<const T*> typed;
    typed.reserve(payloads.size());
    for (const Payload* p : payloads) {
      const T* v = p == nullptr ? nullptr : p->Find<T>();
      if (v == nullptr) break;
      typed.push_back(v);
    }
    BatchSendOutcome out = sender_.SendMany(ctx, typed);
    // A payload of another type ends the batch as it would fail on its own.
    if (!out.Failed && typed.size() < payloads.size() && out.Sent.size() == typed.size()) {
      const Payload* odd = payloads[typed.size()];
      out.Failed = SendOutcome::Permanent(
          odd == nullptr ? Errorf("%s has no payload to send", name_()) : Mismatch(*odd));
    }
    return out;
  }

  RequestSender<T>& sender_;
  std::function<std::string()> name_;
  SendFn send_ = [this](const Context& ctx, const Payload& p) { return SendOne(ctx, p); };
  std::shared_ptr<const BatchSendFn> batch_ = std::make_shared<const BatchSendFn>(
      [this](const Context& ctx, std::span<const Payload* const> payloads) {
        return SendSeveral(ctx, payloads);
      });
};

}  // namespace fq::output
