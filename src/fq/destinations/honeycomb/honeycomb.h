// The workflow generation's Honeycomb destination: metric and text observations, and alerts,
// as events to one dataset through the batch API. Every request is a JSON array of events of
// one kind, each an object with one key "data"; logs and metrics are batched separately under
// per-event and per-request size limits. A destination may flatten nested objects one level.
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
#include "fq/output/templates.h"

namespace fq::destinations::honeycomb {

inline constexpr std::string_view kDefaultHost = "api.honeycomb.io/1/batch";
inline constexpr std::string_view kDefaultDataset = "fernquill";
inline constexpr size_t kMaxAttributes = 2000;
inline constexpr size_t kMaxNameBytes = 64'000;
inline constexpr size_t kMaxValueBytes = 64'000;
inline constexpr int64_t kMaxEventBytes = 100'000;
inline constexpr int64_t kMaxBatchBytes = 4'500'000;

struct Settings {
  std::string Host;  // host and path of the batch API, without scheme
  std::string APIKey;
  std::string DatasetName;
  bool Unpacking = false;
  std::map<std::string, std::string> CustomTags;
};
const codec::Record<Settings>& DescribeRecord(const Settings*);

using Attributes = std::map<std::string, std::string>;

struct LogData {
  std::string Message;
  int64_t Timestamp = 0;  // Unix seconds
  Attributes Attrs;
  Attributes Common;
};
struct MetricData {
  std::string Name;
  double Value = 0;
  int64_t Timestamp = 0;  // Unix seconds
  Attributes Attrs;
};
using LogPayloads = std::vector<LogData>;
using MetricPayloads = std::vector<MetricData>;
// One batch API call: metric events or log events, never both.
using Request = std::variant<MetricPayloads, LogPayloads>;

// Checks the attribute count of `kind` ("log", "metric") and cuts over-long names and values
// (with a warning each).
Result<void> CheckAttributes(Attributes& attrs, std::string_view kind, runtime::Logger& logger);
// The counted sizes of an event: 1, its message or name, and every attribute name and value.
int64_t CheckLogSize(const LogData& l);
int64_t CheckMetricSize(const MetricData& m);

// The request bodies: a JSON array of {"data": event}. Flattened, a nested object's members
// are lifted one level as "<member>_<key>".
std::string EncodeLogs(const LogPayloads& p, bool flatten);
std::string EncodeMetrics(const MetricPayloads& p, bool flatten);
// One-level flattening of the "data" object of every element of a JSON array of objects.
Result<std::string> Flatten(std::string_view body);

class Pusher final : public frame::Destination<Request, Settings> {
 public:
  explicit Pusher(const Made& made);
  const std::string& batch_endpoint() const { return batch_endpoint_; }
  bool flatten() const { return flatten_; }
  int64_t NonFiniteDropped() const { return non_finite_.load(); }
  // The metric requests, then the log requests, each within the size limits. An event over
  // the per-event limit fails the batch, the rest of it sent all the same.
  Result<std::vector<output::Converted<Request>>> Convert(
      const model::Observations& batch, const model::PushOptions& options) override;
  // One POST of the request's events.
  output::SendOutcome Send(const Context& ctx, const Request& request) override;

 private:
  Result<void> Setup() override;
  Result<void> Alert(const model::AlertRecord& alert,
                     const model::ObservationAttributes& attributes) override;

  // The flatten switch of this destination alone.
  const bool flatten_;
  std::string conf_id_;
  std::string batch_endpoint_;
  Attributes common_;
  output::CustomTemplates custom_tmpls_;
  mutable std::atomic<int64_t> non_finite_{0};
};

inline constexpr auto& NewPusher = frame::Make<Pusher>;

}  // namespace fq::destinations::honeycomb
