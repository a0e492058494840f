#include "fq/destinations/eventhub/eventhub.h"

#include <utility>

#include "fq/base/format.h"
#include "fq/codec/json.h"
#include "fq/model/source_tags.h"
#include "fq/output/config_id.h"

namespace fq::destinations::eventhub {
namespace {

frame::Values Frame() {
  frame::Values v;
  v.name_format = "EventHub-Pusher:%s";
  v.core.streamer_name = "EventHub";
  v.client_name = {"EventHub"};
  v.total_timeout = std::chrono::seconds(45);
  v.request_timeout = std::chrono::seconds(15);
  v.initial_interval = std::chrono::milliseconds(20);
  v.core.stopped_format = "%s is stopped";
  return v;
}

}  // namespace

const codec::Record<Settings>& DescribeRecord(const Settings*) {
  static const auto r = codec::Record<Settings>("EventHubSettings")
                            .Field("token", "Token", &Settings::Token, codec::kSecret)
                            .Field("endpoint", "Endpoint", &Settings::Endpoint)
                            .Done();
  return r;
}

Result<std::string> Encode(const Record& r) {
  std::string out;
  {
    codec::JsonWriter w(out);
    auto str = [&w](std::string_view key, const std::string& v) {
      if (v.empty()) return;
      w.Key(key);
      w.String(v);
    };
    auto num = [&w](std::string_view key, const std::optional<double>& v) {
      if (!v) return;
      w.Key(key);
      w.Float(*v);
    };
    w.BeginObject();
    w.Key("timestamp");
    w.String(r.Timestamp);
    w.Key("type");
    w.String(r.Type);
    str("message", r.Message);
    str("metric_name", r.MetricName);
    num("metric_value", r.MetricValue);
    str("fqac_id", r.FqacID);
    str("pattern_name", r.PatternName);
    num("pattern_count", r.PatternCount);
    num("sentiment_score", r.SentimentScore);
    str("host", r.Host);
    str("src_type", r.SourceType);
    str("src_name", r.SourceName);
    str("stat_type", r.StatType);
    str("name", r.Name);
    str("environment", r.Environment);
    str("app", r.App);
    str("region", r.Region);
    str("config_id", r.ConfigID);
    frame::WriteSourceTags(w, r.SourceTags);
    w.EndObject();
    if (!w.ok()) return *w.error();
  }
  return out;
}

Pusher::Pusher(const Made& made)
    : Destination(made, Frame()), conf_id_(output::PublicConfigID(made.view.output.config_id)) {}

std::optional<Record> Pusher::RecordOf(const model::ObservationGroup& g,
                                       const model::Observation& o) const {
  const auto& a = *g.Attributes;
  Record r;
  r.Host = rt().HostName();
  r.SourceType = a.SourceType;
  r.SourceName = a.SourceName;
  r.StatType = a.StatType;
  r.ConfigID = conf_id_;
  r.Timestamp = frame::FormatMillisUTC(o.UnixMilliTimestamp());
  r.SourceTags = model::MapToSourceTags(a.SourceType, &a.CustomTags);
  if (CanSendAsMessage(o, a.LogType)) {
    r.Type = a.LogType;
    r.Message = *o.StringValue;
    r.Name = a.Name;
    if (a.LogType == "cluster_sample") {
      r.PatternName = a.LogPattern;
    } else if (a.LogType == "cluster_pattern") {
      r.PatternName = a.LogPattern;
      r.PatternCount = frame::NumberTag(o.Tags, "pattern_count");
      if (!r.PatternCount) return std::nullopt;
      r.SentimentScore = frame::NumberTag(o.Tags, "sentiment_score");
    } else if (a.LogType == "fqac") {
      auto it = o.Tags.find("capture_id");
      if (it == o.Tags.end()) return std::nullopt;
      r.FqacID = it->second;
    }
  } else if (CanSendAsMetric(o, a.Name)) {
    r.Type = "metric";
    r.MetricName = a.Name;
    r.MetricValue = *o.FloatValue;
  } else {
    return std::nullopt;
  }
  return r;
}

Result<std::vector<output::Converted<Messages>>> Pusher::Convert(const model::Observations& batch,
                                                                 const model::PushOptions&) {
  Messages messages;
  frame::LineCounts lines;
  for (const auto& g : batch.Groups) {
    if (!g || !g->Attributes) continue;
    for (const auto& op : g->Observations) {
      if (!op) continue;
      auto record = RecordOf(*g, *op);
      if (!record) continue;
      auto body = eventhub::Encode(*record);
      if (!body) {
        logger().Warn("cannot marshal payload to str in eventhub pusher, err: %v", body.error());
        continue;
      }
      messages.push_back(std::move(*body));
      ++lines[record->Type];  // the record's data set, "metric" for a number
    }
  }
  std::vector<output::Converted<Messages>> out;
  if (!messages.empty()) out.emplace_back(std::move(messages), std::move(lines));
  return out;
}

Result<void> Pusher::Alert(const model::AlertRecord& alert, const model::ObservationAttributes&) {
  Record r;
  r.Host = rt().HostName();
  r.SourceType = alert.SourceType;
  r.SourceName = alert.SourceName;
  r.StatType = alert.StatType;
  r.Timestamp = frame::FormatMillisUTC(alert.Timestamp);
  r.Type = "alert";
  r.FqacID = alert.FQAC;
  r.MetricName = alert.MetricName;
  r.App = alert.App;
  r.Environment = alert.Environment;
  r.Region = alert.Region;
  r.ConfigID = conf_id_;
  r.Message = alert.ThresholdDescription;
  r.SourceTags = alert.CustomSourceTags;
  auto body = eventhub::Encode(r);
  if (!body)
    return Errorf("cannot marshal payload to str in eventhub pusher, err: %v", body.error());
  return QueueRequest(output::Converted<Messages>(Messages{std::move(*body)}, {{"alert", 1}}), {});
}

output::SendOutcome Pusher::Send(const Context& ctx, const Messages& messages) {
  if (messages.empty()) return output::SendOutcome::Sent();
  std::string body;
  {
    codec::JsonWriter w(body);
    w.BeginArray();
    for (const auto& m : messages) {
      w.BeginObject();
      w.Key("Body");
      w.String(m);
      w.EndObject();
    }
    w.EndArray();
  }
  const auto size = static_cast<int32_t>(body.size());
  auto made = net::NewCheckedRequest("POST", settings_.Endpoint, std::move(body));
  if (!made) {
    // Every attempt would fail alike: the send is neither tried again nor kept.
    return output::SendOutcome::Permanent(frame::Redact(made.error(), {settings_.Token}));
  }
  net::Request req = std::move(*made);
  req.header.Set("Authorization", Sprintf("Bearer %s", settings_.Token));
  req.header.Set("Content-Type", "application/vnd.microsoft.servicebus.json");
  req.ctx = ctx;
  if (auto sent = SendRequest(*client(), std::move(req), "Eventhub"); !sent) {
    return output::SendOutcome::Failure(frame::Redact(sent.error(), {settings_.Token}));
  }
  model::StreamStats stats;
  stats.NumBytes = size;
  stats.NumRawBytes = size;
  stats.NumLines = static_cast<int32_t>(messages.size());
  return output::SendOutcome::Sent(std::move(stats));
}

}  // namespace fq::destinations::eventhub
