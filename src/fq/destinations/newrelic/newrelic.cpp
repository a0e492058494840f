/*
 * Turns observation batches, alerts and health entries into HTTP posts for three intake APIs.
 * Convert builds requests from a batch, while Alert and SaveHealth build theirs directly, and all
 * of them go through QueueRequest. Send later picks a Submit function by the request's variant
 * type, and those meet in Submit, which chooses the endpoint and client and sets the headers. The
 * constructor works out the endpoints and the common attributes; Setup must have made the clients
 * and parsed the custom tags before anything is converted or sent. Metric bodies are encoded in
 * Convert, log and event bodies at send time.
 */
#include "fq/destinations/newrelic/newrelic.h"

#include <cmath>
#include <utility>

#include "fq/base/backoff.h"
#include "fq/base/format.h"
#include "fq/base/multierr.h"
#include "fq/codec/gzip.h"
#include "fq/codec/json.h"
#include "fq/destinations/frame/encode.h"
#include "fq/destinations/frame/events.h"
#include "fq/destinations/frame/partial_batch.h"
#include "fq/model/source_tags.h"
#include "fq/output/config_id.h"

namespace fq::destinations::newrelic {
namespace {

frame::Values Frame() {
  frame::Values v;
  v.name_format = "NewRelic-Pusher:%s";
  v.core.streamer_name = "NewRelic";
  v.client_name = {};  // three clients of its own
  v.total_timeout = std::chrono::seconds(15);
  v.request_timeout = std::chrono::seconds(5);
  v.initial_interval = std::chrono::milliseconds(5);
  v.core.refuses_when_stopped = false;
  return v;
}

// Works for both the Attributes map and frame::FieldViews, as it needs just empty() and iteration
// over name and value pairs. The caller must have an object open; an empty list writes no
// "attributes" key at all.
template <class Attrs>
void WriteAttributesOf(codec::JsonWriter& w, const Attrs& attrs) {
  if (attrs.empty()) return;
  w.Key("attributes");
  w.BeginObject();
  for (const auto& [k, v] : attrs) {
    w.Key(k);
    w.String(v);
  }
  w.EndObject();
}

}  // namespace

const codec::Record<Settings>& DescribeRecord(const Settings*) {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const auto r = codec::Record<Settings>("NewRelicSettings")
                            .Field("api_key", "APIKey", &Settings::APIKey, codec::kSecret)
                            .Field("account_name", "AccountName", &Settings::AccountName)
                            .Field("log_host", "LogHost", &Settings::LogHost)
                            .Field("metric_host", "MetricHost", &Settings::MetricHost)
                            .Field("event_host", "EventHost", &Settings::EventHost)
                            .Field("alert_as_event", "AlertAsEvent", &Settings::AlertAsEvent)
                            .Field("alert_as_log", "AlertAsLog", &Settings::AlertAsLog)
                            .Field("custom_tags", "CustomTags", &Settings::CustomTags)
                            .Field("host", "Host", &Settings::Host)
                            .Done();
  return r;
}

// Picks the count limit by kind and leaves the work to frame::LimitAttributes. A kind other than
// "log" or "metric", such as "event", is an error and leaves attrs untouched.
Result<void> CheckAttributes(Attributes& attrs, std::string_view kind, runtime::Logger& logger) {
  size_t max = 0;
  if (kind == "log") {
    max = kMaxLogAttributes;
  } else if (kind == "metric") {
    max = kMaxMetricAttributes;
  } else {
    return Errorf("undefined submitType: %s", kind);
  }
  return frame::LimitAttributes(attrs, kind, {max, kMaxNameBytes, kMaxValueBytes}, logger);
}

// A message "abc" with the attribute env=prod counts 1 + 3 + 3 + 4 = 11. JSON punctuation, the
// timestamp and the payload's common attributes are not counted, so the encoded body is larger
// than the sum of these sizes.
int64_t CheckLogSize(const Log& l) {
  int64_t n = 1 + static_cast<int64_t>(l.Message.size());
  for (const auto& [k, v] : l.Attrs) n += static_cast<int64_t>(k.size() + v.size());
  return n;
}

// Convert writes this same layout directly from its views, so a change of layout has to be made in
// both places. Here the type is left out when empty; Convert writes "gauge".
std::string EncodeMetrics(const MetricPayloads& payloads) {
  std::string out;
  codec::JsonWriter w(out);
  w.BeginArray();
  for (const auto& p : payloads) {
    w.BeginObject();
    w.Key("metrics");
    w.BeginArray();
    for (const auto& m : p.Metrics) {
      w.BeginObject();
      w.Key("name");
      w.String(m.Name);
      w.Key("value");
      w.Float(m.Value);
      w.Key("timestamp");
      w.Int(m.Timestamp);
      if (!m.Type.empty()) {
        w.Key("type");
        w.String(m.Type);
      }
      WriteAttributesOf(w, m.Attrs);
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  w.Finish();
  return out;
}

// The payload becomes an array with one object, in which the common attributes stand once for all
// its logs instead of being repeated in each. With no common attributes, "common" is still
// written, as an empty object.
std::string EncodeLogs(const LogPayload& p) {
  std::string out;
  codec::JsonWriter w(out);
  w.BeginArray();
  w.BeginObject();
  w.Key("common");
  w.BeginObject();
  WriteAttributesOf(w, p.Common);
  w.EndObject();
  w.Key("logs");
  w.BeginArray();
  for (const auto& l : p.Logs) {
    w.BeginObject();
    w.Key("message");
    w.String(l.Message);
    w.Key("timestamp");
    w.Int(l.Timestamp);
    WriteAttributesOf(w, l.Attrs);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  w.EndArray();
  w.Finish();
  return out;
}

std::string EncodeEvents(const EventPayload& p) {
  std::string out;
  codec::JsonWriter w(out);
  w.BeginArray();
  for (const auto& e : p.Events) {
    w.BeginObject();
    for (const auto& [k, v] : e) {
      w.Key(k);
      // The text stored under "timestamp" is ignored: the key marks where the payload's shared
      // time goes, written as a number. An event without the key gets no time.
      if (k == "timestamp") {
        w.Int(p.Timestamp);
      } else {
        w.String(v);
      }
    }
    w.EndObject();
  }
  w.EndArray();
  w.Finish();
  return out;
}

Pusher::Pusher(const Made& made)
    : Destination(made, Frame()), conf_id_(output::PublicConfigID(made.view.output.config_id)) {
  auto or_default = [](const std::string& v, std::string_view d) {
    return v.empty() ? std::string(d) : v;
  };
  // The event endpoint stays empty when alerts are not sent as events; Alert tests the same flag
  // before it queues an EventPayload.
  if (settings_.AlertAsEvent) {
    event_endpoint_ =
        Sprintf("https://%s/v1/accounts/%s/events",
                or_default(settings_.EventHost, kDefaultEventHost), settings_.AccountName);
  }
  log_endpoint_ = Sprintf("https://%s/log/v1", or_default(settings_.LogHost, kDefaultLogHost));
  metric_endpoint_ =
      Sprintf("https://%s/metric/v1", or_default(settings_.MetricHost, kDefaultMetricHost));
  // Has to follow the assignments above, which would otherwise overwrite it. Outside a
  // configuration test, Host has no effect on the endpoints.
  if (made.view.output.running_config_test && !settings_.Host.empty()) {
    log_endpoint_ = metric_endpoint_ = event_endpoint_ = settings_.Host;
  }
  // Read once here, so the tag and host name stay fixed for the pusher's life. Log payloads carry
  // these in their common part, metrics among their own attributes.
  common_ = {{"env", made.view.output.tag}, {"host", made.view.output.HostName()}};
}

Result<void> Pusher::Setup() {
  // Comes first so that a bad tag template ends Setup before any client is made.
  if (auto r = ParseCustomTags("NewRelic", custom_tmpls_); !r) return std::unexpected(r.error());
  metric_client_ = MakeClient({"newrelic", "metric"});
  log_client_ = MakeClient({"newrelic", "log"});
  event_client_ = MakeClient({"newrelic", "event"});
  core().extra_clients = {metric_client_, log_client_, event_client_};
  return Ok();
}

Result<std::vector<output::Converted<Request>>> Pusher::Convert(const model::Observations& batch,
                                                                const model::PushOptions& options) {
  multierr::Error errs;
  // The metrics are written into their body as the batch is read.
  std::string body;
  // The hint comes from body sizes recorded at the end of earlier conversions and spares regrowing
  // the string; it does not limit the body.
  body.reserve(metric_body_size_.Get());
  size_t metric_count = 0;
  // Stays empty until a metric passes all checks, so a batch without metrics leaves the body
  // empty.
  std::optional<codec::JsonWriter> w;
  frame::FieldViews attrs;
  // Declared outside the loops because attrs holds views into these strings, which must live until
  // the metric has been written.
  std::map<std::string, std::string> rendered;
  // Starts with one empty batch so that back() is valid from the first log. batch_lines grows in
  // step with it: the same index means the same request.
  std::vector<std::vector<Log>> batches(1);
  std::vector<frame::LineCounts> batch_lines(1);  // each log batch's lines by data type
  frame::LineCounts metric_lines;
  int64_t total = 0;
  const int64_t now = frame::UnixSecondsNow(rt());
  for (const auto& g : batch.Groups) {
    if (!g || !g->Attributes) continue;
    const frame::GroupGates gates = Gates(*g->Attributes);
    // A group named "latency" is sent as "brim.latency"; logs do not use this name.
    const std::string name = "brim." + g->Attributes->Name;
    for (const auto& op : g->Observations) {
      if (!op) continue;
      const model::Observation& o = *op;
      // Tested before the metric gate, so an observation that passes both is sent as a log alone.
      // One that passes neither is left out without an error.
      if (gates.Message(o)) {
        auto e = frame::LogEventOf(custom_tmpls_, *g, o, now, rt(), conf_id_,
                                   {kMaxLogAttributes, kMaxNameBytes, kMaxValueBytes}, logger());
        if (!e) {
          errs.Append(e.error());
          continue;
        }
        Log l{std::move(e->message), e->timestamp, std::move(e->attrs)};
        const int64_t n = CheckLogSize(l);
        total += n;
        // With 900,000 counted so far, a log of 200,000 gives 1,100,000 and opens a new batch
        // whose total restarts at 200,000. A total of exactly 1,000,000 still fits. The empty()
        // test lets a single log above the limit go into an empty batch; the next log then starts
        // another.
        if (total > kMaxLogBatchBytes && !batches.back().empty()) {
          batches.emplace_back();
          batch_lines.emplace_back();
          total = n;
        }
        batches.back().push_back(std::move(l));
        ++batch_lines.back()[g->Attributes->LogType];
      } else if (gates.Metric(o)) {
        if (!std::isfinite(*o.FloatValue)) {
          // JSON has no form for it: this observation alone stays behind.
          non_finite_.fetch_add(1);
          continue;
        }
        // EventAttributes and the common ones, as views; a list that breaks a limit
        // goes through CheckAttributes' map.
        attrs.Assign(o.Tags);
        if (const std::string_view* capture = attrs.Find("capture_id")) {
          // The view is copied out first because capture points at the entry that Erase removes.
          const std::string_view id = *capture;
          attrs.Erase("capture_id");
          attrs.Add("fqac_id", id);  // a tag of that name comes later in the tags' order
        }
        attrs.Merge(g->Attributes->CustomTags);
        if (!custom_tmpls_.empty()) {
          const Value data = output::ParseTemplateDataFromObservation(g.get(), &o, tag(),
                                                                      rt().HostName(), conf_id_);
          rendered = output::ParseTagTemplate(custom_tmpls_, false, data);
          attrs.Merge(rendered);
        }
        attrs.Set("sourceType", g->Attributes->SourceType);
        attrs.Set("source", g->Attributes->SourceName);
        attrs.Set("integration", "fernquill");
        attrs.Set("fernquill_datatype", "metric");
        attrs.Merge(common_);
        // Filled only when a limit is broken, so the usual metric is written from the views
        // without copying its strings into a map.
        std::optional<Attributes> checked;
        bool within = attrs.size() <= kMaxMetricAttributes;
        for (const auto& [k, v] : attrs) {
          within = within && k.size() <= kMaxNameBytes && v.size() <= kMaxValueBytes;
        }
        if (!within) {
          checked.emplace();
          for (const auto& [k, v] : attrs) checked->emplace(k, v);
          // A metric that fails here is skipped before anything of it reaches the body, so the
          // JSON written so far stays well formed and the rest of the batch goes on.
          if (auto c = CheckAttributes(*checked, "metric", logger()); !c) {
            errs.Append(c.error());
            continue;
          }
        }
        if (!w) {
          w.emplace(body);
          w->BeginArray();
          w->BeginObject();
          w->Key("metrics");
          w->BeginArray();
        }
        w->BeginObject();
        w->Key("name");
        w->String(name);
        w->Key("value");
        w->Float(*o.FloatValue);
        w->Key("timestamp");
        w->Int(frame::UnixSeconds(o.Timestamp));
        w->Key("type");
        w->String("gauge");
        if (checked) {
          WriteAttributesOf(*w, *checked);
        } else {
          WriteAttributesOf(*w, attrs);
        }
        w->EndObject();
        ++metric_count;
        ++metric_lines[std::string(frame::MetricDataType(*g->Attributes))];
      }
    }
  }
  // Closes the metrics array, its object and the outer array, in reverse order of opening. The
  // writer appends to body, so it is destroyed before body is moved away.
  if (w) {
    w->EndArray();
    w->EndObject();
    w->EndArray();
    w.reset();
  }
  std::vector<output::Converted<Request>> out;
  if (metric_count > 0) {
    // The size has to be recorded before the move on the next line empties the string.
    metric_body_size_.Put(body.size());
    out.emplace_back(
        EncodedMetrics{std::make_shared<const std::string>(std::move(body)), metric_count},
        std::move(metric_lines));
  }
  for (size_t i = 0; i < batches.size(); ++i) {
    // The first batch is still empty when the observations gave no logs.
    if (batches[i].empty()) continue;
    out.emplace_back(LogPayload{common_, std::move(batches[i])}, std::move(batch_lines[i]));
  }
  // The requests that did convert are handed over together with the collected errors, so one bad
  // observation does not discard the others' requests here.
  return frame::QueueWhatConverted(std::move(out), std::move(errs),
                                   [&](auto c) { return QueueRequest(std::move(c), options); });
}

Result<void> Pusher::Alert(const model::AlertRecord& alert, const model::ObservationAttributes&) {
  Attributes attrs = frame::AlertLogAttributes(custom_tmpls_, alert, rt(), conf_id_);
  // Set after the template attributes, so it replaces one of the same name.
  attrs["fqac_id"] = alert.FQAC;
  const std::string message = Sprintf("FQAC:%s,MetricName:%s", alert.FQAC, alert.MetricName);
  // The net effect is a division by 1000 with the fraction dropped: 1,700,000,000,123 becomes
  // 1,700,000,000. The product in between must fit the integer type.
  const int64_t seconds = alert.Timestamp * 1'000'000 / 1'000'000'000;
  multierr::Error errs;
  // The event comes before the log because it copies attrs, which the log then moves from. Both
  // flags may be on, and a failure to queue the event does not stop the log. With both off,
  // nothing is queued.
  if (settings_.AlertAsEvent) {
    Event e;
    e["eventType"] = "Alert";
    e["message"] = message;
    // A placeholder that makes EncodeEvents write the payload's time under this key.
    e["timestamp"] = "";
    // The prefixes keep attributes from overwriting the fixed keys or one another: a common "host"
    // becomes "common_attr_host", while an alert attribute "host" becomes "attr_host".
    for (const auto& [k, v] : attrs) e["attr_" + k] = v;
    for (const auto& [k, v] : common_) e["common_attr_" + k] = v;
    errs.Append(QueueRequest(
        output::Converted<Request>(EventPayload{{std::move(e)}, seconds}, {{"alert", 1}}), {}));
  }
  if (settings_.AlertAsLog) {
    errs.Append(QueueRequest(
        output::Converted<Request>(LogPayload{common_, {Log{message, seconds, std::move(attrs)}}},
                                   {{"alert", 1}}),
        {}));
  }
  return errs.AsResult();
}

// A stopped pusher gives an error even when the "health" feature is off; a running one without the
// feature, or with nothing but "ok" entries, succeeds without queuing.
Result<void> Pusher::SaveHealth(const Context&, const std::vector<model::HealthEntry>& entries) {
  if (!running()) return Errorf("%s is not running so cannot process SaveHealth", Name());
  if (!features().Contains("health")) return Ok();
  std::vector<Log> logs;
  for (const auto& e : entries) {
    if (e.Status == "ok") continue;
    Log l;
    // The format %.f prints the counts without decimals, so 12.0 appears as "12".
    l.Message = Sprintf(
        "status: %s, success_count: %.f, success_count_last_ten_mins: %.f, error_count: %.f, "
        "error_count_last_ten_mins: %.f, properties: %s",
        e.Status, e.SuccessCount, e.SuccessCountTenMinutes, e.ErrorCount, e.ErrorCountTenMinutes,
        e.Properties);
    l.Timestamp = e.Timestamp;
    l.Attrs = {{"fernquill_datatype", "health"},
               {"tag", tag()},
               {"component", e.Component},
               {"component_name", e.Name}};
    logs.push_back(std::move(l));
  }
  if (logs.empty()) return Ok();
  // Counted before logs is moved into the payload, as the vector's size cannot be relied on
  // afterwards.
  const auto n = static_cast<int64_t>(logs.size());
  return QueueRequest(
      output::Converted<Request>(LogPayload{common_, std::move(logs)}, {{"health", n}}), {});
}

// Any kind other than "event" or "metric" goes to the log endpoint and client. The API key is
// handed over for redaction when the request is built and again when sending fails, to keep it out
// of error texts.
Result<void> Pusher::Submit(const Context& ctx, std::shared_ptr<const std::string> body,
                            std::string_view kind) const {
  const bool event = kind == "event";
  const std::string& url =
      event ? event_endpoint_ : (kind == "metric" ? metric_endpoint_ : log_endpoint_);
  const net::Client& client =
      event ? *event_client_ : (kind == "metric" ? *metric_client_ : *log_client_);
  auto made = frame::NewPostRequest(url, std::move(body),
                                    "failed to create http post request for %s, err: %v", Name(),
                                    {settings_.APIKey});
  if (!made) return std::unexpected(std::move(made.error()));
  net::Request req = std::move(*made);
  req.ctx = ctx;
  req.header.Set("Connection", "close");
  req.header.Set("X-Insert-Key", settings_.APIKey);
  req.header.Set("Content-Type", "application/json");
  // Must match SubmitEvents, which is the one caller that compresses its body.
  if (event) req.header.Set("Content-Encoding", "gzip");
  auto sent = SendRequest(client, std::move(req), Sprintf("newrelic %s", kind));
  if (!sent) return std::unexpected(frame::Redact(sent.error(), {settings_.APIKey}));
  return Ok();
}

output::SendOutcome Pusher::Send(const Context& ctx, const Request& request) {
  if (const auto* metrics = std::get_if<EncodedMetrics>(&request)) {
    return SubmitMetrics(ctx, *metrics);
  }
  if (const auto* logs = std::get_if<LogPayload>(&request)) return SubmitLogs(ctx, *logs);
  // Relies on the variant having three alternatives: std::get throws if a fourth one reaches this
  // line.
  return SubmitEvents(ctx, std::get<EventPayload>(request));
}

// The body was encoded in Convert and is shared, so sending the same request again does not encode
// it again.
output::SendOutcome Pusher::SubmitMetrics(const Context& ctx, const EncodedMetrics& encoded) const {
  if (encoded.metrics == 0) return output::SendOutcome::Sent();
  if (logger().TraceOn()) logger().Trace("metric payload: %s", *encoded.body);
  model::StreamStats stats;
  stats.NumBytes = static_cast<int32_t>(encoded.body->size());
  stats.NumLines = static_cast<int32_t>(encoded.metrics);
  if (auto sent = Submit(ctx, encoded.body, "metric"); !sent) {
    return output::SendOutcome::Failure(std::move(sent.error()));
  }
  return output::SendOutcome::Sent(std::move(stats));
}

output::SendOutcome Pusher::SubmitLogs(const Context& ctx, const LogPayload& p) const {
  if (p.Logs.empty()) return output::SendOutcome::Sent();
  std::string body = EncodeLogs(p);
  if (logger().TraceOn()) logger().Trace("log payload: %s", body);
  model::StreamStats stats;
  // Read before the body is moved into the shared string. The size is that of the uncompressed
  // JSON.
  stats.NumBytes = static_cast<int32_t>(body.size());
  stats.NumLines = static_cast<int32_t>(p.Logs.size());
  if (auto sent = Submit(ctx, std::make_shared<const std::string>(std::move(body)), "log");
      !sent) {
    return output::SendOutcome::Failure(std::move(sent.error()));
  }
  return output::SendOutcome::Sent(std::move(stats));
}

output::SendOutcome Pusher::SubmitEvents(const Context& ctx, const EventPayload& p) const {
  if (p.Events.empty()) return output::SendOutcome::Sent();
  std::string body = EncodeEvents(p);
  if (logger().TraceOn()) logger().Trace("event payload: %s", body);
  // The trace above shows readable JSON; from here on the compressed bytes are used, also for
  // NumBytes. A compression error is reported as Permanent, unlike a failed send, which is a
  // Failure.
  auto zipped = codec::GzipBytes(body);
  if (!zipped) {
    return output::SendOutcome::Permanent(
        Errorf("failed to gzip the payload, err: %v", zipped.error()));
  }
  model::StreamStats stats;
  stats.NumBytes = static_cast<int32_t>(zipped->size());
  stats.NumLines = static_cast<int32_t>(p.Events.size());
  if (auto sent = Submit(ctx, std::make_shared<const std::string>(std::move(*zipped)), "event");
      !sent) {
    return output::SendOutcome::Failure(std::move(sent.error()));
  }
  return output::SendOutcome::Sent(std::move(stats));
}

}  // namespace fq::destinations::newrelic
