#include "fq/destinations/loki/loki.h"

#include <charconv>
#include <utility>

#include "fq/base/format.h"
#include "fq/base/number_text.h"
#include "fq/codec/json.h"
#include "fq/destinations/frame/encode.h"
#include "fq/output/config_id.h"

namespace fq::destinations::loki {
namespace {

frame::Values Frame() {
  frame::Values v;
  v.name_format = "Loki-Pusher:%s";
  v.core.streamer_name = "Loki";
  v.client_name = {"loki"};
  v.total_timeout = std::chrono::seconds(15);
  v.request_timeout = std::chrono::seconds(5);
  v.initial_interval = std::chrono::milliseconds(20);
  v.core.refuses_when_stopped = false;
  v.alert_requires_capture = false;
  return v;
}

// The fields of a line without message templates, in key order: the tags as they are, then
// "message" and "message_type" at their places, over tags of those names.
template <class Put>
void ForEachPlainField(const model::Observation& o, std::string_view log_type, const Put& put) {
  constexpr std::string_view kMessage = "message";
  constexpr std::string_view kType = "message_type";
  const std::string_view text = o.StringValue ? std::string_view(*o.StringValue) : "";
  bool message_done = false;
  bool type_done = false;
  for (const auto& [k, v] : o.Tags) {
    if (k == "pattern_count" || k == "sentiment_score" || k == kMessage || k == kType) continue;
    if (!message_done && kMessage < k) {
      put(kMessage, text);
      message_done = true;
    }
    if (!type_done && kType < k) {
      put(kType, log_type);
      type_done = true;
    }
    put(k, v);
  }
  if (!message_done) put(kMessage, text);
  if (!type_done) put(kType, log_type);
}

Result<std::string> EncodeLine(const ValueMap& m) {
  std::string out;
  {
    codec::JsonWriter w(out);
    w.BeginObject();
    for (const auto& [k, v] : m) {
      w.Key(k);
      w.Write(v);
    }
    w.EndObject();
    if (!w.ok()) {
      return Errorf("failed to convert tagValues to loki messages json, err: %v", *w.error());
    }
  }
  frame::UnescapeHTMLInPlace(out);
  return out;
}

}  // namespace

const codec::Record<Settings>& DescribeRecord(const Settings*) {
  static const auto r =
      codec::Record<Settings>("LokiSettings")
          .Field("user", "User", &Settings::User)
          .Field("api_key", "APIKey", &Settings::APIKey, codec::kSecret)
          .Field("endpoint", "Endpoint", &Settings::Endpoint)
          .Field("custom_tags", "CustomTags", &Settings::CustomTags)
          .Field("message_template", "MessageTemplate", &Settings::MessageTemplate)
          .Field("alert_as_log", "AlertAsLog", &Settings::AlertAsLog)
          .Done();
  return r;
}

Result<std::string> Encode(const Streams& s) {
  std::string out;
  {
    codec::JsonWriter w(out);
    w.BeginObject();
    w.Key("streams");
    w.BeginArray();
    for (const auto& st : s.List) {
      w.BeginObject();
      if (!st.Labels.empty()) {
        w.Key("stream");
        w.BeginObject();
        for (const auto& [k, v] : st.Labels) {
          w.Key(k);
          w.String(v);
        }
        w.EndObject();
      }
      if (!st.Values.empty()) {
        w.Key("values");
        w.BeginArray();
        for (const auto& [ts, line] : st.Values) {
          w.BeginArray();
          w.String(ts);
          w.String(line);
          w.EndArray();
        }
        w.EndArray();
      }
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    if (!w.ok()) return Errorf("failed to convert logs to loki payload json, err: %v", *w.error());
  }
  return out;
}

Pusher::Pusher(const Made& made)
    : Destination(made, Frame()), conf_id_(output::PublicConfigID(made.view.output.config_id)) {
  dashboard_ =
      Sprintf("%s/investigation?fqac=%%s&timestamp=%%s", frame::WebAppURL(made.view.output));
}

Result<void> Pusher::Setup() {
  std::map<std::string, std::string> texts;
  for (const auto& [k, v] : settings_.MessageTemplate) {
    if (auto t = v.AsText(); t && v.IsText()) texts[k] = std::string(*t);
  }
  auto messages = output::ParseCustomTagTemplateMappings(texts);
  if (!messages) {
    return Errorf("failed to craft Loki pusher message templates, err: %v", messages.error());
  }
  if (auto r = ParseCustomTags("Loki", custom_tmpls_); !r) return std::unexpected(r.error());
  message_tmpls_ = std::move(*messages);
  return Ok();
}

void Pusher::RenderFields(ValueMap& into, const Value& data) const {
  for (const auto& [field, t] : message_tmpls_) {
    auto text = t.Execute(data);
    if (!text) {
      logger().Warn("Failed to render custom message field template %q, err: %v", field,
                    text.error());
      continue;
    }
    if (!text->empty()) into[field] = Value(*text);
  }
}

Result<std::string> Pusher::CreateMessage(const model::Observation& o, std::string_view log_type,
                                          const Value& data) const {
  if (PlainLine(log_type)) {
    std::string out;
    {
      codec::JsonWriter w(out);
      w.BeginObject();
      ForEachPlainField(o, log_type, [&w](std::string_view k, std::string_view v) {
        w.Key(k);
        w.String(v);
      });
      w.EndObject();
      if (!w.ok()) {
        return Errorf("failed to convert tagValues to loki messages json, err: %v", *w.error());
      }
    }
    frame::UnescapeHTMLInPlace(out);
    return out;
  }
  ValueMap m;
  m.reserve(o.Tags.size() + message_tmpls_.size() + 2);
  for (const auto& [k, v] : o.Tags) {
    if (k == "pattern_count" || k == "sentiment_score") continue;
    m[k] = Value(v);
  }
  RenderFields(m, data);
  m["message"] = Value(o.StringValue.value_or(""));
  m["message_type"] = Value(log_type);
  if (log_type == "cluster_pattern") {
    auto count = o.Tags.find("pattern_count");
    auto score = o.Tags.find("sentiment_score");
    std::optional<Error> failed;
    if (count == o.Tags.end()) {
      failed = Errorf("%s value not found in tags", "pattern_count");
    } else if (score == o.Tags.end()) {
      failed = Errorf("%s value not found in tags", "sentiment_score");
    } else {
      const std::string& cs = count->second;
      const std::string& ss = score->second;
      const auto n = number::ParseUint(cs);
      const auto s = number::ParseFloat(ss);
      if (!n) {
        failed = n.Err("ParseUint", cs);
      } else if (!s) {
        failed = s.Err("ParseFloat", ss);
      } else {
        m["pattern_count"] = Value::Uint64(*n);
        m["sentiment_score"] = Value(*s);
      }
    }
    if (failed) logger().Error("Failed to create patternCountMessage, err: %v", *failed);
  }
  return EncodeLine(m);
}

void Pusher::AppendLine(std::string& out, const model::Observation& o,
                        std::string_view log_type) const {
  // The line's JSON text as it reads inside the body's string, written in one pass.
  out.push_back('"');
  out.push_back('{');
  bool first = true;
  ForEachPlainField(o, log_type, [&](std::string_view k, std::string_view v) {
    if (!first) out.push_back(',');
    first = false;
    codec::AppendNestedJsonString(out, k);
    out.push_back(':');
    codec::AppendNestedJsonString(out, v);
  });
  out.push_back('}');
  out.push_back('"');
}

Result<std::vector<output::Converted<Body>>> Pusher::Convert(const model::Observations& batch,
                                                             const model::PushOptions&) {
  // The push document is written while the batch is read.
  auto body = std::make_shared<std::string>();
  body->reserve(body_size_.Get());
  int32_t streams = 0;
  std::map<std::string, int64_t> lines;  // by data set, for what a failed send drops
  {
    codec::JsonWriter w(*body);
    w.BeginObject();
    w.Key("streams");
    w.BeginArray();
    const std::string host = rt().HostName();
    std::string line;
    char nanos[24];
    for (const auto& g : batch.Groups) {
      if (!g || !g->Attributes) continue;
      const std::string& log_type = g->Attributes->LogType;
      const Value data =
          output::ParseTemplateDataFromObservation(g.get(), nullptr, tag(), host, conf_id_);
      const frame::GroupGates gates = Gates(*g->Attributes);
      bool open = false;
      for (const auto& op : g->Observations) {
        if (!op || !gates.Message(*op)) continue;
        line.clear();
        if (PlainLine(log_type)) {
          AppendLine(line, *op, log_type);
        } else {
          auto made = CreateMessage(*op, log_type, data);
          if (!made) {
            logger().Trace("Error creating message, err: %v", made.error());
            continue;
          }
          codec::AppendJsonString(line, *made);
        }
        if (!open) {
          open = true;
          ++streams;
          w.BeginObject();
          // The labels are rendered once the group has a line, never for an empty group.
          const auto labels = output::ParseTagTemplate(custom_tmpls_, true, data);
          if (!labels.empty()) {
            w.Key("stream");
            w.BeginObject();
            for (const auto& [k, v] : labels) {
              w.Key(k);
              w.String(v);
            }
            w.EndObject();
          }
          w.Key("values");
          w.BeginArray();
        }
        ++lines[log_type];
        w.BeginArray();
        w.String(std::string_view(
            nanos, std::to_chars(nanos, nanos + sizeof(nanos), op->Timestamp).ptr - nanos));
        w.Raw(line);
        w.EndArray();
      }
      if (open) {
        w.EndArray();
        w.EndObject();
      }
    }
    w.EndArray();
    w.EndObject();
    if (!w.ok()) return Errorf("failed to convert logs to loki payload json, err: %v", *w.error());
  }
  std::vector<output::Converted<Body>> out;
  if (streams == 0) return out;
  body_size_.Put(body->size());
  out.emplace_back(Body{std::move(body), streams}, std::move(lines));
  return out;
}

Result<void> Pusher::Alert(const model::AlertRecord& alert, const model::ObservationAttributes&) {
  if (!settings_.AlertAsLog) return Ok();
  const Value data = output::MessageTemplateDataValue(
      output::AlertTemplateData(alert, tag(), conf_id_, rt().HostName()));
  ValueMap m;
  RenderFields(m, data);
  m["message"] = Value(Sprintf(dashboard_, alert.FQAC, frame::FormatMillisUTC(alert.Timestamp)));
  m["message_type"] = Value("alert");
  auto line = EncodeLine(m);
  if (!line) return Errorf("failed to create alert message, err: %v", line.error());
  Stream st;
  st.Labels = output::ParseTagTemplate(custom_tmpls_, true, data);
  st.Values.emplace_back(Sprintf("%d", alert.Timestamp * 1'000'000), std::move(*line));
  Streams doc;
  doc.List.push_back(std::move(st));
  auto body = loki::Encode(doc);
  if (!body) return std::unexpected(body.error());
  return QueueRequest(Body{std::make_shared<const std::string>(std::move(*body)), 1});
}

output::SendOutcome Pusher::Send(const Context& ctx, const Body& doc) {
  if (doc.streams == 0) return output::SendOutcome::Sent();
  const auto size = static_cast<int32_t>(doc.bytes->size());
  auto made = frame::NewPostRequest(settings_.Endpoint, doc.bytes,
                                    "loki log http request creation failed url: %s, err: %v",
                                    settings_.Endpoint, {settings_.Endpoint, settings_.APIKey});
  if (!made) return output::SendOutcome::Permanent(std::move(made.error()));
  net::Request req = std::move(*made);
  req.header.Set("Content-Type", "application/json");
  if (!settings_.User.empty() && !settings_.APIKey.empty()) {
    req.header.Set("Authorization",
                   "Basic " + codec::EncodeBase64(settings_.User + ":" + settings_.APIKey));
  }
  req.ctx = ctx;
  if (auto sent = SendRequest(*client(), std::move(req), "loki log"); !sent) {
    return output::SendOutcome::Failure(
        frame::Redact(sent.error(), {settings_.Endpoint, settings_.APIKey}));
  }
  model::StreamStats stats;
  stats.NumBytes = size;
  stats.NumRawBytes = size;
  stats.NumLines = doc.streams;
  return output::SendOutcome::Sent(std::move(stats));
}

}  // namespace fq::destinations::loki
