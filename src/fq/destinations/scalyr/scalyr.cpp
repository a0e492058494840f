/*
 * Turns observation batches and alerts into plain-text POSTs. Convert sorts a batch into two maps
 * keyed by LogHeader, and each non-empty map becomes one item; Alert goes around Convert and
 * queues a one-line log item itself. Send picks SubmitLogs or SubmitMetrics by the variant's
 * alternative, and both build one request per header with Upload and pass them to SendAll. A
 * failed upload round fails the whole item and yields no stats.
 */
#include "fq/destinations/scalyr/scalyr.h"

#include <utility>

#include "fq/base/format.h"

namespace fq::destinations::scalyr {
namespace {

// Uploads of one item in flight at once.
constexpr int kFanOut = 30;

frame::Values Frame() {
  frame::Values v;
  v.name_format = "Scalyr-Pusher:%s";
  v.core.streamer_name = "Scalyr";
  v.client_name = {"scalyr"};
  v.total_timeout = std::chrono::seconds(15);
  v.request_timeout = std::chrono::seconds(5);
  v.initial_interval = std::chrono::milliseconds(5);
  v.core.refuses_when_stopped = false;
  return v;
}

}  // namespace

// The pointer only selects the overload and is not read, so null will do. The record is built on
// the first call and lives on, which keeps the returned reference valid.
const codec::Record<Settings>& DescribeRecord(const Settings*) {
  static const auto r = codec::Record<Settings>("ScalyrSettings")
                            .Field("endpoint", "Endpoint", &Settings::Endpoint, codec::kSecret)
                            .Done();
  return r;
}

Pusher::Pusher(const Made& made) : Destination(made, Frame()) {}

Result<void> Pusher::Check(frame::View&, const Settings& settings) {
  if (!settings.Endpoint.starts_with("http://") && !settings.Endpoint.starts_with("https://")) {
    // Only the host goes into the error, since the path or query may hold the token.
    return Errorf("scalyr endpoint %q is not an http or https URL",
                  net::RedactURLToHost(settings.Endpoint));
  }
  return Ok();
}

// Three lines under two headers plus one metric value give two items: a LogLines of two keys and a
// MetricValues of one. A batch with nothing to send gives an empty vector, which is not an error.
Result<std::vector<output::Converted<Request>>> Pusher::Convert(const model::Observations& batch,
                                                                const model::PushOptions&) {
  LogLines lines;
  MetricValues values;
  const std::string host = rt().HostName();
  for (const auto& g : batch.Groups) {
    if (!g || !g->Attributes) continue;
    const auto& a = *g->Attributes;
    for (const auto& op : g->Observations) {
      if (!op) continue;
      const model::Observation& o = *op;
      // LogType starts empty and is filled for lines only, so a metric's header never splits by
      // log type.
      LogHeader h{a.Name, host, a.SourceName, a.SourceType, ""};
      // The message test comes first: an observation that passes both tests goes out as a line,
      // not as a value. The dereferences of StringValue and FloatValue rest on these tests.
      if (CanSendAsMessage(o, a.LogType)) {
        h.LogType = a.LogType;
        // A line "timeout" with the tag at "12" is sent as "timeout [12]".
        auto it = o.Tags.find("pattern_count");
        lines[h].push_back(it == o.Tags.end() ? *o.StringValue
                                              : Sprintf("%s [%s]", *o.StringValue, it->second));
      } else if (CanSendAsMetric(o, a.Name)) {
        // One value per header: 1.5 followed by 2.0 under the same header leaves 2.0.
        values[h] = *o.FloatValue;
      }
    }
  }
  // Each request's lines by data type: a header's log type, a value's "metric" or "heartbeat".
  frame::LineCounts line_counts, value_counts;
  // Counted before the maps are moved out below. Two headers of log type "app" with 2 and 3 lines
  // give "app" a count of 5.
  for (const auto& [h, texts] : lines) line_counts[h.LogType] += static_cast<int64_t>(texts.size());
  // Counts headers, which equals the values sent, not the observations read.
  for (const auto& [h, v] : values) ++value_counts[h.Name == "heartbeat" ? "heartbeat" : "metric"];
  std::vector<output::Converted<Request>> out;
  if (!lines.empty()) out.emplace_back(std::move(lines), std::move(line_counts));
  if (!values.empty()) out.emplace_back(std::move(values), std::move(value_counts));
  return out;
}

// The alert travels as a log line, so it takes the SubmitLogs path; its header's log type and its
// line count are both filed under "alert".
Result<void> Pusher::Alert(const model::AlertRecord& alert, const model::ObservationAttributes&) {
  LogLines one;
  one[LogHeader{alert.MetricName, rt().HostName(), alert.SourceName, alert.SourceType, "alert"}]
      .push_back(Sprintf("FQAC:%s,MetricName:%s", alert.FQAC, alert.MetricName));
  return QueueRequest(output::Converted<Request>(std::move(one), {{"alert", 1}}), {});
}

// Builds the request without sending it. Metrics pass false for with_log_type because their
// LogType is empty, and so the header is left out.
net::Request Pusher::Upload(const Context& ctx, const LogHeader& h, std::string body,
                            bool with_log_type) const {
  net::Request req = net::NewRequest("POST", settings_.Endpoint, std::move(body));
  req.ctx = ctx;
  req.header.Set("Content-Type", "text/plain");
  req.header.Set("server-host", rt().HostName());
  req.header.Set("server-source", h.Source);
  req.header.Set("server-type", h.Type);
  req.header.Set("server-name", h.Name);
  if (with_log_type) req.header.Set("server-logType", h.LogType);
  return req;
}

// Sends at most kFanOut requests at once; `what` ends the label, as in "name/logs".
Result<void> Pusher::SendAll(std::vector<net::Request> requests, std::string_view what) const {
  const net::Client& c = *client();
  auto sent = net::FanOut(
      logger(), [this, &c](const net::Request& r) { return SendRequest(c, r, "scalyr"); },
      std::move(requests), kFanOut, Sprintf("%s/%s", c.Name(), what));
  // The endpoint is blanked out of the error before it leaves, since it may carry the token.
  if (!sent) return std::unexpected(frame::Redact(sent.error(), {settings_.Endpoint}));
  return Ok();
}

output::SendOutcome Pusher::Send(const Context& ctx, const Request& request) {
  // A URL no request can be made of: nothing of the item is sent, and no attempt would do better.
  if (auto r = net::CheckRequestURL(settings_.Endpoint); !r) {
    return output::SendOutcome::Permanent(frame::Redact(r.error(), {settings_.Endpoint}));
  }
  if (const auto* lines = std::get_if<LogLines>(&request)) {
    return output::SendOutcome::Of(SubmitLogs(ctx, *lines));
  }
  return output::SendOutcome::Of(SubmitMetrics(ctx, std::get<MetricValues>(request)));
}

// Joins each header's lines into one body. Lines "ab" and "cde" make "ab\ncde": 6 bytes, the
// newline included, and 2 lines.
Result<std::optional<model::StreamStats>> Pusher::SubmitLogs(const Context& ctx,
                                                             const LogLines& lines) const {
  // An empty optional is success with nothing sent, hence no stats.
  if (lines.empty()) return std::optional<model::StreamStats>();
  std::vector<net::Request> requests;
  int64_t bytes = 0;
  int64_t count = 0;
  for (const auto& [h, ls] : lines) {
    std::string body;
    for (size_t i = 0; i < ls.size(); ++i) {
      if (i > 0) body.push_back('\n');
      body += ls[i];
    }
    bytes += static_cast<int64_t>(body.size());
    count += static_cast<int64_t>(ls.size());
    requests.push_back(Upload(ctx, h, std::move(body), true));
  }
  // Stats are made only after every request is through, so a failure reports none.
  if (auto sent = SendAll(std::move(requests), "logs"); !sent) return std::unexpected(sent.error());
  model::StreamStats stats;
  stats.NumBytes = static_cast<int32_t>(bytes);
  stats.NumRawBytes = static_cast<int32_t>(bytes);
  stats.NumLines = static_cast<int32_t>(count);
  return std::optional<model::StreamStats>(std::move(stats));
}

// Each value is its own body with six decimals: 1.5 is sent as "1.500000" and counts 8 bytes.
// NumLines is the number of headers.
Result<std::optional<model::StreamStats>> Pusher::SubmitMetrics(const Context& ctx,
                                                                const MetricValues& values) const {
  if (values.empty()) return std::optional<model::StreamStats>();
  std::vector<net::Request> requests;
  int64_t bytes = 0;
  for (const auto& [h, v] : values) {
    std::string body = Sprintf("%f", v);
    bytes += static_cast<int64_t>(body.size());
    requests.push_back(Upload(ctx, h, std::move(body), false));
  }
  const auto n = static_cast<int32_t>(values.size());
  if (auto sent = SendAll(std::move(requests), "metrics"); !sent) {
    return std::unexpected(sent.error());
  }
  model::StreamStats stats;
  stats.NumBytes = static_cast<int32_t>(bytes);
  stats.NumRawBytes = static_cast<int32_t>(bytes);
  stats.NumLines = n;
  return std::optional<model::StreamStats>(std::move(stats));
}

}  // namespace fq::destinations::scalyr
