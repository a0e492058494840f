#include "fq/destinations/datadog/datadog.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "fq/base/duration.h"
#include "fq/base/format.h"
#include "fq/base/multierr.h"
#include "fq/base/number_text.h"
#include "fq/model/source_tags.h"
#include "fq/output/config_id.h"

namespace fq::destinations::datadog {
namespace {

frame::Values Frame() {
  frame::Values v;
  v.name_format = "DataDog-Pusher:%s";
  v.core.streamer_name = "DataDog";
  v.client_name = {"datadog"};
  v.total_timeout = std::chrono::seconds(15);
  v.request_timeout = std::chrono::seconds(5);
  v.initial_interval = std::chrono::milliseconds(20);
  v.core.refuses_when_stopped = false;
  return v;
}

// How often the output buffer is searched for items to send again.
constexpr Duration kBufferCheckInterval = std::chrono::seconds(5);

Result<uint64_t> ParseCount(const std::string& s) {
  return number::ParseUint(s).Checked("ParseUint", s);
}

Result<double> ParseScore(const std::string& s) {
  return number::ParseFloat(s).Checked("ParseFloat", s);
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += parts[i];
  }
  return out;
}

int64_t CountedBytes(const Log& l) {
  return static_cast<int64_t>(l.Message.size() + l.Tags.size() + l.Source.size() + l.Host.size());
}

const std::string* Find(const std::map<std::string, std::string>& m, std::string_view key) {
  auto it = m.find(std::string(key));
  return it == m.end() ? nullptr : &it->second;
}

// A "name:value" tag as its two texts.
using TagView = std::pair<std::string_view, std::string_view>;

// Byte order of the tags' "name:value" texts, without making them.
bool TagLess(const TagView& a, const TagView& b) {
  // Most tags differ within their names: ordered by those bytes alone.
  const size_t common = std::min(a.first.size(), b.first.size());
  if (common > 0 && a.first[0] != b.first[0]) {
    return static_cast<unsigned char>(a.first[0]) < static_cast<unsigned char>(b.first[0]);
  }
  if (const int c = common == 0 ? 0 : std::memcmp(a.first.data(), b.first.data(), common); c != 0) {
    return c < 0;
  }
  if (a.first.size() == b.first.size()) return a.second < b.second;
  const std::string_view pa[3] = {a.first, ":", a.second};
  const std::string_view pb[3] = {b.first, ":", b.second};
  size_t ia = 0, ib = 0, oa = 0, ob = 0;
  for (;;) {
    while (ia < 3 && oa == pa[ia].size()) ++ia, oa = 0;
    while (ib < 3 && ob == pb[ib].size()) ++ib, ob = 0;
    if (ia == 3 || ib == 3) return ia == 3 && ib != 3;
    const size_t n = std::min(pa[ia].size() - oa, pb[ib].size() - ob);
    if (const int c = std::memcmp(pa[ia].data() + oa, pb[ib].data() + ob, n); c != 0) return c < 0;
    oa += n;
    ob += n;
  }
}

}  // namespace

const codec::Record<Settings>& DescribeRecord(const Settings*) {
  static const auto r =
      codec::Record<Settings>("DatadogSettings")
          .Field("api_key", "APIKey", &Settings::APIKey, codec::kSecret)
          .Field("log_host", "LogHost", &Settings::LogHost)
          .Field("metric_host", "MetricHost", &Settings::MetricHost)
          .Field("event_host", "EventHost", &Settings::EventHost)
          .Field("custom_tags", "CustomTags", &Settings::CustomTags)
          .Field("alert_as_log", "AlertAsLog", &Settings::AlertAsLog)
          .Field("buffer_path", "BufferPath", &Settings::BufferPath)
          .Field("buffer_ttl", "BufferTTL", &Settings::BufferTTL)
          .Field("buffer_max_bytesize", "BufferMaxByteSize", &Settings::BufferMaxByteSize)
          .Done();
  return r;
}

bool IsHiddenTag(std::string_view name) {
  return name == "pattern_count" || name == "sentiment_score" || name == "pattern";
}

Result<std::string> PatternCountMessageOf(std::string_view text,
                                          const std::map<std::string, std::string>& tags) {
  const std::string* count = Find(tags, "pattern_count");
  if (count == nullptr) return Errorf("%s value not found in tags", "pattern_count");
  const std::string* score = Find(tags, "sentiment_score");
  if (score == nullptr) return Errorf("%s value not found in tags", "sentiment_score");
  auto n = ParseCount(*count);
  if (!n) return std::unexpected(n.error());
  auto s = ParseScore(*score);
  if (!s) return std::unexpected(s.error());
  return codec::EncodeJson(
      PatternCountMessage{.Message = std::string(text), .SentimentScore = *s, .PatternCount = *n});
}

Result<std::string> PatternSampleMessageOf(std::string_view text,
                                           const std::map<std::string, std::string>& tags) {
  const std::string* pattern = Find(tags, "pattern");
  const std::string* count = Find(tags, "pattern_count");
  const std::string* score = Find(tags, "sentiment_score");
  if (pattern == nullptr || count == nullptr || score == nullptr) return std::string(text);
  auto n = ParseCount(*count);
  if (!n) return std::unexpected(n.error());
  auto s = ParseScore(*score);
  if (!s) return std::unexpected(s.error());
  return codec::EncodeJson(PatternSampleMessage{
      .Message = std::string(text), .Pattern = *pattern, .PatternCount = *n, .SentimentScore = *s});
}

std::vector<Logs> Chunk(Logs logs) {
  std::vector<Logs> chunks;
  Logs current;
  int64_t bytes = 0;
  for (auto& l : logs) {
    const int64_t n = CountedBytes(l);
    if (!current.empty() && (current.size() >= kMaxChunkRecords || bytes + n > kMaxChunkBytes)) {
      chunks.push_back(std::move(current));
      current = {};
      bytes = 0;
    }
    bytes += n;
    current.push_back(std::move(l));
  }
  if (!current.empty()) chunks.push_back(std::move(current));
  return chunks;
}

Pusher::Pusher(const Made& made)
    : Destination(made, Frame()), conf_id_(output::PublicConfigID(made.view.output.config_id)) {
  dashboard_ =
      Sprintf("%s/investigation?fqac=%%s&timestamp=%%s", frame::WebAppURL(made.view.output));
  endpoints_ = MakeEndpoints({.api_key = settings_.APIKey,
                              .log_host = settings_.LogHost,
                              .metric_host = settings_.MetricHost,
                              .event_host = settings_.EventHost},
                             made.view.output.HostName());
  if (made.view.output.running_config_test) {
    endpoints_.log = endpoints_.metric = endpoints_.event = settings_.LogHost;
  }
}

Result<void> Pusher::Setup() {
  if (auto r = ParseCustomTags("DataDog", custom_tmpls_); !r) return std::unexpected(r.error());
  if (!settings_.BufferPath.empty()) {
    Duration ttl{0};
    if (!settings_.BufferTTL.empty()) {
      auto parsed = ParseDuration(settings_.BufferTTL);
      if (!parsed) {
        return Errorf("invalid buffer_ttl %q of datadog destination %s, err: %v",
                      settings_.BufferTTL, IntegrationName(), parsed.error());
      }
      ttl = *parsed;
    }
    const int64_t max_size = settings_.BufferMaxByteSize ? settings_.BufferMaxByteSize->Bytes() : 0;
    core().streamer_opts.push_back(output::WithOutputBuffer(
        rt(), settings_.BufferPath, ttl, max_size, kBufferCheckInterval, Submitters()));
  }
  return Ok();
}

std::vector<std::string> Pusher::MetricTags(const model::ObservationGroup& g,
                                            const model::Observation& o) const {
  std::vector<std::string> tags;
  const auto& a = *g.Attributes;
  // "name:value", made at its final size.
  auto add = [&tags](std::string_view k, std::string_view v) {
    std::string& t = tags.emplace_back();
    t.reserve(k.size() + 1 + v.size());
    t.append(k).push_back(':');
    t.append(v);
  };
  tags.reserve(5 + o.Tags.size() + a.CustomTags.size());
  if (!custom_tmpls_.empty()) {
    const Value data =
        output::ParseTemplateDataFromObservation(&g, &o, tag(), rt().HostName(), conf_id_);
    for (const auto& [k, v] : output::ParseTagTemplate(custom_tmpls_, false, data)) add(k, v);
  }
  add("integration", "fernquill");
  add("sourceType", a.SourceType);
  add("sourceName", a.SourceName);
  add("tag", tag());
  add("fernquill_datatype", a.LogType);
  for (const auto& [k, v] : o.Tags) {
    if (!IsHiddenTag(k)) add(k, v);
  }
  for (const auto& [k, v] : a.CustomTags) {
    if (!IsHiddenTag(k)) add(k, v);
  }
  std::sort(tags.begin(), tags.end());
  return tags;
}

void Pusher::MetricTagViews(std::vector<std::pair<std::string_view, std::string_view>>& tags,
                            const model::ObservationGroup& g, const model::Observation& o,
                            std::map<std::string, std::string>& rendered) const {
  // MetricTags' list as views, in the same order.
  tags.clear();
  const auto& a = *g.Attributes;
  if (!custom_tmpls_.empty()) {
    const Value data =
        output::ParseTemplateDataFromObservation(&g, &o, tag(), rt().HostName(), conf_id_);
    rendered = output::ParseTagTemplate(custom_tmpls_, false, data);
    for (const auto& [k, v] : rendered) tags.emplace_back(k, v);
  }
  tags.emplace_back("integration", "fernquill");
  tags.emplace_back("sourceType", a.SourceType);
  tags.emplace_back("sourceName", a.SourceName);
  tags.emplace_back("tag", tag());
  tags.emplace_back("fernquill_datatype", a.LogType);
  for (const auto& [k, v] : o.Tags) {
    if (!IsHiddenTag(k)) tags.emplace_back(k, v);
  }
  for (const auto& [k, v] : a.CustomTags) {
    if (!IsHiddenTag(k)) tags.emplace_back(k, v);
  }
  std::sort(tags.begin(), tags.end(), TagLess);
}

output::SendOutcome Pusher::Send(const Context& ctx, const Request& request) {
  return Submit(ctx, request, endpoints_, *client());
}

Result<std::vector<output::Converted<Request>>> Pusher::Convert(const model::Observations& batch,
                                                                const model::PushOptions&) {
  Logs logs;
  // The series are written into their body as the batch is read, as EncodeSeriesBody writes
  // them, their tags views of the texts they come from.
  SeriesBody series;
  std::string body;
  body.reserve(series_size_.Get());
  std::optional<codec::JsonWriter> w;
  std::vector<TagView> tags;
  std::map<std::string, std::string> rendered;
  std::string text;
  const std::string& agent_host = rt().HostName();
  for (const auto& g : batch.Groups) {
    if (!g || !g->Attributes) continue;
    const auto& a = *g->Attributes;
    const std::string* custom_host = Find(a.CustomTags, "host");
    const std::string* custom_source = Find(a.CustomTags, "source");
    const std::string* custom_service = Find(a.CustomTags, "service");
    const std::string& host = custom_host ? *custom_host : agent_host;
    for (const auto& op : g->Observations) {
      if (!op) continue;
      const model::Observation& o = *op;
      if (CanSendAsMessage(o, a.LogType)) {
        Log l;
        l.Message = *o.StringValue;
        if (a.LogType == "cluster_pattern") {
          auto m = PatternCountMessageOf(*o.StringValue, o.Tags);
          if (m) {
            l.Message = std::move(*m);
          } else {
            logger().Error("Failed to create patternCountMessage, err: %v", m.error());
          }
        } else if (a.LogType == "cluster_sample") {
          auto m = PatternSampleMessageOf(*o.StringValue, o.Tags);
          if (m) {
            l.Message = std::move(*m);
          } else {
            logger().Error("Failed to create patternSampleMessage, err: %v", m.error());
          }
        }
        l.Tags = Join(MetricTags(*g, o));
        l.Source = custom_source ? *custom_source : a.SourceName;
        l.SourceName = a.SourceName;
        l.Host = host;
        l.Service = custom_service ? *custom_service : std::string();
        if (const std::string* level = Find(o.Tags, "level")) l.Level = *level;
        l.DataType = a.LogType;
        logs.push_back(std::move(l));
      } else if (CanSendAsMetric(o, a.Name)) {
        if (!std::isfinite(*o.FloatValue)) {
          // JSON has no form for it: this observation alone stays behind.
          non_finite_.fetch_add(1);
          logger().Debug("%s drops a non-finite value of metric %s", Name(), a.Name);
          continue;
        }
        MetricTagViews(tags, *g, o, rendered);
        if (!w) {
          w.emplace(body);
          w->BeginObject();
          w->Key("series");
          w->BeginArray();
        }
        const size_t start = w->size() + (series.series > 0 ? 1 : 0);  // after the comma
        w->BeginObject();
        if (!a.Name.empty()) {
          w->Key("metric");
          w->String(a.Name);
        }
        w->Key("points");
        w->BeginArray();
        w->BeginArray();
        w->Float(static_cast<double>(o.Timestamp / 1'000'000'000));
        w->Float(*o.FloatValue);
        w->EndArray();
        w->EndArray();
        w->Key("type");
        w->String("gauge");
        if (!host.empty()) {
          w->Key("host");
          w->String(host);
        }
        w->Key("tags");
        w->BeginArray();
        for (const auto& [k, v] : tags) {
          text.assign(k).push_back(':');
          text.append(v);
          w->String(text);
        }
        w->EndArray();
        w->EndObject();
        const int kind = a.Name == "heartbeat" ? 1 : 0;
        series.kind_bytes[kind] += static_cast<int64_t>(w->size() - start);
        ++series.kind_lines[kind];
        ++series.series;
      }
    }
  }
  std::vector<output::Converted<Request>> out;
  if (w) {
    w->EndArray();
    w->EndObject();
    if (!w->ok()) {
      // The series are left out; the batch's logs still go.
      logger().Error("failed to convert metric to datadog payload json, err: %v", *w->error());
      series.series = 0;
    }
    w.reset();
  }
  if (series.series > 0) {
    series_size_.Put(body.size());
    series.body = std::make_shared<const std::string>(std::move(body));
    const int64_t lines = series.series;
    out.emplace_back(std::move(series), std::map<std::string, int64_t>{{"metric", lines}});
  }
  for (auto& chunk : Chunk(std::move(logs))) {
    std::map<std::string, int64_t> lines;
    for (const Log& l : chunk) ++lines[l.DataType.empty() ? std::string("log") : l.DataType];
    out.emplace_back(std::move(chunk), std::move(lines));
  }
  return out;
}

Result<void> Pusher::Alert(const model::AlertRecord& alert, const model::ObservationAttributes&) {
  std::vector<std::string> tags;
  const std::string& host = rt().HostName();
  for (const auto& [k, v] : frame::AlertCustomTags(custom_tmpls_, alert, rt(), conf_id_)) {
    tags.push_back(k + ":" + v);
  }
  // "key:value" texts in text order, which is not always the keys' order.
  std::sort(tags.begin(), tags.end());
  tags.push_back("integration:fernquill");
  tags.push_back("sourceName:" + alert.SourceName);
  tags.push_back("tag:" + tag());
  tags.push_back("fernquill_datatype:alert");
  tags.push_back("capture_id:" + alert.FQAC);
  tags.push_back("processor:" + alert.MetricName);
  tags.push_back("logical_source:" +
                 model::GetOrConstructLogicalSource(&alert.CustomTags, alert.SourceType,
                                                    alert.SourceName, alert.CustomSourceTags));
  for (const auto& [k, v] : alert.CustomSourceTags.ToMap(alert.SourceType)) {
    tags.push_back(k + ":" + v);
  }
  const std::string link = Sprintf(dashboard_, alert.FQAC, frame::FormatMillisUTC(alert.Timestamp));
  if (settings_.AlertAsLog) {
    Log l;
    l.Message = link;
    l.Tags = Join(tags);
    l.Source = Sprintf("%s|%s", alert.SourceType, alert.SourceName);
    l.Host = host;
    l.DataType = "alert";
    return QueueRequest(Request(Logs{std::move(l)}));
  }
  Event ev;
  ev.AggregationKey = alert.MetricName;
  ev.DateHappened = alert.Timestamp / 1000;
  ev.Host = host;
  ev.Priority = "normal";
  ev.SourceTypeName = alert.SourceType;
  ev.Tags = std::move(tags);
  ev.Text = link;
  ev.Title = Sprintf("Fern Quill Anomaly Capture (FQAC:%s)", alert.FQAC);
  return QueueRequest(Request(std::move(ev)));
}

Result<void> Pusher::SaveHealth(const Context&, const std::vector<model::HealthEntry>& entries) {
  if (!running()) return Errorf("%s is not running so cannot process SaveHealth", Name());
  if (!features().Contains("health")) return Ok();
  Logs logs;
  for (const auto& e : entries) {
    if (e.Status == "ok") continue;
    Log l;
    l.Message = Sprintf(
        "status: %s, success_count: %.f, success_count_last_ten_mins: %.f, error_count: %.f, "
        "error_count_last_ten_mins: %.f, properties: %s",
        e.Status, e.SuccessCount, e.SuccessCountTenMinutes, e.ErrorCount, e.ErrorCountTenMinutes,
        e.Properties);
    l.Tags = Join({"integration:fernquill", "tag:" + tag(), "fernquill_datatype:health",
                   "component:" + e.Component, "component_name:" + e.Name});
    l.Host = rt().HostName();
    l.DataType = "health";
    logs.push_back(std::move(l));
  }
  if (logs.empty()) return Ok();
  // Sent by the streamer's workers with their own context: the caller's deadline may well have
  // passed by the time a queued chunk goes out.
  multierr::Error errs;
  for (auto& chunk : Chunk(std::move(logs))) errs.Append(QueueRequest(Request(std::move(chunk))));
  return errs.AsResult();
}

}  // namespace fq::destinations::datadog
