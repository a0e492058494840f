// The typed sender: what one destination does with a batch of items. It converts the batch into
// its own payload type, sends a payload with an outcome, and writes a payload to the output
// buffer and reads it back through its codec. Everything else a destination needs (the queue,
// workers, retries, the output buffer, the outgoing statistics) is the streamer's, which
// output::Destination owns.
//
//   class LinesSender final : public output::Sender<std::vector<std::string>> {
//    public:
//     std::string_view TypeName() const override { return "BytesList"; }
//     Result<std::optional<Lines>> Convert(item::ItemSpan items,
//                                          const model::PushOptions&) override;
//     SendOutcome Send(const Context& ctx, const Lines& lines) override;
//     Result<std::string> Encode(const Lines& lines) const override;
//     Result<Lines> Decode(std::string_view bytes) const override;
//   };
//
// A payload type may be the wire bytes themselves: Convert then encodes the batch straight into
// the buffer Send writes, with no intermediate form per item.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "fq/base/context.h"
#include "fq/base/error.h"
#include "fq/base/format.h"
#include "fq/item/item.h"
#include "fq/model/observation.h"
#include "fq/model/store_records.h"

namespace fq::output {

// How a send ended. A retryable failure is tried again (and kept in the output buffer when its
// attempts run out); a permanent one is not.
enum class SendStatus { kOk, kRetryable, kPermanent };

struct SendOutcome {
  SendStatus status = SendStatus::kOk;
  std::optional<Error> error;  // set unless kOk
  // What reached the receiver, when the sender counts it (bytes, lines, per data set).
  std::optional<model::StreamStats> stats;

  bool ok() const { return status == SendStatus::kOk; }
  static SendOutcome Sent(std::optional<model::StreamStats> stats = std::nullopt) {
    return {SendStatus::kOk, std::nullopt, std::move(stats)};
  }
  static SendOutcome Retry(Error err) { return {SendStatus::kRetryable, std::move(err), {}}; }
  static SendOutcome Permanent(Error err) { return {SendStatus::kPermanent, std::move(err), {}}; }
};

// A payload as the streamer carries it: one queued send, of the C++ type its destination made
// it as. The destination is the only one that reads it back, through As<T>; the output buffer
// finds the codec of a payload by that type.
class Payload {
 public:
  virtual ~Payload() = default;
  virtual const std::type_info& Type() const = 0;
  // The value of a payload made as a T; an error for a payload of another type.
  template <class T>
  Result<const T*> As() const;
  // As As, but null for a payload of another type.
  template <class T>
  const T* Find() const;
};

template <class T>
class TypedPayload final : public Payload {
 public:
  explicit TypedPayload(T value) : value_(std::move(value)) {}
  const std::type_info& Type() const override { return typeid(T); }
  const T& value() const { return value_; }

 private:
  T value_;
};

template <class T>
Result<const T*> Payload::As() const {
  if (const auto* typed = dynamic_cast<const TypedPayload<T>*>(this)) return &typed->value();
  return Errorf("payload is not a %s", typeid(T).name());
}

template <class T>
const T* Payload::Find() const {
  const auto* typed = dynamic_cast<const TypedPayload<T>*>(this);
  return typed == nullptr ? nullptr : &typed->value();
}

template <class T>
std::shared_ptr<const Payload> MakePayload(T value) {
  return std::make_shared<const TypedPayload<T>>(std::move(value));
}

// What sending several payloads at once did: the statistics of those sent, in order (a prefix
// of the list), and the failure of the one after them, if any. Payloads after the failed one
// were not attempted.
struct BatchSendOutcome {
  std::vector<std::optional<model::StreamStats>> Sent;
  std::optional<SendOutcome> Failed;
};

template <class T>
class Sender {
 public:
  using PayloadType = T;
  virtual ~Sender() = default;

  // The payload type's name in the output buffer ("BytesList", "ItemList").
  virtual std::string_view TypeName() const = 0;
  // The payload of a batch (borrowed for the call); nullopt when nothing in it is to be sent.
  virtual Result<std::optional<T>> Convert(item::ItemSpan items,
                                           const model::PushOptions& options) = 0;
  virtual SendOutcome Send(const Context& ctx, const T& payload) = 0;
  // Sends several queued payloads in one go (one write for all); the default sends them one by
  // one and stops at the first failure.
  virtual BatchSendOutcome SendMany(const Context& ctx, std::span<const T* const> payloads) {
    BatchSendOutcome out;
    for (const T* p : payloads) {
      SendOutcome one = Send(ctx, *p);
      if (!one.ok()) {
        out.Failed = std::move(one);
        break;
      }
      out.Sent.push_back(std::move(one.stats));
    }
    return out;
  }
  // Whether SendMany does better than the default: the streamer then joins queued payloads.
  virtual bool SendsMany() const { return false; }

  // The output buffer's codec for the payload type.
  virtual Result<std::string> Encode(const T& payload) const = 0;
  virtual Result<T> Decode(std::string_view bytes) const = 0;
};

}  // namespace fq::output
