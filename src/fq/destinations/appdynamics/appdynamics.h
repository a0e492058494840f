// The workflow generation's AppDynamics destination: metrics, logs and alerts to the analytics
// events API, published into two custom event schemas of the account (one for metrics, one
// for logs). Each destination creates its schemas once, from the first payload of the kind,
// and tries again with a later batch when the schema request failed.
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

namespace fq::destinations::appdynamics {

// The events API hosts by region; the "NA" one is the default of the host setting.
const std::map<std::string, std::string, std::less<>>& RegionHosts();

inline constexpr size_t kMaxAttributes = 255;
inline constexpr size_t kMaxNameBytes = 4000;
inline constexpr size_t kMaxValueBytes = 4000;
inline constexpr int64_t kMaxChunkBytes = 4'500'000;
inline constexpr int64_t kMaxChunkCount = 10'000;
inline constexpr std::string_view kContentType = "application/vnd.appd.events+json;v=2";

struct Settings {
  std::string Host;
  std::string GlobalAccountName;
  std::string APIKey;
  std::string SchemaName;
  std::map<std::string, std::string> CustomTags;
};
const codec::Record<Settings>& DescribeRecord(const Settings*);

using Attributes = std::map<std::string, std::string>;

struct MetricData {
  std::string Name;
  double Value = 0;
  int64_t Timestamp = 0;  // Unix seconds
  Attributes Attrs;
};
struct LogData {
  std::string Message;
  int64_t Timestamp = 0;  // Unix seconds
  Attributes Attrs;
  std::shared_ptr<const Attributes> Common;
};
using MetricPayloads = std::vector<MetricData>;
using LogPayloads = std::vector<LogData>;
// A schema: field name to type name.
struct MetricSchema {
  std::map<std::string, std::string> Fields;
};
struct LogSchema {
  std::map<std::string, std::string> Fields;
};
// One request: a schema, or a chunk of metric or log events.
using Request = std::variant<MetricSchema, LogSchema, MetricPayloads, LogPayloads>;

Result<void> CheckAttributes(Attributes& attrs, std::string_view kind, runtime::Logger& logger);
int64_t CheckMetricSize(const MetricData& m);
int64_t CheckLogSize(const LogData& l);
MetricSchema CreateMetricSchema(const MetricData& first);
LogSchema CreateLogSchema(const LogData& first);

// Cuts payloads of the given estimated sizes into chunks: a running size over the byte budget,
// or a running count reaching the count limit, closes the open chunk (even an empty one).
// Returns the chunks as index ranges [begin, end).
std::vector<std::pair<size_t, size_t>> Chunk(const std::vector<int64_t>& sizes);

// The bodies: JSON with sorted keys; data elements flattened one level ("attributes_<k>").
std::string EncodeMetrics(const MetricPayloads& p);
std::string EncodeLogs(const LogPayloads& p);
std::string EncodeSchema(const std::map<std::string, std::string>& fields);

class Pusher final : public frame::Destination<Request, Settings> {
 public:
  explicit Pusher(const Made& made);
  const std::string& metric_endpoint() const { return metric_endpoint_; }
  const std::string& log_endpoint() const { return log_endpoint_; }
  const std::string& metric_schema_endpoint() const { return metric_schema_endpoint_; }
  const std::string& log_schema_endpoint() const { return log_schema_endpoint_; }
  bool metric_schema_sent() const { return metric_schema_.load() == kSent; }
  bool log_schema_sent() const { return log_schema_.load() == kSent; }
  int64_t NonFiniteDropped() const { return non_finite_.load(); }
  // The metric chunks, then the log chunks; a kind's schema, when it has not gone out yet, is
  // queued ahead of them. An event with too many attributes fails the batch, the rest of it
  // sent all the same.
  Result<std::vector<output::Converted<Request>>> Convert(
      const model::Observations& batch, const model::PushOptions& options) override;
  // One POST of a schema or of a chunk's events; a schema that went out is not sent again.
  output::SendOutcome Send(const Context& ctx, const Request& request) override;

 private:
  Result<void> Setup() override;
  // States of a schema of this destination.
  enum SchemaState : int { kNotSent = 0, kInFlight = 1, kSent = 2 };

  Result<void> Alert(const model::AlertRecord& alert,
                     const model::ObservationAttributes& attributes) override;
  Result<void> Submit(const Context& ctx, std::string body, const std::string& url,
                      std::string_view kind) const;
  // Sends a schema and marks it sent, or not sent when it failed; `trace_format` shows its body.
  output::SendOutcome SendSchema(const Context& ctx,
                                 const std::map<std::string, std::string>& fields,
                                 const std::string& url, std::atomic<int>& state,
                                 std::string_view trace_format);
  // Sends the events' `body` of `count` events.
  output::SendOutcome SendEvents(const Context& ctx, std::string body, size_t count,
                                 const std::string& url, std::string_view kind) const;

  std::string conf_id_;
  std::string metric_endpoint_, log_endpoint_, metric_schema_endpoint_, log_schema_endpoint_;
  std::shared_ptr<const Attributes> common_;
  output::CustomTemplates custom_tmpls_;
  std::atomic<int> metric_schema_{kNotSent}, log_schema_{kNotSent};
  mutable std::atomic<int64_t> non_finite_{0};
};

inline constexpr auto& NewPusher = frame::Make<Pusher>;

}  // namespace fq::destinations::appdynamics
