// The workflow generation's New Relic destination: metric observations to the Metric API,
// text records and unhealthy components to the Log API (in batches of about 1,000,000 counted
// bytes), alerts to the Event API (gzip-compressed) and, when asked, to the Log API. Every
// request carries the insert key in "X-Insert-Key".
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
#include "fq/output/templates.h"

namespace fq::destinations::newrelic {

inline constexpr std::string_view kDefaultLogHost = "log-api.newrelic.com";
inline constexpr std::string_view kDefaultMetricHost = "metric-api.newrelic.com";
inline constexpr std::string_view kDefaultEventHost = "insights-collector.newrelic.com";
inline constexpr size_t kMaxLogAttributes = 255;
inline constexpr size_t kMaxMetricAttributes = 100;
inline constexpr size_t kMaxNameBytes = 255;
inline constexpr size_t kMaxValueBytes = 4096;
inline constexpr int64_t kMaxLogBatchBytes = 1'000'000;

struct Settings {
  std::string APIKey;
  std::string AccountName;
  std::string LogHost;
  std::string MetricHost;
  std::string EventHost;
  bool AlertAsEvent = false;
  bool AlertAsLog = false;
  std::map<std::string, std::string> CustomTags;
  // Configuration-test mode: every request goes to this one URL.
  std::string Host;
};
const codec::Record<Settings>& DescribeRecord(const Settings*);

using Attributes = std::map<std::string, std::string>;

struct Metric {
  std::string Name;
  double Value = 0;
  int64_t Timestamp = 0;  // Unix seconds
  std::string Type;
  Attributes Attrs;
};
struct MetricPayload {
  std::vector<Metric> Metrics;
};
using MetricPayloads = std::vector<MetricPayload>;
// The metrics of a batch, their JSON body written at conversion.
struct EncodedMetrics {
  std::shared_ptr<const std::string> body;
  size_t metrics = 0;
};
struct Log {
  std::string Message;
  int64_t Timestamp = 0;
  Attributes Attrs;
};
struct LogPayload {
  Attributes Common;
  std::vector<Log> Logs;
};
using Event = std::map<std::string, std::string>;
struct EventPayload {
  std::vector<Event> Events;
  int64_t Timestamp = 0;  // of every event, in seconds
};

// Checks the attribute count of `kind` ("log", "metric") and cuts over-long names and values
// (with a warning each).
Result<void> CheckAttributes(Attributes& attrs, std::string_view kind, runtime::Logger& logger);
// The counted size of a log: 1, its message and every attribute name and value.
int64_t CheckLogSize(const Log& l);

std::string EncodeMetrics(const MetricPayloads& p);
std::string EncodeLogs(const LogPayload& p);
std::string EncodeEvents(const EventPayload& p);

// One request: metrics for the Metric API, logs for the Log API or events for the Event API.
using Request = std::variant<EncodedMetrics, LogPayload, EventPayload>;

class Pusher final : public frame::Destination<Request, Settings> {
 public:
  explicit Pusher(const Made& made);
  // The batch's metrics as one request, its logs in requests of about the log batch limit.
  Result<std::vector<output::Converted<Request>>> Convert(
      const model::Observations& batch, const model::PushOptions& options) override;
  // One POST to the API of the request's kind.
  output::SendOutcome Send(const Context& ctx, const Request& request) override;
  Result<void> SaveHealth(const Context& ctx,
                          const std::vector<model::HealthEntry>& entries) override;
  // Metrics left out: a number with no JSON form.
  int64_t NonFiniteDropped() const { return non_finite_.load(); }
  const std::string& log_endpoint() const { return log_endpoint_; }
  const std::string& metric_endpoint() const { return metric_endpoint_; }
  const std::string& event_endpoint() const { return event_endpoint_; }

 private:
  Result<void> Setup() override;
  Result<void> Alert(const model::AlertRecord& alert,
                     const model::ObservationAttributes& attributes) override;
  output::SendOutcome SubmitMetrics(const Context& ctx, const EncodedMetrics& encoded) const;
  output::SendOutcome SubmitLogs(const Context& ctx, const LogPayload& p) const;
  output::SendOutcome SubmitEvents(const Context& ctx, const EventPayload& p) const;
  Result<void> Submit(const Context& ctx, std::shared_ptr<const std::string> body,
                      std::string_view kind) const;

  std::string conf_id_;
  std::string log_endpoint_, metric_endpoint_, event_endpoint_;
  Attributes common_;
  output::CustomTemplates custom_tmpls_;
  std::shared_ptr<net::Client> metric_client_, log_client_, event_client_;
  mutable std::atomic<int64_t> non_finite_{0};
  frame::SizeHint metric_body_size_;
};

inline constexpr auto& NewPusher = frame::Make<Pusher>;

}  // namespace fq::destinations::newrelic
