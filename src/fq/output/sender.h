// The typed sender: what one destination does with a batch of items. It converts the batch once
// into its own request type, sends a request with an outcome, and writes a request to the output
// buffer and reads it back. Everything else a destination needs (the queue, workers, retries,
// the output buffer, the outgoing statistics) is the streamer's, which the destination owns
// (output/sender_destination.h joins the two).
//
//   class LinesDestination final : public output::SenderDestination<Lines> {
//     Result<std::vector<output::Converted<Lines>>> Convert(item::ItemSpan items,
//                                                           const model::PushOptions&) override;
//     output::SendOutcome Send(const Context& ctx, const Lines& lines) override;
//     std::span<const std::string_view> TypeNames() const override;   // {"[]string"}
//     Result<std::string> Encode(const Lines& lines) const override;
//     Result<Lines> Decode(size_t type_index, std::string_view bytes) const override;
//   };
//
// A request type may be the wire bytes themselves: Convert then encodes the batch straight into
// the buffer Send writes, with no intermediate form per item. A destination that sends several
// kinds of request (series and logs) makes its request type a variant, and names each kind in
// the output buffer as it always has.
#pragma once

#include <concepts>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "fq/base/backoff.h"
#include "fq/base/context.h"
#include "fq/base/error.h"
#include "fq/base/format.h"
#include "fq/item/item.h"
#include "fq/model/observation.h"
#include "fq/model/store_records.h"

namespace fq::output {

// How a send ended. A retryable failure is tried again (and kept in the output buffer when its
// attempts run out), after the pause its error asks for (a RetryAfterDetail) when it has one; a
// permanent one is neither retried nor kept: its lines are counted as dropped.
enum class SendStatus { kOk, kRetryable, kPermanent };

class Payload;

struct SendOutcome {
  SendStatus status = SendStatus::kOk;
  std::optional<Error> error;  // set unless kOk
  // What reached the receiver, when the sender counts it (bytes, lines, per data set).
  std::optional<model::StreamStats> stats;
  // A failure after some of the request was accepted: what is left of it, of the request's own
  // type (`Rest`), which alone is sent again, kept or counted as dropped, with its lines by data
  // type. `stats` then counts what did reach the receiver. Null: all of it is left.
  std::shared_ptr<const Payload> rest;
  std::map<std::string, int64_t> rest_lines;

  bool ok() const { return status == SendStatus::kOk; }
  bool permanent() const { return status == SendStatus::kPermanent; }
  static SendOutcome Sent(std::optional<model::StreamStats> stats = std::nullopt) {
    return {SendStatus::kOk, std::nullopt, std::move(stats), nullptr, {}};
  }
  static SendOutcome Retry(Error err) {
    return {SendStatus::kRetryable, std::move(err), {}, nullptr, {}};
  }
  static SendOutcome Permanent(Error err) {
    return {SendStatus::kPermanent, std::move(err), {}, nullptr, {}};
  }
  // A failure as its error tells it: permanent when marked non-retryable, else retryable.
  static SendOutcome Failure(Error err) {
    if (FindNonRetryable(err)) return Permanent(std::move(err));
    return Retry(std::move(err));
  }
  // The outcome of a send written as a result.
  static SendOutcome Of(Result<std::optional<model::StreamStats>> result) {
    if (result) return Sent(std::move(*result));
    return Failure(std::move(result.error()));
  }
  // `failure` (retryable or permanent) with only `left`, a T, left of the request: what reached
  // the receiver is in `sent`.
  template <class T>
  static SendOutcome Rest(SendOutcome failure, T left, std::map<std::string, int64_t> lines = {},
                          std::optional<model::StreamStats> sent = std::nullopt);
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
  explicit TypedPayload(T&& value) : value_(std::move(value)) {}
  explicit TypedPayload(const T& value) : value_(value) {}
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

template <class T>
SendOutcome SendOutcome::Rest(SendOutcome failure, T left, std::map<std::string, int64_t> lines,
                              std::optional<model::StreamStats> sent) {
  failure.rest = MakePayload<T>(std::move(left));
  failure.rest_lines = std::move(lines);
  failure.stats = std::move(sent);
  return failure;
}

// What sending several payloads at once did: the statistics of those sent, in order (a prefix
// of the list), and the failure of the one after them, if any. Payloads after the failed one
// were not attempted.
struct BatchSendOutcome {
  std::vector<std::optional<model::StreamStats>> Sent;
  std::optional<SendOutcome> Failed;
};

// Sends one queued payload.
using SendFn = std::function<SendOutcome(const Context&, const Payload&)>;
// Sends several queued payloads in one go.
using BatchSendFn =
    std::function<BatchSendOutcome(const Context&, std::span<const Payload* const> payloads)>;

// One request a batch converts into, with what it stands for.
template <class T>
struct Converted {
  // `payload` is a T or what a T is made of (one alternative of a variant), made in place.
  template <class U>
  requires std::constructible_from<T, U&&>
  explicit Converted(U&& payload, std::map<std::string, int64_t> lines = {},
                     std::optional<model::PushOptions> options = {})
      : Payload(std::forward<U>(payload)), Lines(std::move(lines)), Options(std::move(options)) {}

  T Payload;
  // The request's lines by data type: what is counted as dropped if it is given up on.
  std::map<std::string, int64_t> Lines;
  // The options its send carries; the batch's when unset.
  std::optional<model::PushOptions> Options;
};

// What a destination does with the requests it made: sends one with an outcome, several at once,
// and keeps one in the output buffer and reads it back. It is the same under both generations;
// only the conversion (Sender::Convert) takes each generation's batch.
template <class T>
class RequestSender {
 public:
  using PayloadType = T;
  virtual ~RequestSender() = default;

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

  // The names the output buffer keeps requests under, one per kind of request ("[]Item"); a
  // request is kept under the name at its TypeIndex and read back with that index.
  virtual std::span<const std::string_view> TypeNames() const = 0;
  virtual size_t TypeIndex(const T& /*payload*/) const { return 0; }
  // The output buffer's codec for the request type.
  virtual Result<std::string> Encode(const T& payload) const = 0;
  virtual Result<T> Decode(size_t type_index, std::string_view bytes) const = 0;
};

// A typed sender: its requests, and how a batch becomes them. `In` is the batch a generation
// hands its destinations: the graph's items, or the workflow generation's observations
// (`const model::Observations&`, whose push options are the ones passed).
template <class T, class In = item::ItemSpan>
class Sender : public RequestSender<T> {
 public:
  using BatchType = In;

  // The requests of a batch (borrowed for the call), in sending order; none when nothing in it
  // is to be sent. Items it cannot convert it reports itself and leaves out; an error refuses
  // the whole batch.
  virtual Result<std::vector<Converted<T>>> Convert(In batch,
                                                    const model::PushOptions& options) = 0;
};

}  // namespace fq::output
