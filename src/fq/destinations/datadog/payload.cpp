#include "fq/destinations/datadog/payload.h"

#include <utility>

#include "fq/base/backoff.h"
#include "fq/base/format.h"
#include "fq/codec/gzip.h"
#include "fq/codec/json.h"
#include "fq/destinations/frame/encode.h"
#include "fq/destinations/frame/frame.h"

namespace fq::destinations::datadog {

const codec::Record<Series>& DescribeRecord(const Series*) {
  static const auto r = codec::Record<Series>("DatadogSeries")
                            .Field("metric", "Metric", &Series::Metric)
                            .Field("points", "Points", &Series::Points)
                            .Field("type", "Type", &Series::Type)
                            .Field("interval", "Interval", &Series::Interval)
                            .Field("host", "Host", &Series::Host)
                            .Field("tags", "Tags", &Series::Tags)
                            .Done();
  return r;
}

const codec::Record<Metrics>& DescribeRecord(const Metrics*) {
  static const auto r =
      codec::Record<Metrics>("DatadogMetrics").Field("series", "Series", &Metrics::List).Done();
  return r;
}

const codec::Record<Log>& DescribeRecord(const Log*) {
  static const auto r = codec::Record<Log>("DatadogLog")
                            .Field("message", "Message", &Log::Message)
                            .Field("ddtags", "Tags", &Log::Tags)
                            .Field("ddsource", "Source", &Log::Source)
                            .Field("sourcename", "SourceName", &Log::SourceName)
                            .Field("host", "Host", &Log::Host)
                            .Field("service", "Service", &Log::Service)
                            .Field("level", "Level", &Log::Level)
                            .Done();
  return r;
}

const codec::Record<Event>& DescribeRecord(const Event*) {
  static const auto r = codec::Record<Event>("DatadogEvent")
                            .Field("aggregation_key", "AggregationKey", &Event::AggregationKey)
                            .Field("alert_type", "AlertType", &Event::AlertType)
                            .Field("date_happened", "DateHappened", &Event::DateHappened)
                            .Field("device_name", "DeviceName", &Event::DeviceName)
                            .Field("host", "Host", &Event::Host)
                            .Field("priority", "Priority", &Event::Priority)
                            .Field("related_event_id", "RelatedEventID", &Event::RelatedEventID)
                            .Field("source_type_name", "SourceTypeName", &Event::SourceTypeName)
                            .Field("tags", "Tags", &Event::Tags)
                            .Field("text", "Text", &Event::Text, codec::kAlwaysWrite)
                            .Field("title", "Title", &Event::Title, codec::kAlwaysWrite)
                            .Done();
  return r;
}

const codec::Record<PatternCountMessage>& DescribeRecord(const PatternCountMessage*) {
  static const auto r =
      codec::Record<PatternCountMessage>("DatadogPatternCountMessage")
          .Field("message", "Message", &PatternCountMessage::Message, codec::kAlwaysWrite)
          .Field("sentiment_score", "SentimentScore", &PatternCountMessage::SentimentScore)
          .Field("pattern_count", "PatternCount", &PatternCountMessage::PatternCount)
          .Done();
  return r;
}

const codec::Record<PatternSampleMessage>& DescribeRecord(const PatternSampleMessage*) {
  static const auto r =
      codec::Record<PatternSampleMessage>("DatadogPatternSampleMessage")
          .Field("message", "Message", &PatternSampleMessage::Message, codec::kAlwaysWrite)
          .Field("pattern", "Pattern", &PatternSampleMessage::Pattern, codec::kAlwaysWrite)
          .Field("pattern_count", "PatternCount", &PatternSampleMessage::PatternCount)
          .Field("sentiment_score", "SentimentScore", &PatternSampleMessage::SentimentScore)
          .Done();
  return r;
}

Endpoints MakeEndpoints(const Hosts& h, std::string_view host_name) {
  const std::string_view log_host = h.log_host.empty() ? kDefaultLogHost : h.log_host;
  const std::string_view metric_host = h.metric_host.empty() ? kDefaultAPIHost : h.metric_host;
  const std::string_view event_host = h.event_host.empty() ? kDefaultAPIHost : h.event_host;
  Endpoints e;
  e.log = Sprintf("https://%s/v1/input/%s?hostname=%s", log_host, h.api_key, host_name);
  e.metric = Sprintf("https://%s/api/v1/series?api_key=%s", metric_host, h.api_key);
  e.event = Sprintf("https://%s/api/v1/events?api_key=%s", event_host, h.api_key);
  e.api_key = h.api_key;
  return e;
}

namespace {

template <class T>
Result<std::string> EncodeOne(const T& v) {
  return codec::EncodeJson(v);
}

// Errors never show the API key that the endpoints carry.
Error Masked(const Error& err, const Endpoints& e) { return frame::Redact(err, {e.api_key}); }

Stats Post(const Context& ctx, const net::Client& client, const Endpoints& e, net::Request req,
           std::string_view label, bool gzip) {
  req.header.Set("Content-Type", "application/json");
  if (gzip) {
    req.header.Set("Accept", "application/json");
    req.header.Set("Content-Encoding", "gzip");
  }
  req.ctx = ctx;
  if (auto sent = net::SendWithCaringResponseCode(client, std::move(req), label); !sent) {
    return std::unexpected(Masked(sent.error(), e));
  }
  return std::optional<model::StreamStats>();
}

// The endpoint's refusal when no request can be made of it, in `format`'s words: every attempt
// would fail alike, so the send is neither tried again nor kept.
std::optional<Error> Refused(std::string_view url, const Endpoints& e, std::string_view format) {
  auto r = net::CheckRequestURL(url);
  if (r) return std::nullopt;
  return MarkNonRetryable(Masked(Errorf(format, r.error()), e));
}

void Count(model::StreamStats& stats, std::string_view data_type, int64_t bytes,
           int64_t raw_bytes, int64_t lines = 1) {
  auto& slot = stats.GranularStats[model::OutgoingDataKey{"", std::string(data_type)}];
  if (!slot) slot = std::make_shared<model::StreamStats>();
  slot->NumLines += static_cast<int32_t>(lines);
  slot->NumBytes += static_cast<int32_t>(bytes);
  slot->NumRawBytes += static_cast<int32_t>(raw_bytes);
}

Stats WithStats(Stats sent, model::StreamStats stats) {
  if (!sent) return std::unexpected(sent.error());
  return std::optional<model::StreamStats>(std::move(stats));
}

}  // namespace

Result<std::string> EncodeSeries(const Series& s) { return EncodeOne(s); }

Result<SeriesBody> EncodeSeriesBody(const Metrics& m) {
  SeriesBody out;
  std::string body = "{\"series\":[";
  // Room for the whole body at once, from the texts it holds.
  size_t room = body.size() + 2;
  for (const Series& s : m.List) {
    room += s.Metric.size() + s.Type.size() + s.Host.size() + 80 + 48 * s.Points.size();
    for (const auto& t : s.Tags) room += t.size() + 3;
  }
  body.reserve(room);
  for (size_t i = 0; i < m.List.size(); ++i) {
    const Series& s = m.List[i];
    if (i > 0) body.push_back(',');
    const size_t start = body.size();
    {
      codec::JsonWriter w(body);
      codec::DescriptorOf<Series>().WriteJson(w, &s);
      if (!w.ok()) {
        return Errorf("failed to convert metric to datadog payload json, err: %v", *w.error());
      }
    }
    const int kind = s.Metric == "heartbeat" ? 1 : 0;
    out.kind_bytes[kind] += static_cast<int64_t>(body.size() - start);
    ++out.kind_lines[kind];
  }
  body += "]}";
  out.series = static_cast<int64_t>(m.List.size());
  out.body = std::make_shared<const std::string>(std::move(body));
  return out;
}

Stats SubmitSeriesBody(const Context& ctx, const SeriesBody& b, const Endpoints& e,
                       const net::Client& client) {
  if (b.series == 0) return std::optional<model::StreamStats>();
  if (auto bad =
          Refused(e.metric, e,
                  "datadog metric http request creation failed for metric endpoint, err: %v")) {
    return std::unexpected(std::move(*bad));
  }
  model::StreamStats stats;
  if (b.kind_lines[0] > 0) Count(stats, "metric", b.kind_bytes[0], 0, b.kind_lines[0]);
  if (b.kind_lines[1] > 0) Count(stats, "heartbeat", b.kind_bytes[1], 0, b.kind_lines[1]);
  stats.NumBytes = static_cast<int32_t>(b.body->size());
  stats.NumLines = static_cast<int32_t>(b.series);
  net::Request req = frame::NewSharedRequest("POST", e.metric, b.body);
  return WithStats(Post(ctx, client, e, std::move(req), "datadog metric", false), std::move(stats));
}
Result<std::string> EncodeLog(const Log& l) { return EncodeOne(l); }
Result<std::string> EncodeEvent(const Event& ev) { return EncodeOne(ev); }

Stats SubmitMetrics(const Context& ctx, const Metrics& metrics, const Endpoints& e,
                    const net::Client& client) {
  const Metrics* m = &metrics;
  if (m->List.empty()) return std::optional<model::StreamStats>();
  auto body = EncodeSeriesBody(*m);
  if (!body) return std::unexpected(body.error());
  return SubmitSeriesBody(ctx, *body, e, client);
}

Stats SubmitLogs(const Context& ctx, const Logs& list, const Endpoints& e,
                 const net::Client& client) {
  const Logs* logs = &list;
  if (logs->empty()) return std::optional<model::StreamStats>();
  model::StreamStats stats;
  std::string body = "[";
  int64_t raw = 0;
  for (size_t i = 0; i < logs->size(); ++i) {
    const Log& l = (*logs)[i];
    if (i > 0) body.push_back(',');
    const size_t start = body.size();
    {
      codec::JsonWriter w(body);
      codec::DescriptorOf<Log>().WriteJson(w, &l);
      if (!w.ok()) {
        return Errorf("failed to convert logs to datadog payload json, err: %v", *w.error());
      }
    }
    raw += static_cast<int64_t>(l.Message.size());
    Count(stats, l.DataType, static_cast<int64_t>(body.size() - start),
          static_cast<int64_t>(l.Message.size()));
  }
  body.push_back(']');
  auto zipped = codec::GzipBytes(body);
  if (!zipped) return std::unexpected(zipped.error());
  if (auto bad =
          Refused(e.log, e, "datadog log http request creation failed for log endpoint, err: %v")) {
    return std::unexpected(std::move(*bad));
  }
  stats.NumBytes = static_cast<int32_t>(body.size());
  stats.NumRawBytes = static_cast<int32_t>(raw);
  stats.NumLines = static_cast<int32_t>(logs->size());
  return WithStats(
      Post(ctx, client, e, net::NewRequest("POST", e.log, std::move(*zipped)), "datadog log", true),
      std::move(stats));
}

Stats SubmitEvent(const Context& ctx, const Event& event, const Endpoints& e,
                  const net::Client& client) {
  const Event* ev = &event;
  auto body = EncodeEvent(*ev);
  if (!body)
    return Errorf("failed to convert event to datadog payload json, err: %v", body.error());
  if (auto bad = Refused(
          e.event, e, "datadog event http request creation failed for event endpoint, err: %v")) {
    return std::unexpected(std::move(*bad));
  }
  model::StreamStats stats;
  stats.NumBytes = static_cast<int32_t>(body->size());
  stats.NumLines = 1;
  Count(stats, "alert", static_cast<int64_t>(body->size()), 0);
  return WithStats(Post(ctx, client, e, net::NewRequest("POST", e.event, std::move(*body)),
                        "datadog event", false),
                   std::move(stats));
}

Result<std::string> EncodeStoredLogs(const Logs& logs) {
  std::string text;
  for (const auto& l : logs) {
    auto line = EncodeLog(l);
    if (!line) return line;
    text += l.DataType;
    text.push_back('\t');
    text += *line;
    text.push_back('\n');
  }
  return text;
}

Result<Logs> DecodeStoredLogs(std::string_view text) {
  Logs out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty()) {
      const size_t tab = line.find('\t');
      if (tab == std::string_view::npos) return Errorf("malformed stored datadog log line");
      auto l = codec::DecodeJson<Log>(line.substr(tab + 1));
      if (!l) return std::unexpected(l.error());
      l->DataType = std::string(line.substr(0, tab));
      out.push_back(std::move(*l));
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

output::SendOutcome Submit(const Context& ctx, const Request& request, const Endpoints& e,
                           const net::Client& client) {
  if (const auto* body = std::get_if<SeriesBody>(&request)) {
    return output::SendOutcome::Of(SubmitSeriesBody(ctx, *body, e, client));
  }
  if (const auto* m = std::get_if<Metrics>(&request)) {
    return output::SendOutcome::Of(SubmitMetrics(ctx, *m, e, client));
  }
  if (const auto* logs = std::get_if<Logs>(&request)) {
    return output::SendOutcome::Of(SubmitLogs(ctx, *logs, e, client));
  }
  return output::SendOutcome::Of(SubmitEvent(ctx, std::get<Event>(request), e, client));
}

std::span<const std::string_view> RequestTypeNames() {
  static constexpr std::string_view kNames[] = {"datadog_metrics", "datadog_logs", "datadog_event"};
  return kNames;
}

size_t RequestTypeIndex(const Request& request) {
  switch (request.index()) {
    case 2:
      return 1;
    case 3:
      return 2;
    default:
      return 0;
  }
}

Result<std::string> EncodeRequest(const Request& request) {
  if (const auto* body = std::get_if<SeriesBody>(&request)) {
    if (!body->body) return Errorf("datadog series body is empty");
    return *body->body;
  }
  if (const auto* m = std::get_if<Metrics>(&request)) return codec::EncodeJson(*m);
  if (const auto* logs = std::get_if<Logs>(&request)) return EncodeStoredLogs(*logs);
  return EncodeEvent(std::get<Event>(request));
}

Result<Request> DecodeRequest(size_t type_index, std::string_view bytes) {
  switch (type_index) {
    case 0: {
      auto m = codec::DecodeJson<Metrics>(bytes);
      if (!m) return std::unexpected(m.error());
      auto b = EncodeSeriesBody(*m);
      if (!b) return std::unexpected(b.error());
      return Result<Request>(std::in_place, std::in_place_type<SeriesBody>, std::move(*b));
    }
    case 1: {
      auto logs = DecodeStoredLogs(bytes);
      if (!logs) return std::unexpected(logs.error());
      return Result<Request>(std::in_place, std::in_place_type<Logs>, std::move(*logs));
    }
    case 2: {
      auto ev = codec::DecodeJson<Event>(bytes);
      if (!ev) return std::unexpected(ev.error());
      return Result<Request>(std::in_place, std::in_place_type<Event>, std::move(*ev));
    }
    default:
      return Errorf("no datadog request kind %d", type_index);
  }
}

}  // namespace fq::destinations::datadog
