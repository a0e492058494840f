/*
 * Turns metric observations into OpenMetrics text and posts it over HTTP, by two routes.
 * Pusher::Convert writes a batch straight into one shared body and Pusher::Send posts it, while
 * SubmitMetrics takes finished samples, renders them with Body and posts them through the caller's
 * send function. Both routes write the same lines, close with "# EOF" and send nothing when there
 * are no samples. Setup has to fill the tag templates before Convert reads them.
 */
#include "fq/destinations/openmetrics/openmetrics.h"

#include <utility>

#include "fq/base/backoff.h"
#include "fq/base/format.h"
#include "fq/destinations/frame/encode.h"
#include "fq/output/config_id.h"

namespace fq::destinations::openmetrics {
namespace {

frame::Values Frame() {
  frame::Values v;
  v.name_format = "OpenMetrics-Pusher:%s";
  v.core.streamer_name = "OpenMetrics";
  v.client_name = {"openmetrics"};
  v.total_timeout = std::chrono::seconds(15);
  v.request_timeout = std::chrono::seconds(5);
  v.initial_interval = std::chrono::milliseconds(20);
  v.alert_checks_running = false;
  v.alert_checks_data_set = false;
  v.alert_requires_capture = false;
  return v;
}

}  // namespace

// The static is built once, on the first call, and lives until the process ends, so the returned
// reference stays valid. The pointer is not read and only picks the overload.
const codec::Record<Settings>& DescribeRecord(const Settings*) {
  static const auto r = codec::Record<Settings>("OpenMetricsSettings")
                            .Field("endpoint", "Endpoint", &Settings::Endpoint)
                            .Field("custom_tags", "CustomTags", &Settings::CustomTags)
                            .Done();
  return r;
}

std::string Body(const PromMetrics& metrics) {
  std::string body;
  // 128 bytes a metric is only a starting size: 10 metrics reserve 1280, and longer lines make the
  // string grow.
  body.reserve(metrics.size() * 128);
  for (const auto& m : metrics) body += m.String(/*with_timestamp=*/false, /*with_line_feed=*/true);
  body += "# EOF";
  return body;
}

Result<std::optional<model::StreamStats>> SubmitMetrics(const Context& ctx,
                                                        const PromMetrics& metrics,
                                                        std::string_view endpoint,
                                                        const SendFn& send,
                                                        runtime::Logger& logger) {
  if (metrics.empty()) return std::optional<model::StreamStats>();
  std::string body = Body(metrics);
  // Taken before the body is moved into the request, which leaves nothing here to measure.
  const auto size = static_cast<int32_t>(body.size());
  logger.Trace("Sending %d metrics to %s", metrics.size(), net::RedactURL(endpoint));
  logger.Trace("Metrics: %s", body);
  auto req = net::NewCheckedRequest("POST", std::string(endpoint), std::move(body));
  // Every attempt would fail alike: not to be tried again.
  if (!req) return std::unexpected(MarkNonRetryable(frame::Redact(req.error(), {endpoint})));
  req->ctx = ctx;
  if (auto sent = send(std::move(*req)); !sent) return std::unexpected(sent.error());
  model::StreamStats stats;
  stats.NumBytes = size;
  stats.NumLines = static_cast<int32_t>(metrics.size());
  return std::optional<model::StreamStats>(std::move(stats));
}

Pusher::Pusher(const Made& made)
    : Destination(made, Frame()), conf_id_(output::PublicConfigID(made.view.output.config_id)) {}

Result<void> Pusher::Setup() { return ParseCustomTags("OpenMetrics", custom_tmpls_); }

Result<std::vector<output::Converted<Lines>>> Pusher::Convert(const model::Observations& batch,
                                                              const model::PushOptions&) {
  // The lines go into the body as the batch is read, through one metric whose label map keeps
  // its nodes from line to line.
  std::string body;
  body.reserve(body_size_.Get());
  size_t lines = 0;
  metrics::exp::PromMetric m;
  const std::string& host = rt().HostName();
  for (const auto& g : batch.Groups) {
    if (!g || !g->Attributes) continue;
    const frame::GroupGates gates = Gates(*g->Attributes);
    std::map<std::string, std::string> rendered;
    // Custom tags are rendered once per group, with no single observation passed in, so the lines
    // of a group share the same rendered values.
    if (!custom_tmpls_.empty()) {
      const Value data =
          output::ParseTemplateDataFromObservation(g.get(), nullptr, tag(), host, conf_id_);
      rendered = output::ParseTagTemplate(custom_tmpls_, false, data);
    }
    m.Name = g->Attributes->Name;
    for (const auto& op : g->Observations) {
      if (!op || !gates.Metric(*op)) continue;
      // The observation's tags win over the rendered custom tags.
      m.Labels = op->Tags;
      // emplace leaves an existing key alone: tags {host: a} with rendered {host: b, env: x} give
      // {host: a, env: x}.
      for (const auto& [k, v] : rendered) m.Labels.emplace(k, v);
      // Read without a test here: gates.Metric must have kept out observations that carry no float
      // value.
      m.Value = *op->FloatValue;
      m.Timestamp = op->Timestamp;
      if (logger().TraceOn())
        logger().Trace("Record name of metric is: %s", m.String(false, false));
      body += m.String(/*with_timestamp=*/false, /*with_line_feed=*/true);
      ++lines;
    }
  }
  std::vector<output::Converted<Lines>> out;
  // Without this return a batch with no metrics would still yield an item holding just "# EOF".
  if (lines == 0) return out;
  body += "# EOF";
  // Feeds the hint that the reserve at the top of Convert reads for a later batch.
  body_size_.Put(body.size());
  out.emplace_back(Lines{std::make_shared<const std::string>(std::move(body)), lines},
                   std::map<std::string, int64_t>{{"metric", static_cast<int64_t>(lines)}});
  return out;
}

output::SendOutcome Pusher::Send(const Context& ctx, const Lines& lines) {
  if (lines.lines == 0 || !lines.body) return output::SendOutcome::Sent();
  const auto size = static_cast<int32_t>(lines.body->size());
  logger().Trace("Sending %d metrics to %s", lines.lines, net::RedactURL(settings_.Endpoint));
  logger().Trace("Metrics: %s", *lines.body);
  auto req = frame::NewCheckedSharedRequest("POST", settings_.Endpoint, lines.body);
  // A request that cannot be built would fail the same way on each attempt, hence Permanent; a
  // failed send below is a Failure instead. Both errors pass through Redact, as their text may
  // contain the endpoint.
  if (!req) {
    return output::SendOutcome::Permanent(frame::Redact(req.error(), {settings_.Endpoint}));
  }
  req->ctx = ctx;
  if (auto sent = SendRequest(*client(), std::move(*req), "openmetrics"); !sent) {
    return output::SendOutcome::Failure(frame::Redact(sent.error(), {settings_.Endpoint}));
  }
  model::StreamStats stats;
  stats.NumBytes = size;
  stats.NumLines = static_cast<int32_t>(lines.lines);
  return output::SendOutcome::Sent(std::move(stats));
}

}  // namespace fq::destinations::openmetrics
