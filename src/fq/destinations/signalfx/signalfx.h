// The workflow generation's SignalFx destination: metric observations as datapoints (all as
// counters) and alerts as events, JSON with the token in "X-SF-TOKEN". Dimensions follow the
// platform's rules: a datapoint or alert that breaks one is refused with the rule's error.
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

namespace fq::destinations::signalfx {

inline constexpr size_t kMaxNameBytes = 128;
inline constexpr size_t kMaxValueBytes = 256;

struct Settings {
  std::string Endpoint;
  std::string Token;
};
const codec::Record<Settings>& DescribeRecord(const Settings*);

using Dimensions = std::map<std::string, std::string>;

struct Metric {
  std::string Name;
  Dimensions Dims;
  double Value = 0;
};
struct MetricPayload {
  std::vector<Metric> Counters;
};
// The counters of a batch, their JSON body written at conversion.
struct EncodedMetrics {
  std::shared_ptr<const std::string> body;
  size_t counters = 0;
};
struct Event {
  std::string EventType;
  Dimensions Dims;
  int64_t Timestamp = 0;  // Unix milliseconds
};
using Events = std::vector<Event>;

// The endpoint with `part` joined to its path (cleaned); the query stays.
Result<std::string> GetEndpoint(std::string_view endpoint, std::string_view part);
// Re-keys every dimension: each run of bytes outside [a-zA-Z0-9_-] becomes one "_".
void FilterDimensionNames(Dimensions& dims);
// Every rule the dimensions break, or nothing.
Result<void> CheckDimensions(const Dimensions& dims);

std::string EncodeMetrics(const MetricPayload& p);
std::string EncodeEvents(const Events& e);

// One request: the batch's counters for the datapoint API, or events for the event API.
using Request = std::variant<EncodedMetrics, Events>;

class Pusher final : public frame::Destination<Request, Settings> {
 public:
  explicit Pusher(const Made& made);
  // The batch's counters in one body, written as the batch is read; none without any.
  Result<std::vector<output::Converted<Request>>> Convert(
      const model::Observations& batch, const model::PushOptions& options) override;
  // One POST to the API of the request's kind.
  output::SendOutcome Send(const Context& ctx, const Request& request) override;
  const std::string& metric_endpoint() const { return metric_endpoint_; }
  const std::string& event_endpoint() const { return event_endpoint_; }
  int64_t NonFiniteDropped() const { return non_finite_.load(); }

 private:
  Result<void> Setup() override;
  Result<void> Alert(const model::AlertRecord& alert,
                     const model::ObservationAttributes& attributes) override;
  Result<std::optional<model::StreamStats>> SubmitMetrics(const Context& ctx,
                                                          const EncodedMetrics& encoded) const;
  Result<std::optional<model::StreamStats>> SubmitEvents(const Context& ctx,
                                                         const Events& e) const;
  Result<void> Post(const Context& ctx, std::shared_ptr<const std::string> body,
                    const std::string& url, std::string_view op) const;

  std::string metric_endpoint_, event_endpoint_;
  Dimensions common_;
  mutable std::atomic<int64_t> non_finite_{0};
  frame::SizeHint body_size_;
};

inline constexpr auto& NewPusher = frame::Make<Pusher>;

}  // namespace fq::destinations::signalfx
