// Payload schemas: how observation batches, alerts and health entries become the requests of
// one schema (the wire, in wire.h, sends them). A schema reaches its pusher only through the
// collaborator interfaces below.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fq/base/context.h"
#include "fq/base/error.h"
#include "fq/base/value.h"
#include "fq/destinations/port/encoder.h"
#include "fq/destinations/port/request.h"
#include "fq/model/alert.h"
#include "fq/model/health_records.h"
#include "fq/model/observation.h"
#include "fq/model/store_records.h"
#include "fq/net/http.h"
#include "fq/net/tcp_pool.h"
#include "fq/output/streamer.h"
#include "fq/output/templates.h"
#include "fq/output/writer.h"
#include "fq/runtime/logger.h"

namespace fq::destinations::port {

using HostNameFunc = std::function<std::string()>;

class FeatureChecker {
 public:
  virtual ~FeatureChecker() = default;
  virtual bool CanSendAsMessage(const model::Observation& o, std::string_view data_set) const = 0;
  virtual bool CanSendAsMetric(const model::Observation& o, std::string_view name) const = 0;
};

class Common {
 public:
  virtual ~Common() = default;
  virtual std::string ConfigID() const = 0;
  virtual const encoder::Encoder* Encoder() const = 0;
  virtual std::string HostName() const = 0;
  virtual std::string Tag() const = 0;
  virtual std::string TagPrefix() const = 0;
};

class TCPConnectioner {
 public:
  virtual ~TCPConnectioner() = default;
  virtual Result<std::unique_ptr<net::PooledConn>> GetConn() = 0;
};

class HTTPRequester {
 public:
  virtual ~HTTPRequester() = default;
  virtual Result<net::Response> Do(net::Request request) = 0;
  virtual std::string Endpoint() const = 0;
  virtual std::map<std::string, std::string> HeaderParams() const = 0;
};

// Features answers shared by every pusher: messages need bytes or a string value and the data
// set; metrics a float value and "metric" (or "heartbeat" for heartbeats).
bool CanSendAsMessage(const model::Features& f, const model::Observation& o,
                      std::string_view data_set);
bool CanSendAsMetric(const model::Features& f, const model::Observation& o, std::string_view name);

// Those answers over a feature set the owner keeps, for a schema's owner that has no checks of
// its own to add (the S3 streamer): the owner holds one instead of being a FeatureChecker.
class FeaturesChecker final : public FeatureChecker {
 public:
  explicit FeaturesChecker(const model::Features* features) : features_(features) {}
  bool CanSendAsMessage(const model::Observation& o, std::string_view data_set) const override {
    return port::CanSendAsMessage(*features_, o, data_set);
  }
  bool CanSendAsMetric(const model::Observation& o, std::string_view name) const override {
    return port::CanSendAsMetric(*features_, o, name);
  }

 private:
  const model::Features* features_;
};

class Strategy {
 public:
  virtual ~Strategy() = default;
  // The name the output buffer keeps this schema's requests under.
  virtual std::string_view KeptAs() const = 0;
  // The request of a batch and how many entries it holds; `expected` is how many observations
  // can go out (room is made for them).
  virtual std::pair<PortRequest, int> GetEntries(const model::Observations& batch, int expected,
                                                 std::string_view tag,
                                                 const output::CustomTemplates& templates,
                                                 const HostNameFunc& host,
                                                 std::string_view config_id) = 0;
  // Nothing when the schema has no form for an alert (or the alert cannot be written).
  virtual std::optional<std::pair<PortRequest, model::PushOptions>> GetAlertEvent(
      const model::AlertRecord& alert, const model::ObservationAttributes& attributes,
      const std::map<std::string, std::string>* rendered_tags) = 0;
  // Nothing when the schema sends no health entries.
  virtual std::optional<std::pair<PortRequest, model::PushOptions>> GetHealthEntries(
      const std::vector<model::HealthEntry>& entries) = 0;
  virtual std::string_view TypeName() const = 0;
};

// A pooled connection as a writer: Close gives it back to its pool, or closes it for good after
// a failed write.
class ConnWriter final : public output::WriteCloser {
 public:
  explicit ConnWriter(net::PooledConn& c, Context ctx = Context()) : c_(c), ctx_(std::move(ctx)) {}
  Result<size_t> Write(std::string_view bytes) override;
  Result<void> Close() override;
  // A failed encoding also makes the connection unusable.
  void MarkFailed() { failed_ = true; }

 private:
  net::PooledConn& c_;
  Context ctx_;
  bool failed_ = false;
};

// Writes the entries of one submission into a writer (the encoding of one entry kind).
using EncodeFn = std::function<Result<void>(output::Writer&)>;

// Runs `encode` over `w` through a byte counter: the statistics hold the bytes written and
// `entries` lines. A failed encoding makes a pooled connection unusable. `w` is closed in every
// case, and a failed close is an error of its own ("close err: %v", beside a failed encoding
// "close err: %v, writeData err: %v").
Result<std::optional<model::StreamStats>> WriteData(output::WriteCloser& w, size_t entries,
                                                    const EncodeFn& encode);
// The records through `encoder` over `w`: one list, or one value per record with
// `object_streaming`.
Result<std::optional<model::StreamStats>> WriteData(const FlattenedEntries& entries,
                                                    output::WriteCloser& w,
                                                    const encoder::Encoder& encoder,
                                                    bool object_streaming);
// Encodes the entries once into a body and POSTs it to `endpoint` with `headers`; a response
// outside 2xx is a failure beside the bytes sent. The request is bound to `ctx` (the streamer's
// send context): an attempt in flight runs to its own request time-out, and a stop that reaches
// its deadline ends further attempts, so a stop never waits for the client's whole retry budget.
// With `answers` given and tracing on, a delivered request's answer is read and traced.
Result<std::optional<model::StreamStats>> SubmitHTTP(
    const Context& ctx, size_t entries, const EncodeFn& encode,
    const std::map<std::string, std::string>& headers, const std::string& endpoint,
    const std::function<Result<net::Response>(net::Request)>& send,
    runtime::Logger* answers = nullptr);
Result<std::optional<model::StreamStats>> SubmitHTTP(
    const Context& ctx, const FlattenedEntries& entries, const encoder::Encoder& encoder,
    bool object_streaming, const std::map<std::string, std::string>& headers,
    const std::string& endpoint, const std::function<Result<net::Response>(net::Request)>& send);

// A health entry's properties text read as a JSON object; empty (after the error line "Failed
// to unmarshal properties %s, err: %v") when it is not one.
std::optional<ValueMap> ParseHealthProperties(std::string_view text, runtime::Logger& logger);

// Flattened observation records. `common` is asked only for alerts and health entries; `logger`
// may be null (the process-wide one is used).
std::unique_ptr<Strategy> NewStrategyFlattenObservation(const FeatureChecker* features,
                                                        const Common* common,
                                                        runtime::Logger* logger = nullptr);

// The output buffer's form of flattened entries ("[]FlattenedObservation"): one JSON list.
Result<std::string> EncodeFlattened(const FlattenedEntries& entries);
Result<FlattenedEntries> DecodeFlattened(std::string_view bytes);

}  // namespace fq::destinations::port
