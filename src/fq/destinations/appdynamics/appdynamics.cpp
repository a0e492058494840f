#include "fq/destinations/appdynamics/appdynamics.h"

#include <utility>

#include "fq/base/format.h"
#include "fq/base/multierr.h"
#include "fq/codec/json.h"
#include "fq/destinations/frame/events.h"
#include "fq/model/source_tags.h"
#include "fq/output/config_id.h"

namespace fq::destinations::appdynamics {
namespace {

const frame::Values& Frame() {
  static const frame::Values v = [] {
    frame::Values f;
    f.name_format = "AppDynamics-Pusher:%s";
    f.streamer_name = "AppDynamics";
    f.client_name = {"AppDynamics"};
    f.workers = 2;
    f.total_timeout = std::chrono::seconds(15);
    f.request_timeout = std::chrono::seconds(5);
    f.initial_interval = std::chrono::milliseconds(5);
    f.refuses_when_stopped = false;
    return f;
  }();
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

int64_t AttributeBytes(const Attributes& attrs) {
  int64_t n = 0;
  for (const auto& [k, v] : attrs) n += static_cast<int64_t>(k.size() + v.size());
  return n;
}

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

void AddSchemaAttributes(std::map<std::string, std::string>& fields, const Attributes& attrs) {
  for (const auto& [k, v] : attrs) fields[Sprintf("%s%s%s", "attributes", "_", k)] = "string";
  for (std::string_view k : kPlatformFields) fields["attributes_" + std::string(k)] = "string";
}

constexpr frame::AttributeLimits kLimits{kMaxAttributes, kMaxNameBytes, kMaxValueBytes};

}  // namespace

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

Result<void> CheckAttributes(Attributes& attrs, std::string_view kind, runtime::Logger& logger) {
  if (kind != "log" && kind != "metric") return Errorf("undefined submitType: %s", kind);
  return frame::LimitAttributes(attrs, kind, kLimits, logger);
}

int64_t CheckMetricSize(const MetricData& m) {
  return static_cast<int64_t>(m.Name.size()) + 1 + AttributeBytes(m.Attrs);
}

int64_t CheckLogSize(const LogData& l) {
  return static_cast<int64_t>(l.Message.size()) + 1 + AttributeBytes(l.Attrs) +
         (l.Common ? AttributeBytes(*l.Common) : 0);
}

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

std::vector<std::pair<size_t, size_t>> Chunk(const std::vector<int64_t>& sizes) {
  std::vector<std::pair<size_t, size_t>> chunks;
  int64_t s = 0, c = 0;
  size_t begin = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    s += sizes[i];
    c += 1;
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

Pusher::Pusher(const frame::View& view, const model::Features& features, std::string_view name,
               const Settings& settings)
    : frame::Pusher(view, features, name, Frame()),
      settings_(settings),
      conf_id_(output::PublicConfigID(view.output.config_id)) {
  const std::string host = settings.Host.empty() ? RegionHosts().at("NA") : settings.Host;
  const std::string metric = settings.SchemaName + "Metric";
  const std::string log = settings.SchemaName + "Log";
  metric_endpoint_ = Sprintf("https://%s/events/%s/%s", host, "publish", metric);
  log_endpoint_ = Sprintf("https://%s/events/%s/%s", host, "publish", log);
  metric_schema_endpoint_ = Sprintf("https://%s/events/%s/%s", host, "schema", metric);
  log_schema_endpoint_ = Sprintf("https://%s/events/%s/%s", host, "schema", log);
  if (view.output.running_config_test) {
    metric_endpoint_ = log_endpoint_ = metric_schema_endpoint_ = log_schema_endpoint_ =
        settings.Host;
  }
  common_ = std::make_shared<const Attributes>(
      Attributes{{"env", view.output.tag}, {"host", view.output.HostName()}});
}

Pusher::~Pusher() { (void)Stop(Background()); }

Result<std::shared_ptr<Pusher>> NewPusher(const frame::View& view, const model::Features& features,
                                          std::string_view name, const Settings& settings) {
  std::shared_ptr<Pusher> p(new Pusher(view, features, name, settings));
  auto custom = output::ParseCustomTagTemplateMappings(settings.CustomTags);
  if (!custom) {
    return Errorf("failed to craft AppDynamics pusher custom tag templates, err: %v",
                  custom.error());
  }
  p->custom_tmpls_ = std::move(*custom);
  if (auto r = p->Init(); !r) return std::unexpected(r.error());
  return p;
}

Result<void> Pusher::Convert(const model::Observations& batch) {
  multierr::Error errs;
  MetricPayloads metrics;
  LogPayloads logs;
  std::vector<int64_t> metric_sizes, log_sizes;
  frame::ForEachEvent(
      batch, {features(), custom_tmpls_, rt(), conf_id_, *common_, kLimits}, non_finite_, errs,
      [&](const model::ObservationGroup&, frame::LogEvent e) {
        LogData l{std::move(e.message), e.timestamp, std::move(e.attrs), common_};
        log_sizes.push_back(CheckLogSize(l));
        logs.push_back(std::move(l));
      },
      [&](const model::ObservationGroup& g, frame::MetricEvent e) {
        MetricData m{Sprintf("%s.%s", "fq", g.Attributes->Name), e.value, e.timestamp,
                     std::move(e.attrs)};
        metric_sizes.push_back(CheckMetricSize(m));
        metrics.push_back(std::move(m));
      });
  const auto metric_chunks = Chunk(metric_sizes);
  const auto log_chunks = Chunk(log_sizes);
  // A schema goes out once its kind has a first payload in its first chunk, unless it went out
  // already or is on its way; a failed schema request lets a later batch try again.
  auto send_schema = [&](std::atomic<int>& state, bool have, auto make, auto submit) {
    if (!have) return;
    int expected = kNotSent;
    if (!state.compare_exchange_strong(expected, kInFlight)) return;
    auto queued = Queue(make(), submit, batch.PushOptions);
    if (!queued) {
      int in_flight = kInFlight;
      state.compare_exchange_strong(in_flight, kNotSent);
      errs.Append(queued.error());
    }
  };
  const bool first_metric = metric_chunks.front().second > metric_chunks.front().first;
  send_schema(
      metric_schema_, first_metric,
      [&] { return output::MakePayload(CreateMetricSchema(metrics.front())); },
      [this](const Context&, const output::Payload& d) { return SubmitMetricSchema(&d); });
  const bool first_log = log_chunks.front().second > log_chunks.front().first;
  send_schema(
      log_schema_, first_log, [&] { return output::MakePayload(CreateLogSchema(logs.front())); },
      [this](const Context&, const output::Payload& d) { return SubmitLogSchema(&d); });
  for (const auto& [b, e] : metric_chunks) {
    if (b == e) continue;
    MetricPayloads chunk(std::make_move_iterator(metrics.begin() + b),
                         std::make_move_iterator(metrics.begin() + e));
    errs.Append(Queue(
        output::MakePayload(std::move(chunk)),
        [this](const Context&, const output::Payload& d) { return SubmitMetrics(&d); },
        batch.PushOptions));
  }
  for (const auto& [b, e] : log_chunks) {
    if (b == e) continue;
    LogPayloads chunk(std::make_move_iterator(logs.begin() + b),
                      std::make_move_iterator(logs.begin() + e));
    errs.Append(Queue(
        output::MakePayload(std::move(chunk)),
        [this](const Context&, const output::Payload& d) { return SubmitLogs(&d); },
        batch.PushOptions));
  }
  return errs.AsResult();
}

Result<void> Pusher::Alert(const model::AlertRecord& alert, const model::ObservationAttributes&) {
  Attributes attrs = frame::AlertLogAttributes(custom_tmpls_, alert, rt(), conf_id_);
  LogData l;
  l.Message = alert.ThresholdDescription;
  l.Timestamp = alert.Timestamp / 1000;
  l.Attrs = std::move(attrs);
  l.Common = common_;
  return Queue(output::MakePayload(LogPayloads{std::move(l)}),
               [this](const Context&, const output::Payload& d) { return SubmitLogs(&d); }, {});
}

Result<void> Pusher::Submit(std::string body, const std::string& url, std::string_view kind) const {
  net::Request req = net::NewRequest("POST", url, std::move(body));
  req.ctx = Background();
  req.header.Set("Connection", "close");
  req.header.Set("X-Events-API-AccountName", settings_.GlobalAccountName);
  req.header.Set("X-Events-API-Key", settings_.APIKey);
  req.header.Set("Content-Type", std::string(kContentType));
  auto sent = SendRequest(*client(), std::move(req), Sprintf("appdynamics %s", kind));
  if (!sent) return std::unexpected(frame::Redact(sent.error(), {settings_.APIKey}));
  return Ok();
}

Result<std::optional<model::StreamStats>> Pusher::SubmitMetricSchema(const output::Payload* data) {
  if (data == nullptr) {
    return Errorf("appdynamics pusher's submitMetricSchema is called with nil data");
  }
  const auto* p = data->Find<MetricSchema>();
  if (p == nullptr) {
    return Errorf(
        "appdynamics pusher's submitMetricSchema expects data to be of type metricSchemaPayload "
        "but found %s",
        data->Type().name());
  }
  std::string body = EncodeSchema(p->Fields);
  if (logger().TraceOn()) logger().Trace("metric schema payload: %s", body);
  model::StreamStats stats;
  stats.NumBytes = static_cast<int32_t>(body.size());
  auto sent = Submit(std::move(body), metric_schema_endpoint_, "schema");
  metric_schema_.store(sent ? kSent : kNotSent);
  if (!sent) return std::unexpected(sent.error());
  return std::optional<model::StreamStats>(std::move(stats));
}

Result<std::optional<model::StreamStats>> Pusher::SubmitLogSchema(const output::Payload* data) {
  if (data == nullptr) return Errorf("appdynamics pusher's submitLogchema is called with nil data");
  const auto* p = data->Find<LogSchema>();
  if (p == nullptr) {
    return Errorf(
        "appdynamics pusher's submitLogSchema expects data to be of type logSchemaPayload but "
        "found %s",
        data->Type().name());
  }
  std::string body = EncodeSchema(p->Fields);
  if (logger().TraceOn()) logger().Trace("log schema payload: %s", body);
  model::StreamStats stats;
  stats.NumBytes = static_cast<int32_t>(body.size());
  auto sent = Submit(std::move(body), log_schema_endpoint_, "schema");
  log_schema_.store(sent ? kSent : kNotSent);
  if (!sent) return std::unexpected(sent.error());
  return std::optional<model::StreamStats>(std::move(stats));
}

Result<std::optional<model::StreamStats>> Pusher::SubmitMetrics(const output::Payload* data) const {
  if (data == nullptr) return Errorf("appdynamics pusher's submitMetrics is called with nil data");
  const auto* p = data->Find<MetricPayloads>();
  if (p == nullptr) {
    return Errorf(
        "appdynamics pusher's submitMetrics expects data to be of type []metricPayload but found "
        "%s",
        data->Type().name());
  }
  if (p->empty()) return std::optional<model::StreamStats>();
  std::string body = EncodeMetrics(*p);
  if (logger().TraceOn()) logger().Trace("metric payload: %s", body);
  model::StreamStats stats;
  stats.NumBytes = static_cast<int32_t>(body.size());
  stats.NumLines = static_cast<int32_t>(p->size());
  if (auto sent = Submit(std::move(body), metric_endpoint_, "metric"); !sent) {
    return std::unexpected(sent.error());
  }
  return std::optional<model::StreamStats>(std::move(stats));
}

Result<std::optional<model::StreamStats>> Pusher::SubmitLogs(const output::Payload* data) const {
  if (data == nullptr) return Errorf("appdynamics pusher's submitLogs is called with nil data");
  const auto* p = data->Find<LogPayloads>();
  if (p == nullptr) {
    return Errorf(
        "appdynamics pusher's submitLogs expects data to be of type []logPayload but found %s",
        data->Type().name());
  }
  if (p->empty()) return std::optional<model::StreamStats>();
  std::string body = EncodeLogs(*p);
  if (logger().TraceOn()) logger().Trace("log payload: %s", body);
  model::StreamStats stats;
  stats.NumBytes = static_cast<int32_t>(body.size());
  stats.NumLines = static_cast<int32_t>(p->size());
  if (auto sent = Submit(std::move(body), log_endpoint_, "log"); !sent) {
    return std::unexpected(sent.error());
  }
  return std::optional<model::StreamStats>(std::move(stats));
}

}  // namespace fq::destinations::appdynamics
