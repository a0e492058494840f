/*
 * Sends observations and alerts to InfluxDB in two ways. Both pushers take a group's entries from
 * EntriesOf and let AppendGroup make separate log and metric requests under one header. The 1.x
 * Pusher renders them as line protocol text and posts it to a write URL, while PusherV2 builds
 * points and gives them to a client object. NewPusher and NewPusherV2 both run Init before handing
 * a pusher out, and the second then attaches the client that Write needs. An alert becomes one log
 * entry whose measurement is the metric name.
 */
#include "fq/destinations/influxdb/influxdb.h"

#include <cmath>
#include <utility>

#include "fq/base/format.h"
#include "fq/codec/gzip.h"
#include "fq/net/base_client.h"
#include "fq/stores/url.h"

namespace fq::destinations::influxdb {
namespace {

// Both generations share these limits and differ in their names alone.
frame::Values FrameOf(std::string name_format, std::string streamer, std::string client) {
  frame::Values f;
  f.name_format = std::move(name_format);
  f.core.streamer_name = std::move(streamer);
  f.client_name = {std::move(client)};
  f.core.workers = 2;
  f.total_timeout = std::chrono::seconds(9);
  f.request_timeout = std::chrono::seconds(3);
  f.initial_interval = std::chrono::milliseconds(5);
  f.core.stopped_format = "%s is stopped";
  return f;
}

// Line protocol has no escape for a line feed or carriage return: they are dropped from names
// and tag values, so an outside value can never start a line of its own.
void AppendEscaped(std::string& out, std::string_view text, std::string_view specials) {
  for (char c : text) {
    if (c == '\n' || c == '\r') continue;
    if (specials.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
}

void AppendTag(std::string& out, std::string_view key, std::string_view value) {
  if (value.empty()) return;  // the protocol has no empty tag value
  out.push_back(',');
  // The key is written unescaped, so callers must pass one without special characters; those here
  // pass literals.
  out.append(key);
  out.push_back('=');
  AppendEscaped(out, value, ", =");
}

// A group's requests: its logs, then its metrics, each when it has any, with its lines under
// the group's data types.
template <class Request, class Logs, class Metrics, class Head>
void AppendGroup(std::vector<output::Converted<Request>>& out, Head head,
                 const model::ObservationAttributes& a, GroupEntries entries) {
  if (!entries.logs.empty()) {
    // The lines are counted before the entries are moved out; the other order would count an
    // emptied vector.
    frame::LineCounts lines{{a.LogType, static_cast<int64_t>(entries.logs.size())}};
    // The header is copied here because the metrics below may need it too; they are its last user
    // and can move it.
    out.emplace_back(Logs{head, std::move(entries.logs)}, std::move(lines));
  }
  if (!entries.metrics.empty()) {
    frame::LineCounts lines{
        {std::string(frame::MetricDataType(a)), static_cast<int64_t>(entries.metrics.size())}};
    out.emplace_back(Metrics{std::move(head), std::move(entries.metrics)}, std::move(lines));
  }
}

// Gives an empty string for a missing key and, unlike operator[], does not add the key to the map.
std::string FindOr(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

}  // namespace

const codec::Record<Settings>& DescribeRecord(const Settings*) {
  static const auto r =
      codec::Record<Settings>("InfluxDBSettings")
          .Field("version", "Version", &Settings::Version)
          .Field("endpoint", "Endpoint", &Settings::Endpoint)
          .Field("port", "Port", &Settings::Port)
          .Field("db", "DB", &Settings::DB)
          .Field("tls", "TLS", &Settings::TLS)
          .Field("token", "Token", &Settings::Token, codec::kSecret)
          .Field("http_user", "HTTPUser", &Settings::HTTPUser)
          .Field("http_password", "HTTPPassword", &Settings::HTTPPassword, codec::kSecret)
          .Field("organization", "Organization", &Settings::Organization)
          .Field("bucket", "Bucket", &Settings::Bucket)
          .Done();
  return r;
}

// Builds the measurement and the tags that all points of a payload share, such as
// "cpu,env=prod,host=h1,kind=k8s,source=web". Empty tags drop out, and so does the source when the
// kind is "system".
std::string Header::String() const {
  std::string out;
  AppendEscaped(out, Name, ", ");
  AppendTag(out, "env", Env);
  AppendTag(out, "host", Host);
  AppendTag(out, "kind", Kind);
  if (Kind != "system") AppendTag(out, "source", Source);
  return out;
}

std::string LogLines(const TotalLogPayload& p) {
  // Rendered once and repeated at the start of each line, as every entry of the payload has the
  // same header.
  const std::string head = p.header.String();
  std::string out;
  for (const auto& e : p.entries) {
    out += head;
    // Has to follow the header directly: the space written next ends the tags and begins the
    // fields. An entry without an id gets no such tag.
    AppendTag(out, "fqac", e.FqacID);
    out += " message=\"";
    for (char c : e.Message) {
      // Inside a quoted field value only the backslash and the quote are escaped, so a message a"b
      // is written as a\"b. Line breaks in the message are kept.
      if (c == '\\' || c == '"') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
    AppendF(out, " %d\n", e.Timestamp);
  }
  return out;
}

// One line per entry, the value with six decimals: 0.5 is written as "value=0.500000". EntriesOf
// has already left out inf and nan, which line protocol cannot carry as field values.
std::string MetricLines(const TotalMetricPayload& p) {
  const std::string head = p.header.String();
  std::string out;
  for (const auto& e : p.entries) {
    out += head;
    AppendF(out, " value=%.6f %d\n", e.Value, e.Timestamp);
  }
  return out;
}

std::map<std::string, std::string> HeaderV2::MapToTags() const {
  std::map<std::string, std::string> tags;
  // These tags are set even when empty; the ones behind a condition below appear only with a
  // value.
  tags["env"] = Env;
  tags["host"] = HostName;
  tags["sourceType"] = SourceType;
  tags["source"] = SourceName;
  if (!StatType.empty()) tags["statType"] = StatType;
  tags["logicalSource"] = LogicalSource;
  // The order decides who wins when names collide: a source tag replaces an equal name set above
  // it, while a non-empty app, environment or region set below replaces the source tag.
  for (const auto& [k, v] : CustomSourceTags.ToMap(SourceType)) tags[k] = v;
  if (!App.empty()) tags["app"] = App;
  if (!Environment.empty()) tags["environment"] = Environment;
  if (!Region.empty()) tags["region"] = Region;
  return tags;
}

// Counts the bytes of the values, not of the tag names, for the source types listed; another type
// counts 0. The type is compared in lower case, so "K8s" and "k8s" count alike.
int64_t HeaderV2::ByteSizeCustomTags() const {
  std::string type = SourceType;
  // The cast matters: std::tolower is undefined for a negative char, which a byte above 127 can
  // be.
  for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto& t = CustomSourceTags;
  if (type == "ecs") {
    return static_cast<int64_t>(t.ECSCluster.size() + t.ECSContainerName.size() +
                                t.ECSTaskFamily.size() + t.ECSTaskVersion.size());
  }
  if (type == "k8s") {
    return static_cast<int64_t>(t.K8sNamespace.size() + t.K8sControllerKind.size() +
                                t.K8sControllerLogicalName.size() + t.K8sPodName.size() +
                                t.K8sContainerName.size() + t.K8sContainerImage.size());
  }
  if (type == "file") return static_cast<int64_t>(t.FileGlobPath.size());
  if (type == "docker") {
    return static_cast<int64_t>(t.DockerContainerName.size() + t.DockerImageName.size());
  }
  return 0;
}

int64_t HeaderV2::ByteSize() const {
  return static_cast<int64_t>(Name.size() + Env.size() + HostName.size() + SourceType.size() +
                              SourceName.size() + StatType.size() + LogicalSource.size() +
                              App.size() + Environment.size() + Region.size()) +
         ByteSizeCustomTags();
}

// The header is counted once, although Send repeats its tags on every point. The result measures
// the payload's content, not the bytes on the wire.
int64_t TotalLogPayloadV2::ByteSize() const {
  int64_t n = header.ByteSize();
  for (const auto& e : entries) {
    n += static_cast<int64_t>(e.Message.size() + e.FqacID.size() +
                              Sprintf("%d", e.Timestamp).size());
  }
  return n;
}

int64_t TotalMetricPayloadV2::ByteSize() const {
  int64_t n = header.ByteSize();
  for (const auto& e : entries) {
    // The value is measured in the six-decimal form that MetricLines writes: 1.5 counts as
    // "1.500000", 8 bytes.
    n += static_cast<int64_t>(Sprintf("%.6f", e.Value).size() + Sprintf("%d", e.Timestamp).size());
  }
  return n;
}

// Takes the scheme and host from the endpoint, with "http" when it names no scheme, and the port
// from its own argument, where 0 selects the default.
Result<std::string> WriteURL(std::string_view endpoint, uint32_t port, std::string_view db) {
  auto u = stores::ParseURL(endpoint, "http");
  if (!u) return Errorf("invalid influxdb config, err: %v", u.error());
  // A colon in the host means an IPv6 address, which needs brackets so that its colons are not
  // read as the start of the port: ::1 becomes [::1].
  const std::string host = u->host.find(':') != std::string::npos ? "[" + u->host + "]" : u->host;
  // The database name escaped, so that no name can add to the query or break the URL.
  return Sprintf("%s://%s:%d/write?db=%s", u->scheme, host, port == 0 ? kDefaultPort : port,
                 net::QueryEscape(db));
}

GroupEntries EntriesOf(const model::Features& f, const model::ObservationGroup& g,
                       std::atomic<int64_t>& dropped) {
  GroupEntries out;
  // The group's attributes are dereferenced unchecked; both Convert methods skip groups without
  // them before calling.
  const auto& a = *g.Attributes;
  for (const auto& op : g.Observations) {
    if (!op) continue;
    const model::Observation& o = *op;
    // The message test comes first, so an observation yields one entry at most: it is a log if it
    // can be, otherwise perhaps a metric. One that is neither is skipped without being counted.
    if (frame::CanSendAsMessage(f, o, a.LogType)) {
      out.logs.push_back({*o.StringValue, o.Timestamp, FindOr(o.Tags, "capture_id")});
    } else if (frame::CanSendAsMetric(f, o, a.Name)) {
      if (!std::isfinite(*o.FloatValue)) {
        // A number that is inf or nan is counted and left out alone; the group's other entries
        // still go.
        dropped.fetch_add(1);
        continue;
      }
      out.metrics.push_back({*o.FloatValue, o.Timestamp});
    }
  }
  return out;
}

// ---- 1.x ---------------------------------------------------------------------------------

Pusher::Pusher(const Made& made, std::string endpoint)
    : Destination(made, FrameOf("Influx-Pusher:%s", "InfluxDB", "influxdb")),
      endpoint_(std::move(endpoint)) {}

Result<std::shared_ptr<Pusher>> NewPusher(const frame::View& view, const model::Features& features,
                                          std::string_view name, const Settings& settings) {
  // Made first, so an endpoint that cannot be parsed is reported before any pusher exists.
  auto url = WriteURL(settings.Endpoint, settings.Port, settings.DB);
  if (!url) return std::unexpected(url.error());
  // The caller's view is const, so TLS is applied to a copy, and before the pusher is constructed
  // from it.
  frame::View v = view;
  frame::UseTLS(v, settings.TLS);
  auto p = frame::New<Pusher>(v, features, name, settings, std::move(*url));
  if (auto r = p->Init(); !r) return std::unexpected(r.error());
  return p;
}

Result<std::vector<output::Converted<Request>>> Pusher::Convert(const model::Observations& batch,
                                                                const model::PushOptions&) {
  const std::string& host = rt().HostName();
  std::vector<output::Converted<Request>> out;
  for (const auto& g : batch.Groups) {
    if (!g || !g->Attributes) continue;
    const auto& a = *g->Attributes;
    // A group gives up to two requests, logs before metrics, and none when it has no entries to
    // send.
    AppendGroup<Request, TotalLogPayload, TotalMetricPayload>(
        out, Header{a.Name, tag(), host, a.SourceType, a.SourceName}, a,
        EntriesOf(features(), *g, non_finite_));
  }
  return out;
}

Result<void> Pusher::Alert(const model::AlertRecord& alert, const model::ObservationAttributes&) {
  Header h{alert.MetricName, tag(), rt().HostName(), alert.SourceType, alert.SourceName};
  LogPayload e{Sprintf("FQAC:%s,MetricName:%s", alert.FQAC, alert.MetricName),
               alert.Timestamp * 1'000'000, alert.FQAC};
  return QueueRequest(
      output::Converted<Request>(TotalLogPayload{std::move(h), {std::move(e)}}, {{"alert", 1}}),
      {});
}

Result<void> Pusher::Submit(const Context& ctx, std::string body) const {
  // Under the send's context: the retry layer bounds the whole send, a stop cuts it short.
  net::Request req = net::NewRequest("POST", endpoint_, std::move(body));
  req.ctx = ctx;
  // A token takes precedence over user and password. Basic credentials are sent if either of the
  // two is set, and with none of the three the request carries no Authorization header.
  if (!settings_.Token.empty()) {
    req.header.Set("Authorization", "Bearer " + settings_.Token);
  } else if (!settings_.HTTPUser.empty() || !settings_.HTTPPassword.empty()) {
    req.header.Set("Authorization", "Basic " + codec::EncodeBase64(settings_.HTTPUser + ":" +
                                                                   settings_.HTTPPassword));
  }
  return SendRequest(*client(), std::move(req), "influxDB");
}

output::SendOutcome Pusher::Send(const Context& ctx, const Request& request) {
  if (const auto* logs = std::get_if<TotalLogPayload>(&request)) {
    // Turns the submit result, with its optional stats, into a send outcome; the metric path below
    // does the same.
    return output::SendOutcome::Of(SubmitLogs(ctx, *logs));
  }
  return output::SendOutcome::Of(SubmitMetrics(ctx, std::get<TotalMetricPayload>(request)));
}

Result<std::optional<model::StreamStats>> Pusher::SubmitMetrics(const Context& ctx,
                                                                const TotalMetricPayload& p) const {
  // Nothing to post counts as success, with no stats to report.
  if (p.entries.empty()) return std::optional<model::StreamStats>();
  std::string body = MetricLines(p);
  model::StreamStats stats;
  // The size is taken while the body is still here, since Submit receives it by move. The stats
  // are returned only after the post succeeded.
  stats.NumBytes = static_cast<int32_t>(body.size());
  stats.NumLines = static_cast<int32_t>(p.entries.size());
  if (auto sent = Submit(ctx, std::move(body)); !sent) {
    return Errorf("failed InfluxDB during submit metrics, err: %v", sent.error());
  }
  return std::optional<model::StreamStats>(std::move(stats));
}

Result<std::optional<model::StreamStats>> Pusher::SubmitLogs(const Context& ctx,
                                                             const TotalLogPayload& p) const {
  // Follows the steps of SubmitMetrics, with log lines as the body and an error text of its own.
  if (p.entries.empty()) return std::optional<model::StreamStats>();
  std::string body = LogLines(p);
  model::StreamStats stats;
  stats.NumBytes = static_cast<int32_t>(body.size());
  stats.NumLines = static_cast<int32_t>(p.entries.size());
  if (auto sent = Submit(ctx, std::move(body)); !sent) {
    return Errorf("failed InfluxDB during submit logs, err: %v", sent.error());
  }
  return std::optional<model::StreamStats>(std::move(stats));
}

// ---- 2.x ---------------------------------------------------------------------------------

PusherV2::PusherV2(const Made& made, std::string endpoint)
    : Destination(made, FrameOf("InfluxV2-Pusher:%s", "InfluxDB2", "influxdb2")),
      endpoint_(std::move(endpoint)) {}

Result<std::shared_ptr<PusherV2>> NewPusherV2(const frame::View& view,
                                              const model::Features& features,
                                              std::string_view name, const Settings& settings) {
  std::string endpoint = settings.Endpoint;
  // Here the endpoint is used as written, and a port of 0 means that none is appended; no default
  // port is filled in, unlike in WriteURL.
  if (settings.Port != 0) endpoint = Sprintf("%s:%d", endpoint, settings.Port);
  frame::View v = view;
  frame::UseTLS(v, settings.TLS);
  auto p = frame::New<PusherV2>(v, features, name, settings, std::move(endpoint));
  // Comes before the InfluxDB client is made, because that client is given the pusher's own HTTP
  // client.
  if (auto r = p->Init(); !r) return std::unexpected(r.error());
  auto influx = stores::influx::DefaultClient::NewClient(
      {stores::influx::WithEndpoint({p->endpoint_, settings.Organization, settings.Token}),
       stores::influx::WithLogger(v.output.logger ? v.output.logger : nullptr),
       stores::influx::WithHTTPClient(p->client()), stores::influx::WithGzip(true)});
  // A pusher given up here is stopped by its deleter, as after a failed Init.
  if (!influx) return std::unexpected(influx.error());
  // Set last, so a pusher that is returned always has its client; Write and StopExtras still check
  // for one.
  p->influx_ = std::move(*influx);
  return p;
}

namespace {

HeaderV2 HeaderOf(const model::ObservationAttributes& a, std::string env, std::string host) {
  HeaderV2 h;
  h.Name = a.Name;
  h.Env = std::move(env);
  h.HostName = std::move(host);
  h.SourceType = a.SourceType;
  h.SourceName = a.SourceName;
  h.StatType = a.StatType;
  // Must be set before the logical source, which is worked out from these tags.
  h.CustomSourceTags = model::MapToSourceTags(a.SourceType, &a.CustomTags);
  h.LogicalSource = model::GetOrConstructLogicalSource(&a.CustomTags, a.SourceType, a.SourceName,
                                                       h.CustomSourceTags);
  // The app, environment and region come from the group's custom tags here and stay empty when
  // absent, which makes MapToTags leave them out.
  h.App = FindOr(a.CustomTags, "app");
  h.Environment = FindOr(a.CustomTags, "environment");
  h.Region = FindOr(a.CustomTags, "region");
  return h;
}

// Copies the pairs in the map's order, sorted by name.
stores::influx::TagList TagListOf(const std::map<std::string, std::string>& tags) {
  return stores::influx::TagList(tags.begin(), tags.end());
}

}  // namespace

Result<std::vector<output::Converted<RequestV2>>> PusherV2::Convert(
    const model::Observations& batch, const model::PushOptions&) {
  std::vector<output::Converted<RequestV2>> out;
  for (const auto& g : batch.Groups) {
    if (!g || !g->Attributes) continue;
    // Works as in the 1.x pusher, but with the fuller header, which holds the source tags and the
    // logical source too.
    AppendGroup<RequestV2, TotalLogPayloadV2, TotalMetricPayloadV2>(
        out, HeaderOf(*g->Attributes, tag(), rt().HostName()), *g->Attributes,
        EntriesOf(features(), *g, non_finite_));
  }
  return out;
}

Result<void> PusherV2::Alert(const model::AlertRecord& alert, const model::ObservationAttributes&) {
  HeaderV2 h;
  h.Name = alert.MetricName;
  h.Env = tag();
  h.HostName = rt().HostName();
  h.SourceType = alert.SourceType;
  h.SourceName = alert.SourceName;
  h.StatType = alert.StatType;
  h.CustomSourceTags = alert.CustomSourceTags;
  h.LogicalSource = model::GetOrConstructLogicalSource(&alert.CustomTags, alert.SourceType,
                                                       alert.SourceName, alert.CustomSourceTags);
  h.App = alert.App;
  h.Environment = alert.Environment;
  h.Region = alert.Region;
  LogPayload e{Sprintf("FQAC:%s,MetricName:%s", alert.FQAC, alert.MetricName),
               alert.Timestamp * 1'000'000, alert.FQAC};
  return QueueRequest(
      output::Converted<RequestV2>(TotalLogPayloadV2{std::move(h), {std::move(e)}}, {{"alert", 1}}),
      {});
}

output::SendOutcome PusherV2::Send(const Context& ctx, const RequestV2& request) {
  std::vector<stores::influx::Point> points;
  if (const auto* p = std::get_if<TotalMetricPayloadV2>(&request)) {
    if (p->entries.empty()) return output::SendOutcome::Sent();
    // Metric points of one payload have identical tags, so the list is built once and copied into
    // each point.
    const auto tags = TagListOf(p->header.MapToTags());
    points.reserve(p->entries.size());
    for (const auto& e : p->entries) {
      points.push_back({p->header.Name, tags, {{"value", e.Value}}, e.Timestamp});
    }
    return output::SendOutcome::Of(Write(ctx, points, p->ByteSize(), p->entries.size()));
  }
  const auto& p = std::get<TotalLogPayloadV2>(request);
  if (p.entries.empty()) return output::SendOutcome::Sent();
  const auto base = p.header.MapToTags();
  points.reserve(p.entries.size());
  for (const auto& e : p.entries) {
    // Copied for each entry because the "fqac" tag differs between log points; adding it to `base`
    // would leak one entry's id into the next.
    auto tags = base;
    if (!e.FqacID.empty()) tags["fqac"] = e.FqacID;
    points.push_back({p.header.Name, TagListOf(tags), {{"message", e.Message}}, e.Timestamp});
  }
  return output::SendOutcome::Of(Write(ctx, points, p.ByteSize(), p.entries.size()));
}

Result<std::optional<model::StreamStats>> PusherV2::Write(
    const Context& ctx, const std::vector<stores::influx::Point>& points, int64_t bytes,
    size_t lines) const {
  // Without a client the write returns an error instead of dereferencing null.
  if (!influx_) return Errorf("%s is not ready to write", Name());
  if (auto w = influx_->Write(ctx, settings_.Bucket, points); !w) return std::unexpected(w.error());
  model::StreamStats stats;
  // The caller's content count, not what was transmitted: the client is set up with gzip.
  stats.NumBytes = static_cast<int32_t>(bytes);
  stats.NumLines = static_cast<int32_t>(lines);
  return std::optional<model::StreamStats>(std::move(stats));
}

Result<void> PusherV2::StopExtras(const Context&) {
  // The client is missing if its creation failed after Init. The result of stopping it is
  // discarded, so this step itself reports success.
  if (influx_) (void)influx_->Stop();
  return Ok();
}

}  // namespace fq::destinations::influxdb
