// The workflow generation's InfluxDB destinations: metric observations and log lines (and
// alerts as log lines) written per group, one request per payload. The 1.x destination posts
// line protocol to "/write?db=<db>"; the 2.x one writes points through the store clients'
// InfluxDB 2 client to a bucket of an organisation. The type "influxdb" picks one by `version`.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fq/destinations/frame/destination.h"
#include "fq/model/records.h"
#include "fq/model/source_tags.h"
#include "fq/stores/influx/client.h"

namespace fq::destinations::influxdb {

inline constexpr uint32_t kDefaultPort = 8086;

struct Settings {
  std::string Version;  // "1.x"; "2.x" or empty: the 2.x destination
  std::string Endpoint;
  uint32_t Port = 0;
  std::string DB;
  std::optional<model::TLS> TLS;
  std::string Token;
  std::string HTTPUser;
  std::string HTTPPassword;
  std::string Organization;
  std::string Bucket;
};
const codec::Record<Settings>& DescribeRecord(const Settings*);

// The common part of every 1.x line of one payload.
struct Header {
  std::string Name;
  std::string Env;
  std::string Host;
  std::string Kind;
  std::string Source;
  // "<name>,env=..,host=..,kind=..[,source=..]": tags with an empty value are left out, the
  // source for the kind "system".
  std::string String() const;
};

// The common part of every 2.x point of one payload.
struct HeaderV2 {
  std::string Name;
  std::string Env;
  std::string HostName;
  std::string SourceType;
  std::string SourceName;
  std::string StatType;
  model::CustomSourceTags CustomSourceTags;
  std::string LogicalSource;
  std::string App;
  std::string Environment;
  std::string Region;
  std::map<std::string, std::string> MapToTags() const;
  int64_t ByteSizeCustomTags() const;
  int64_t ByteSize() const;
};

struct LogPayload {
  std::string Message;
  int64_t Timestamp = 0;  // Unix nanoseconds
  std::string FqacID;
};
struct MetricPayload {
  double Value = 0;
  int64_t Timestamp = 0;
};
struct TotalLogPayload {
  Header header;
  std::vector<LogPayload> entries;
};
struct TotalMetricPayload {
  Header header;
  std::vector<MetricPayload> entries;
};
struct TotalLogPayloadV2 {
  HeaderV2 header;
  std::vector<LogPayload> entries;
  int64_t ByteSize() const;
};
struct TotalMetricPayloadV2 {
  HeaderV2 header;
  std::vector<MetricPayload> entries;
  int64_t ByteSize() const;
};

// The 1.x bodies: one line per entry, each ending with a line feed.
std::string LogLines(const TotalLogPayload& p);
std::string MetricLines(const TotalMetricPayload& p);

// The 1.x write URL from the configured endpoint: its scheme and host name, the port (8086 for
// 0), the path "/write" and the query "db=<db>".
Result<std::string> WriteURL(std::string_view endpoint, uint32_t port, std::string_view db);

// The observations of a batch group as entries, by the destination's data sets; a metric
// value without a line-protocol form (NaN, an infinity) is left out and counted in `dropped`.
struct GroupEntries {
  std::vector<LogPayload> logs;
  std::vector<MetricPayload> metrics;
};
GroupEntries EntriesOf(const model::Features& f, const model::ObservationGroup& g,
                       std::atomic<int64_t>& dropped);

// One request of the 1.x destination: a group's log lines or its metric lines.
using Request = std::variant<TotalLogPayload, TotalMetricPayload>;
// One request of the 2.x destination: a group's log points or its metric points.
using RequestV2 = std::variant<TotalLogPayloadV2, TotalMetricPayloadV2>;

class Pusher final : public frame::Destination<Request, Settings> {
 public:
  Pusher(const Made& made, std::string endpoint);
  const std::string& endpoint() const { return endpoint_; }
  int64_t NonFiniteDropped() const { return non_finite_.load(); }
  // A request per group and data set: its logs, then its metrics.
  Result<std::vector<output::Converted<Request>>> Convert(
      const model::Observations& batch, const model::PushOptions& options) override;
  // One POST of the request's lines.
  output::SendOutcome Send(const Context& ctx, const Request& request) override;

 private:
  Result<void> Alert(const model::AlertRecord& alert,
                     const model::ObservationAttributes& attributes) override;
  Result<std::optional<model::StreamStats>> SubmitMetrics(const Context& ctx,
                                                          const TotalMetricPayload& p) const;
  Result<std::optional<model::StreamStats>> SubmitLogs(const Context& ctx,
                                                       const TotalLogPayload& p) const;
  Result<void> Submit(const Context& ctx, std::string body) const;

  std::string endpoint_;
  mutable std::atomic<int64_t> non_finite_{0};
};

Result<std::shared_ptr<Pusher>> NewPusher(const frame::View& view, const model::Features& features,
                                          std::string_view name, const Settings& settings);

class PusherV2 final : public frame::Destination<RequestV2, Settings> {
 public:
  PusherV2(const Made& made, std::string endpoint);
  const std::string& endpoint() const { return endpoint_; }
  int64_t NonFiniteDropped() const { return non_finite_.load(); }
  // A request per group and data set: its logs, then its metrics.
  Result<std::vector<output::Converted<RequestV2>>> Convert(
      const model::Observations& batch, const model::PushOptions& options) override;
  // One write of the request's points to the bucket.
  output::SendOutcome Send(const Context& ctx, const RequestV2& request) override;

 private:
  friend Result<std::shared_ptr<PusherV2>> NewPusherV2(const frame::View&, const model::Features&,
                                                       std::string_view, const Settings&);
  Result<void> Alert(const model::AlertRecord& alert,
                     const model::ObservationAttributes& attributes) override;
  Result<std::optional<model::StreamStats>> Write(const Context& ctx,
                                                  const std::vector<stores::influx::Point>& points,
                                                  int64_t bytes, size_t lines) const;
  Result<void> StopExtras(const Context& deadline) override;

  std::string endpoint_;
  std::shared_ptr<stores::influx::DefaultClient> influx_;
  mutable std::atomic<int64_t> non_finite_{0};
};

Result<std::shared_ptr<PusherV2>> NewPusherV2(const frame::View& view,
                                              const model::Features& features,
                                              std::string_view name, const Settings& settings);

}  // namespace fq::destinations::influxdb
