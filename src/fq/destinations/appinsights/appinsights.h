// The workflow generation's Azure Application Insights destination (type "azure"): metrics
// and text records of other kinds as telemetry envelopes (one JSON text per line), log lines
// unchanged, joined by "\r\n", as a JSON stream. Records a partially accepting answer refuses
// are logged and counted.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fq/destinations/frame/destination.h"
#include "fq/destinations/frame/encode.h"

namespace fq::destinations::appinsights {

inline constexpr std::string_view kDefaultEndpoint =
    "https://dc.services.visualstudio.com/v2/track";

struct Settings {
  std::string APIKey;  // the instrumentation key
  std::string Endpoint;
  std::string BaseType;  // "MessageData" (default) or "EventData"
};
const codec::Record<Settings>& DescribeRecord(const Settings*);

struct Envelope {
  std::string Name;
  std::string Time;
  std::string IKey;
  std::string OperationID;  // "ai.operation.id"
  std::string BaseType;
  std::string DataName;
  std::optional<double> Value;         // metric envelopes
  std::optional<std::string> Message;  // log envelopes
  std::map<std::string, std::string> Properties;
};
// Envelopes (one per line) and raw lines (joined by "\r\n") written at conversion.
struct Body {
  std::shared_ptr<const std::string> bytes;
  size_t records = 0;
};
struct RawBody {
  std::shared_ptr<const std::string> bytes;
  size_t records = 0;
};
// One request: the envelopes, or the raw lines, of a batch.
using Request = std::variant<Body, RawBody>;

// One envelope's JSON text (no line feed).
std::string Encode(const Envelope& e);
// "2024-03-01T12:00:05Z": UTC, whole seconds.
std::string FormatTime(int64_t unix_nanos);

class Pusher final : public frame::Destination<Request, Settings> {
 public:
  explicit Pusher(const Made& made);
  static Result<void> Check(frame::View& view, const Settings& settings);
  const std::string& endpoint() const { return endpoint_; }
  int64_t NonFiniteDropped() const { return non_finite_.load(); }
  // Records the service refused in partially accepted answers.
  int64_t Rejected() const { return rejected_.load(); }
  // The envelopes' request, then the raw lines' one; none of a kind the batch has none of.
  Result<std::vector<output::Converted<Request>>> Convert(
      const model::Observations& batch, const model::PushOptions& options) override;
  // One POST of the body as JSON lines (envelopes) or as a JSON stream (raw lines).
  output::SendOutcome Send(const Context& ctx, const Request& request) override;

 private:
  // `raw`: the lines' request ("application/x-json-stream"), else the envelopes' one.
  Result<void> Post(const Context& ctx, std::shared_ptr<const std::string> body, bool raw,
                    size_t records) const;
  Result<void> Alert(const model::AlertRecord&, const model::ObservationAttributes&) override {
    return Ok();
  }

  std::string endpoint_;
  std::string name_for_api_;
  std::string base_type_ = "MessageData";
  mutable std::atomic<int64_t> non_finite_{0};
  mutable std::atomic<int64_t> rejected_{0};
  frame::SizeHint envelope_size_;
};

inline constexpr auto& NewPusher = frame::Make<Pusher>;

}  // namespace fq::destinations::appinsights
