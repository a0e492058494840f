/*
 * Turns observation batches and alerts into JSON requests for the AppDynamics analytics events
 * endpoints, along with a schema request for each kind of event. Convert gathers metrics and logs,
 * splits them into chunks, claims a schema that has not gone out yet and queues everything; Send
 * takes one queued request, encodes it and posts it through Submit. The two sides share one atomic
 * state per kind: Convert moves it from not sent to in flight, and SendSchema settles it. Setup
 * fills the custom tag templates that Convert and Alert read, so it has to come first.
 */
#include "fq/destinations/appdynamics/appdynamics.h"

#include <utility>
#include <variant>

#include "fq/base/format.h"
#include "fq/base/multierr.h"
#include "fq/codec/json.h"
#include "fq/destinations/frame/encode.h"
#include "fq/destinations/frame/events.h"
#include "fq/destinations/frame/partial_batch.h"
#include "fq/model/source_tags.h"
#include "fq/output/config_id.h"

namespace fq::destinations::appdynamics {
namespace {

frame::Values Frame() {
  frame::Values v;
  v.name_format = "AppDynamics-Pusher:%s";
  v.core.streamer_name = "AppDynamics";
  v.client_name = {"AppDynamics"};
  v.total_timeout = std::chrono::seconds(15);
  v.request_timeout = std::chrono::seconds(5);
  v.initial_interval = std::chrono::milliseconds(5);
  v.core.refuses_when_stopped = false;
  return v;
}

// The fields every schema has, for the container and cluster attributes.
constexpr std::string_view kPlatformFields[] = {"ecs_cluster",
                                                "ecs_container",
                                                "ecs_task_family",
                                                "ecs_task_version",
                                                "k8s_namespace",
                                                "k8s_controller_kind",
                                                "k8s_controller_logical_name",
                                                "k8s_pod_name",
                                                "k8s_container_name",
                                                "k8s_container_image",
                                                "docker_container_name",
                                                "docker_image"};

// Counts raw key and value bytes: env=prod is 7. The prefix, quotes and escapes of the JSON form
// are not included, so kMaxChunkBytes bounds an estimate and not the encoded body.
int64_t AttributeBytes(const Attributes& attrs) {
  int64_t n = 0;
  for (const auto& [k, v] : attrs) n += static_cast<int64_t>(k.size() + v.size());
  return n;
}

// Writes each attribute as a member of the object already open: key "app" under "attributes"
// becomes "attributes_app". `scratch` is overwritten for every key and passed in so that its
// buffer is reused across events.
void WriteFlat(codec::JsonWriter& w, std::string_view prefix, const Attributes& attrs,
               std::string& scratch) {
  for (const auto& [k, v] : attrs) {
    scratch.assign(prefix);
    scratch += '_';
    scratch += k;
    w.Key(scratch);
    w.String(v);
  }
}

// The names have to match the keys WriteFlat produces under "attributes". A platform field the
// event also carries is simply assigned "string" twice.
void AddSchemaAttributes(std::map<std::string, std::string>& fields, const Attributes& attrs) {
  for (const auto& [k, v] : attrs) fields[Sprintf("%s%s%s", "attributes", "_", k)] = "string";
  for (std::string_view k : kPlatformFields) fields["attributes_" + std::string(k)] = "string";
}

constexpr frame::AttributeLimits kLimits{kMaxAttributes, kMaxNameBytes, kMaxValueBytes};

}  // namespace

// The constructor reads "NA" with at(), which throws if that entry is gone.
const std::map<std::string, std::string, std::less<>>& RegionHosts() {
  static const std::map<std::string, std::string, std::less<>> hosts = {
      {"NA", "analytics.api.appdynamics.com"},
      {"EU", "fra-ana-api.saas.appdynamics.com"},
      {"APAC", "syd-ana-api.saas.appdynamics.com"}};
  return hosts;
}

const codec::Record<Settings>& DescribeRecord(const Settings*) {
  static const auto r =
      codec::Record<Settings>("AppDynamicsSettings")
          .Field("host", "Host", &Settings::Host)
          .Field("global_account_name", "GlobalAccountName", &Settings::GlobalAccountName)
          .Field("api_key", "APIKey", &Settings::APIKey, codec::kSecret)
          .Field("schema_name", "SchemaName", &Settings::SchemaName)
          .Field("custom_tags", "CustomTags", &Settings::CustomTags)
          .Done();
  return r;
}

// Any kind other than the two is refused before `attrs` is touched. Convert applies the same
// kLimits through ForEachEvent.
Result<void> CheckAttributes(Attributes& attrs, std::string_view kind, runtime::Logger& logger) {
  if (kind != "log" && kind != "metric") return Errorf("undefined submitType: %s", kind);
  return frame::LimitAttributes(attrs, kind, kLimits, logger);
}

// An estimate for Chunk: the name "fq.cpu" with env=prod gives 6 + 1 + 7 = 14.
int64_t CheckMetricSize(const MetricData& m) {
  return static_cast<int64_t>(m.Name.size()) + 1 + AttributeBytes(m.Attrs);
}

// Common attributes are shared in memory but written out in every log by EncodeLogs, so each log
// pays for them here. A null Common adds nothing.
int64_t CheckLogSize(const LogData& l) {
  return static_cast<int64_t>(l.Message.size()) + 1 + AttributeBytes(l.Attrs) +
         (l.Common ? AttributeBytes(*l.Common) : 0);
}

// Attribute fields come from this one event plus the platform list; attributes that only later
// events carry are not in the schema.
MetricSchema CreateMetricSchema(const MetricData& first) {
  MetricSchema s;
  s.Fields = {{"name", "string"}, {"value", "integer"}, {"timestamp", "date"}};
  AddSchemaAttributes(s.Fields, first.Attrs);
  return s;
}

LogSchema CreateLogSchema(const LogData& first) {
  LogSchema s;
  s.Fields = {{"message", "string"}, {"timestamp", "date"}};
  AddSchemaAttributes(s.Fields, first.Attrs);
  return s;
}

// Returns half-open index ranges that cover `sizes` in order. There is at least one range, even
// for empty input, which gives (0, 0); Convert relies on this when it calls front(). A range can
// be empty, so callers have to skip those.
std::vector<std::pair<size_t, size_t>> Chunk(const std::vector<int64_t>& sizes) {
  std::vector<std::pair<size_t, size_t>> chunks;
  int64_t s = 0, c = 0;
  size_t begin = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    s += sizes[i];
    c += 1;
    // The event that trips a limit opens the next chunk. As `c` restarts at 0 with that event
    // already inside, a count limit of 3 and eight small events give [0,2), [2,5), [5,8). An event
    // over the byte limit by itself travels alone; if it is the very first, an empty (0, 0) range
    // precedes it.
    if (s > kMaxChunkBytes || c >= kMaxChunkCount) {
      chunks.emplace_back(begin, i);
      begin = i;
      s = sizes[i];
      c = 0;
    }
  }
  chunks.emplace_back(begin, sizes.size());
  return chunks;
}

// The result is one JSON array with a flat object per metric, the body of a single publish
// request.
std::string EncodeMetrics(const MetricPayloads& p) {
  std::string out, scratch;
  codec::JsonWriter w(out);
  w.BeginArray();
  for (const auto& m : p) {
    // Keys in sorted order: "attributes_*", "name", "timestamp", "value".
    w.BeginObject();
    WriteFlat(w, "attributes", m.Attrs, scratch);
    w.Key("name");
    w.String(m.Name);
    w.Key("timestamp");
    w.Int(m.Timestamp);
    w.Key("value");
    w.Float(m.Value);
    w.EndObject();
  }
  w.EndArray();
  w.Finish();
  return out;
}

std::string EncodeLogs(const LogPayloads& p) {
  std::string out, scratch;
  codec::JsonWriter w(out);
  w.BeginArray();
  for (const auto& l : p) {
    // Keys in sorted order: "attributes_*", "commonAttributes_*", "message", "timestamp".
    w.BeginObject();
    WriteFlat(w, "attributes", l.Attrs, scratch);
    if (l.Common) WriteFlat(w, "commonAttributes", *l.Common, scratch);
    w.Key("message");
    w.String(l.Message);
    w.Key("timestamp");
    w.Int(l.Timestamp);
    w.EndObject();
  }
  w.EndArray();
  w.Finish();
  return out;
}

// Gives {"schema":{"message":"string","timestamp":"date",...}}, with fields in the map's order.
std::string EncodeSchema(const std::map<std::string, std::string>& fields) {
  std::string out;
  codec::JsonWriter w(out);
  w.BeginObject();
  w.Key("schema");
  w.BeginObject();
  for (const auto& [k, v] : fields) {
    w.Key(k);
    w.String(v);
  }
  w.EndObject();
  w.EndObject();
  w.Finish();
  return out;
}

// With SchemaName "app" the paths end in publish/appMetric, publish/appLog, schema/appMetric and
// schema/appLog. An empty Host falls back to the NA region.
Pusher::Pusher(const Made& made)
    : Destination(made, Frame()), conf_id_(output::PublicConfigID(made.view.output.config_id)) {
  const std::string host = settings_.Host.empty() ? RegionHosts().at("NA") : settings_.Host;
  const std::string metric = settings_.SchemaName + "Metric";
  const std::string log = settings_.SchemaName + "Log";
  metric_endpoint_ = Sprintf("https://%s/events/%s/%s", host, "publish", metric);
  log_endpoint_ = Sprintf("https://%s/events/%s/%s", host, "publish", log);
  metric_schema_endpoint_ = Sprintf("https://%s/events/%s/%s", host, "schema", metric);
  log_schema_endpoint_ = Sprintf("https://%s/events/%s/%s", host, "schema", log);
  // In a configuration test all four requests go to Host exactly as written, with no scheme, path
  // or regional default added.
  if (made.view.output.running_config_test) {
    metric_endpoint_ = log_endpoint_ = metric_schema_endpoint_ = log_schema_endpoint_ =
        settings_.Host;
  }
  // Held once behind a pointer to const, so every log can refer to the same attributes without
  // copying them.
  common_ = std::make_shared<const Attributes>(
      Attributes{{"env", made.view.output.tag}, {"host", made.view.output.HostName()}});
}

Result<void> Pusher::Setup() { return ParseCustomTags("AppDynamics", custom_tmpls_); }

// Sizes, types and payloads are parallel vectors: each callback appends to all three of its kind,
// so an index range from Chunk is valid in each of them. The type views may point into `batch`,
// which outlives them, and lines_of copies them into strings.
Result<std::vector<output::Converted<Request>>> Pusher::Convert(const model::Observations& batch,
                                                                const model::PushOptions& options) {
  multierr::Error errs;
  MetricPayloads metrics;
  LogPayloads logs;
  std::vector<int64_t> metric_sizes, log_sizes;
  std::vector<std::string_view> metric_types, log_types;  // each event's data type
  frame::ForEachEvent(
      batch, {features(), custom_tmpls_, rt(), conf_id_, *common_, kLimits}, non_finite_, errs,
      [&](const model::ObservationGroup& g, frame::LogEvent e) {
        LogData l{std::move(e.message), e.timestamp, std::move(e.attrs), common_};
        // Has to be measured before the move below empties `l`.
        log_sizes.push_back(CheckLogSize(l));
        log_types.push_back(g.Attributes->LogType);
        logs.push_back(std::move(l));
      },
      [&](const model::ObservationGroup& g, frame::MetricEvent e) {
        MetricData m{Sprintf("%s.%s", "fq", g.Attributes->Name), e.value, e.timestamp,
                     std::move(e.attrs)};
        metric_sizes.push_back(CheckMetricSize(m));
        metric_types.push_back(frame::MetricDataType(*g.Attributes));
        metrics.push_back(std::move(m));
      });
  const auto metric_chunks = Chunk(metric_sizes);
  const auto log_chunks = Chunk(log_sizes);
  // A schema goes out once its kind has a first payload in its first chunk, unless it went out
  // already or is on its way; a failed schema request lets a later batch try again. It is queued
  // here, ahead of the batch's events, so that a schema that could not be queued is not left on
  // its way.
  auto send_schema = [&](std::atomic<int>& state, bool have, auto make) {
    if (!have) return;
    int expected = kNotSent;
    // Of several concurrent calls only one wins this exchange and queues the schema; the others
    // carry on with their events.
    if (!state.compare_exchange_strong(expected, kInFlight)) return;
    // A schema carries no lines: given up on, it counts none as dropped.
    auto queued = QueueRequest(output::Converted<Request>(make(), {{"", 0}}), options);
    if (!queued) {
      // Exchanges instead of storing, so a state that is no longer in flight is left as it is. The
      // error is collected and the batch's events still go on.
      int in_flight = kInFlight;
      state.compare_exchange_strong(in_flight, kNotSent);
      errs.Append(queued.error());
    }
  };
  const bool first_metric = metric_chunks.front().second > metric_chunks.front().first;
  // Must stay ahead of the loops below, which move the payloads out and would leave front()
  // without its attributes. The lambda builds the schema only if the claim succeeds.
  send_schema(metric_schema_, first_metric,
              [&] { return Request(CreateMetricSchema(metrics.front())); });
  const bool first_log = log_chunks.front().second > log_chunks.front().first;
  send_schema(log_schema_, first_log, [&] { return Request(CreateLogSchema(logs.front())); });
  // Counts events per data type within one chunk: cpu, cpu, mem gives cpu 2 and mem 1.
  auto lines_of = [](const std::vector<std::string_view>& types, size_t b, size_t e) {
    frame::LineCounts lines;
    for (size_t i = b; i < e; ++i) ++lines[std::string(types[i])];
    return lines;
  };
  std::vector<output::Converted<Request>> out;
  for (const auto& [b, e] : metric_chunks) {
    if (b == e) continue;
    out.emplace_back(MetricPayloads(std::make_move_iterator(metrics.begin() + b),
                                    std::make_move_iterator(metrics.begin() + e)),
                     lines_of(metric_types, b, e));
  }
  for (const auto& [b, e] : log_chunks) {
    if (b == e) continue;
    out.emplace_back(LogPayloads(std::make_move_iterator(logs.begin() + b),
                                 std::make_move_iterator(logs.begin() + e)),
                     lines_of(log_types, b, e));
  }
  return frame::QueueWhatConverted(std::move(out), errs, [&](output::Converted<Request> c) {
    return QueueRequest(std::move(c), options);
  });
}

// Queues the alert directly as a batch of one log, without Chunk and without starting a schema
// request. It counts as one line of type "alert".
Result<void> Pusher::Alert(const model::AlertRecord& alert, const model::ObservationAttributes&) {
  Attributes attrs = frame::AlertLogAttributes(custom_tmpls_, alert, rt(), conf_id_);
  LogData l;
  l.Message = alert.ThresholdDescription;
  // The division drops the last three digits: 1700000000123 becomes 1700000000.
  l.Timestamp = alert.Timestamp / 1000;
  l.Attrs = std::move(attrs);
  l.Common = common_;
  return QueueRequest(output::Converted<Request>(LogPayloads{std::move(l)}, {{"alert", 1}}), {});
}

// Shared by schema and event requests; `kind` only selects the error text and the request's label.
// It changes no schema state, which is left to SendSchema.
Result<void> Pusher::Submit(const Context& ctx, std::string body, const std::string& url,
                            std::string_view kind) const {
  auto made = frame::NewPostRequest(
      url, std::make_shared<const std::string>(std::move(body)),
      kind == "schema"   ? "failed to create http post request for %s of schema endpoint, err: %v"
      : kind == "metric" ? "failed to create http post request for %s of metric endpoint, err: %v"
                         : "failed to create http post request for %s of log endpoint, err: %v",
      Name(), {settings_.APIKey});
  if (!made) return std::unexpected(std::move(made.error()));
  net::Request req = std::move(*made);
  req.ctx = ctx;
  req.header.Set("Connection", "close");
  req.header.Set("X-Events-API-AccountName", settings_.GlobalAccountName);
  req.header.Set("X-Events-API-Key", settings_.APIKey);
  req.header.Set("Content-Type", std::string(kContentType));
  auto sent = SendRequest(*client(), std::move(req), Sprintf("appdynamics %s", kind));
  // The key travels in a header of this request, so it is removed from the error text before the
  // error reaches the send outcome.
  if (!sent) return std::unexpected(frame::Redact(sent.error(), {settings_.APIKey}));
  return Ok();
}

// Encoding happens here and not in Convert, so queued requests hold payloads rather than JSON. An
// empty payload list counts as sent without any request.
output::SendOutcome Pusher::Send(const Context& ctx, const Request& request) {
  if (const auto* m = std::get_if<MetricSchema>(&request)) {
    return SendSchema(ctx, m->Fields, metric_schema_endpoint_, metric_schema_,
                      "metric schema payload: %s");
  }
  if (const auto* l = std::get_if<LogSchema>(&request)) {
    return SendSchema(ctx, l->Fields, log_schema_endpoint_, log_schema_, "log schema payload: %s");
  }
  if (const auto* m = std::get_if<MetricPayloads>(&request)) {
    if (m->empty()) return output::SendOutcome::Sent();
    return SendEvents(ctx, EncodeMetrics(*m), m->size(), metric_endpoint_, "metric");
  }
  // std::get throws for an alternative not tested above, so a new request type needs its own
  // branch before this line.
  const auto& logs = std::get<LogPayloads>(request);
  if (logs.empty()) return output::SendOutcome::Sent();
  return SendEvents(ctx, EncodeLogs(logs), logs.size(), log_endpoint_, "log");
}

// Runs for a schema that Convert has put in flight, and settles that claim through `state`.
output::SendOutcome Pusher::SendSchema(const Context& ctx,
                                       const std::map<std::string, std::string>& fields,
                                       const std::string& url, std::atomic<int>& state,
                                       std::string_view trace_format) {
  std::string body = EncodeSchema(fields);
  if (logger().TraceOn()) logger().Trace(runtime::LogFormat(trace_format), body);
  model::StreamStats stats;
  // Read before Submit takes the body by move. NumLines is left alone because a schema carries no
  // events.
  stats.NumBytes = static_cast<int32_t>(body.size());
  auto sent = Submit(ctx, std::move(body), url, "schema");
  // Success stops Convert from queueing this schema again; failure reopens the claim for a later
  // batch.
  state.store(sent ? kSent : kNotSent);
  if (!sent) return output::SendOutcome::Failure(sent.error());
  return output::SendOutcome::Sent(std::move(stats));
}

// Trace text and byte count both need the body, so they come before the move into Submit. `count`
// is the number of events in the request and becomes its line count.
output::SendOutcome Pusher::SendEvents(const Context& ctx, std::string body, size_t count,
                                       const std::string& url, std::string_view kind) const {
  if (logger().TraceOn()) logger().Trace("%s payload: %s", kind, body);
  model::StreamStats stats;
  stats.NumBytes = static_cast<int32_t>(body.size());
  stats.NumLines = static_cast<int32_t>(count);
  if (auto sent = Submit(ctx, std::move(body), url, kind); !sent) {
    return output::SendOutcome::Failure(sent.error());
  }
  return output::SendOutcome::Sent(std::move(stats));
}

}  // namespace fq::destinations::appdynamics
