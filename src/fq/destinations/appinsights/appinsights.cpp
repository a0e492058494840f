#include "fq/destinations/appinsights/appinsights.h"

#include <chrono>
#include <cmath>
#include <utility>
#include <variant>

#include "fq/base/backoff.h"
#include "fq/base/format.h"
#include "fq/codec/json.h"
#include "fq/destinations/frame/encode.h"

namespace fq::destinations::appinsights {
namespace {

frame::Values Frame() {
  frame::Values v;
  v.name_format = "Azure-Pusher:%s";
  v.core.streamer_name = "ApplicationInsights";
  v.client_name = {"azure"};
  v.core.workers = 4;
  v.total_timeout = std::chrono::seconds(30);
  v.request_timeout = std::chrono::seconds(10);
  v.initial_interval = std::chrono::milliseconds(100);
  v.core.refuses_when_stopped = false;
  v.alert_checks_running = false;
  v.alert_checks_data_set = false;
  v.alert_requires_capture = false;
  return v;
}

}  // namespace

const codec::Record<Settings>& DescribeRecord(const Settings*) {
  static const auto r = codec::Record<Settings>("AppInsightsSettings")
                            .Field("api_key", "APIKey", &Settings::APIKey, codec::kSecret)
                            .Field("endpoint", "Endpoint", &Settings::Endpoint)
                            .Field("base_type", "BaseType", &Settings::BaseType)
                            .Done();
  return r;
}

namespace {

// FormatTime written into `buf`.
std::string_view FormatTimeTo(int64_t unix_nanos, frame::MillisText& buf) {
  using namespace std::chrono;
  const int64_t secs = duration_cast<seconds>(nanoseconds(unix_nanos)).count();
  // The whole second with milliseconds, less its ".000".
  const std::string_view t = frame::FormatMillisUTC(secs * 1000, buf);
  buf[t.size() - 5] = buf[t.size() - 1];
  return std::string_view(buf.data(), t.size() - 4);
}

// One envelope's JSON text, from its parts.
template <class Properties>
void WriteEnvelope(codec::JsonWriter& w, std::string_view name, std::string_view time,
                   std::string_view ikey, std::string_view operation_id, std::string_view base_type,
                   std::string_view data_name, const std::optional<double>& value,
                   const Properties& properties, const std::string* message) {
  w.BeginObject();
  w.Key("ver");
  w.Int(1);
  if (!name.empty()) {
    w.Key("name");
    w.String(name);
  }
  w.Key("time");
  w.String(time);
  w.Key("iKey");
  w.String(ikey);
  w.Key("tags");
  w.BeginObject();
  if (!operation_id.empty()) {
    w.Key("ai.operation.id");
    w.String(operation_id);
  }
  w.EndObject();
  w.Key("data");
  w.BeginObject();
  w.Key("baseType");
  w.String(base_type);
  w.Key("baseData");
  w.BeginObject();
  w.Key("name");
  w.String(data_name);
  w.Key("ver");
  w.Int(2);
  if (value) {
    w.Key("metrics");
    w.BeginArray();
    w.BeginObject();
    w.Key("name");
    w.String(data_name);
    w.Key("kind");
    w.Int(0);
    w.Key("value");
    w.Float(*value);
    w.EndObject();
    w.EndArray();
  }
  if (!properties.empty()) {
    w.Key("properties");
    w.BeginObject();
    for (const auto& [k, v] : properties) {
      w.Key(k);
      w.String(v);
    }
    w.EndObject();
  }
  if (message != nullptr) {
    w.Key("message");
    w.String(*message);
  }
  w.EndObject();
  w.EndObject();
  w.EndObject();
}

}  // namespace

std::string FormatTime(int64_t unix_nanos) {
  frame::MillisText buf;
  return std::string(FormatTimeTo(unix_nanos, buf));
}

std::string Encode(const Envelope& e) {
  std::string out;
  codec::JsonWriter w(out);
  WriteEnvelope(w, e.Name, e.Time, e.IKey, e.OperationID, e.BaseType, e.DataName, e.Value,
                e.Properties, e.Message ? &*e.Message : nullptr);
  w.Finish();
  return out;
}

Pusher::Pusher(const Made& made)
    : Destination(made, Frame()),
      endpoint_(settings_.Endpoint.empty() ? std::string(kDefaultEndpoint) : settings_.Endpoint),
      name_for_api_(Sprintf("Microsoft.ApplicationInsights.%s.Metric", settings_.APIKey)) {
  if (!settings_.BaseType.empty()) base_type_ = settings_.BaseType;
}

Result<void> Pusher::Check(frame::View&, const Settings& settings) {
  if (!settings.BaseType.empty() && settings.BaseType != "MessageData" &&
      settings.BaseType != "EventData") {
    return Errorf("%s is not allowed as base type for azure stream", settings.BaseType);
  }
  return Ok();
}

Result<std::vector<output::Converted<Request>>> Pusher::Convert(const model::Observations& batch,
                                                                const model::PushOptions&) {
  // Envelopes and raw lines are written into their bodies as the batch is read, as Encode
  // and Send write them.
  std::string envelopes, lines;
  envelopes.reserve(envelope_size_.Get());
  size_t envelope_count = 0, line_count = 0;
  frame::LineCounts envelope_lines;  // by data type; the raw lines are all of "log"
  frame::FieldViews properties;
  frame::MillisText when;
  for (const auto& g : batch.Groups) {
    if (!g || !g->Attributes) continue;
    const auto& a = *g->Attributes;
    const auto& kind = a.LogType;
    const frame::GroupGates gates = Gates(a);
    for (const auto& op : g->Observations) {
      if (!op) continue;
      const model::Observation& o = *op;
      const bool message = gates.Message(o);
      if (message && kind == "log") {
        if (line_count++ > 0) lines += "\r\n";
        lines += *o.StringValue;
        continue;
      }
      if (!message) {
        if (!gates.Metric(o)) continue;
        if (!std::isfinite(*o.FloatValue)) {
          // JSON has no form for it: this observation alone stays behind.
          non_finite_.fetch_add(1);
          continue;
        }
      }
      // The envelope: the tags, the group's over them, then the fixed properties.
      const int64_t ts = o.Timestamp != 0 ? o.Timestamp
                                          : std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                rt().clock->Now().time_since_epoch())
                                                .count();
      properties.Assign(o.Tags);
      properties.Merge(a.CustomTags);
      properties.Set("sourceType", a.SourceType);
      properties.Set("source", a.SourceName);
      properties.Set("datatype", a.LogType);
      std::string_view operation_id;
      if (message) {
        if (auto it = o.Tags.find("operation_id"); it != o.Tags.end()) operation_id = it->second;
      }
      {
        codec::JsonWriter w(envelopes);
        WriteEnvelope(w, name_for_api_, FormatTimeTo(ts, when), settings_.APIKey, operation_id,
                      message ? std::string_view(base_type_) : std::string_view("MetricData"),
                      a.Name, message ? std::nullopt : o.FloatValue, properties,
                      message ? &*o.StringValue : nullptr);
      }
      envelopes.push_back('\n');
      ++envelope_count;
      ++envelope_lines[message ? kind : std::string(frame::MetricDataType(a))];
    }
  }
  std::vector<output::Converted<Request>> out;
  if (envelope_count > 0) {
    envelope_size_.Put(envelopes.size());
    out.emplace_back(
        Body{std::make_shared<const std::string>(std::move(envelopes)), envelope_count},
        std::move(envelope_lines));
  }
  if (line_count > 0) {
    out.emplace_back(RawBody{std::make_shared<const std::string>(std::move(lines)), line_count},
                     frame::LineCounts{{"log", static_cast<int64_t>(line_count)}});
  }
  return out;
}

Result<void> Pusher::Post(const Context& ctx, std::shared_ptr<const std::string> body, bool raw,
                          size_t records) const {
  // A URL no request can be made of fails every attempt alike: neither tried again nor kept. The
  // envelopes' request names its endpoint; the lines' one gives the cause as it is.
  auto made =
      raw ? frame::NewCheckedSharedRequest("POST", endpoint_, std::move(body))
          : frame::NewPostRequest(
                endpoint_, std::move(body),
                "failed to create http post request for %s of payload submission endpoint, err: %v",
                Name(), {});
  if (!made) return std::unexpected(raw ? MarkNonRetryable(made.error()) : made.error());
  net::Request req = std::move(*made);
  req.ctx = ctx;
  req.header.Set("Content-Type", raw ? "application/x-json-stream" : "application/json");
  auto answer = net::SendReadingAnswer(*client(), std::move(req), "azure");
  if (!answer) return std::unexpected(answer.error());
  if (answer->empty()) return Ok();
  // A partial acceptance names what it refused: {"itemsReceived", "itemsAccepted", "errors"}.
  auto parsed = codec::ParseJson(*answer);
  if (!parsed || !parsed->IsMap()) {
    return Errorf("azure answered with a body that is not a JSON object: %q",
                  answer->substr(0, 200));
  }
  const Value* accepted = parsed->AsMap()->Find("itemsAccepted");
  const Value* received = parsed->AsMap()->Find("itemsReceived");
  if (accepted == nullptr || received == nullptr) return Ok();
  auto count = [](const Value& v, int64_t fallback) {
    if (auto i = v.AsInt64()) return *i;
    if (auto u = v.AsUint64()) return static_cast<int64_t>(*u);
    if (auto f = v.AsFloat64()) return static_cast<int64_t>(*f);
    return fallback;
  };
  const int64_t got = count(*received, static_cast<int64_t>(records));
  const int64_t took = count(*accepted, got);
  if (took >= got) return Ok();
  rejected_.fetch_add(got - took);
  std::string why;
  if (const Value* errors = parsed->AsMap()->Find("errors"); errors && errors->IsList()) {
    for (const auto& e : *errors->AsList()) {
      if (!e.IsMap()) continue;
      const Value* msg = e.AsMap()->Find("message");
      if (msg != nullptr && msg->IsText()) {
        why = std::string(*msg->AsText());
        break;
      }
    }
  }
  logger().Warn("%s: azure accepted %d of %d records, first refusal: %s", Name(), took, got, why);
  return Ok();
}

output::SendOutcome Pusher::Send(const Context& ctx, const Request& request) {
  const bool raw = std::holds_alternative<RawBody>(request);
  std::shared_ptr<const std::string> bytes;
  size_t records = 0;
  std::visit(
      [&](const auto& b) {
        bytes = b.bytes;
        records = b.records;
      },
      request);
  if (records == 0) return output::SendOutcome::Sent();
  if (logger().TraceOn()) {
    if (raw) {
      logger().Trace("submitting body to azure app insights: %q", *bytes);
    } else {
      logger().Trace("payload: %s", frame::Redact(Error(*bytes), {settings_.APIKey}).message());
    }
  }
  model::StreamStats stats;
  stats.NumBytes = stats.NumRawBytes = static_cast<int32_t>(bytes->size());
  stats.NumLines = static_cast<int32_t>(records);
  if (auto sent = Post(ctx, std::move(bytes), raw, records); !sent) {
    return output::SendOutcome::Failure(sent.error());
  }
  return output::SendOutcome::Sent(std::move(stats));
}

}  // namespace fq::destinations::appinsights
