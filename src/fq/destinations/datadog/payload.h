// The records the agent sends to Datadog and the three sends that carry them: series to the
// series API, gzip-compressed logs to the log intake, one event to the events API. The
// workflow destination and the graph's Datadog output both build these records and call these
// submitters with their own endpoints and client.
//
//   Endpoints e = MakeEndpoints({.api_key = key}, runtime::Hostname());
//   auto stats = SubmitLogs(ctx, logs, e, client);
//
// The API key travels in the endpoints: errors come back with it masked.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <span>
#include <variant>
#include <vector>

#include "fq/base/context.h"
#include "fq/base/error.h"
#include "fq/codec/record.h"
#include "fq/model/store_records.h"
#include "fq/net/client.h"
#include "fq/output/sender.h"
#include "fq/output/streamer.h"

namespace fq::destinations::datadog {

// The vendor's default hosts, used when a host setting is empty.
inline constexpr std::string_view kDefaultLogHost = "http-intake.logs.datadoghq.com";
inline constexpr std::string_view kDefaultAPIHost = "api.datadoghq.com";

struct Series {
  std::string Metric{};
  std::vector<std::vector<double>> Points{};  // [Unix seconds, value]
  std::string Type{};
  int64_t Interval = 0;
  std::string Host{};
  std::vector<std::string> Tags{};  // "name:value"
};
const codec::Record<Series>& DescribeRecord(const Series*);

struct Metrics {
  std::vector<Series> List{};
};
const codec::Record<Metrics>& DescribeRecord(const Metrics*);

struct Log {
  std::string Message{};
  std::string Tags{};  // joined with ","
  std::string Source{};
  std::string SourceName{};
  std::string Host{};
  std::string Service{};
  std::string Level{};
  std::string DataType{};  // for the statistics only, never sent
};
const codec::Record<Log>& DescribeRecord(const Log*);

using Logs = std::vector<Log>;

struct Event {
  std::string AggregationKey{};
  std::string AlertType{};
  int64_t DateHappened = 0;
  std::string DeviceName{};
  std::string Host{};
  std::string Priority{};
  int64_t RelatedEventID = 0;
  std::string SourceTypeName{};
  std::vector<std::string> Tags{};
  std::string Text{};
  std::string Title{};
};
const codec::Record<Event>& DescribeRecord(const Event*);

struct PatternCountMessage {
  std::string Message{};
  double SentimentScore = 0;
  uint64_t PatternCount = 0;
};
const codec::Record<PatternCountMessage>& DescribeRecord(const PatternCountMessage*);

struct PatternSampleMessage {
  std::string Message{};
  std::string Pattern{};
  uint64_t PatternCount = 0;
  double SentimentScore = 0;
};
const codec::Record<PatternSampleMessage>& DescribeRecord(const PatternSampleMessage*);

struct Hosts {
  std::string api_key{};
  std::string log_host{};     // empty: kDefaultLogHost
  std::string metric_host{};  // empty: kDefaultAPIHost
  std::string event_host{};   // empty: kDefaultAPIHost
};

struct Endpoints {
  std::string log{};
  std::string metric{};
  std::string event{};
  std::string api_key{};  // masked wherever an endpoint shows in an error
};
Endpoints MakeEndpoints(const Hosts& hosts, std::string_view host_name);

// A series request body ({"series":[...]}) and what its statistics count: bytes and records
// by kind (0: metrics, 1: "heartbeat" series).
struct SeriesBody {
  std::shared_ptr<const std::string> body;
  int64_t series = 0;
  int64_t kind_bytes[2] = {0, 0};
  int64_t kind_lines[2] = {0, 0};
};
// The body of `m`, as sent; an error when a series has no JSON form.
Result<SeriesBody> EncodeSeriesBody(const Metrics& m);

// The JSON texts of single records, as sent.
Result<std::string> EncodeSeries(const Series& s);
Result<std::string> EncodeLog(const Log& l);
Result<std::string> EncodeEvent(const Event& e);

using Stats = Result<std::optional<model::StreamStats>>;

// Posts a series body and judges the answer (2xx).
Stats SubmitSeriesBody(const Context& ctx, const SeriesBody& b, const Endpoints& e,
                       const net::Client& client);
// Each renders the body, posts it and judges the answer (2xx).
Stats SubmitMetrics(const Context& ctx, const Metrics& m, const Endpoints& e,
                    const net::Client& client);
Stats SubmitLogs(const Context& ctx, const Logs& logs, const Endpoints& e,
                 const net::Client& client);
Stats SubmitEvent(const Context& ctx, const Event& ev, const Endpoints& e,
                  const net::Client& client);

// Logs as the output buffer keeps them: one JSON line per record after its data type.
Result<std::string> EncodeStoredLogs(const Logs& logs);
Result<Logs> DecodeStoredLogs(std::string_view text);

// What one send carries, in both generations: series written at conversion, series still to
// write (read back from the output buffer), logs, or an event.
using Request = std::variant<SeriesBody, Metrics, Logs, Event>;

// Sends `request` to its endpoint.
output::SendOutcome Submit(const Context& ctx, const Request& request, const Endpoints& e,
                           const net::Client& client);
// The output buffer's kinds of request: "datadog_metrics" (series bodies are kept as their text,
// read back as the body of the series they hold), "datadog_logs" and "datadog_event".
std::span<const std::string_view> RequestTypeNames();
size_t RequestTypeIndex(const Request& request);
Result<std::string> EncodeRequest(const Request& request);
Result<Request> DecodeRequest(size_t type_index, std::string_view bytes);

}  // namespace fq::destinations::datadog
