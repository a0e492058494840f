#include "fq/destinations/appinsights/appinsights.h"

#include <chrono>
#include <cmath>
#include <utility>

#include "fq/base/format.h"
#include "fq/base/multierr.h"
#include "fq/codec/json.h"

namespace fq::destinations::appinsights {
namespace {

const frame::Values& Frame() {
  static const frame::Values v = [] {
    frame::Values f;
    f.name_format = "Azure-Pusher:%s";
    f.streamer_name = "ApplicationInsights";
    f.client_name = {"azure"};
    f.workers = 4;
    f.total_timeout = std::chrono::seconds(30);
    f.request_timeout = std::chrono::seconds(10);
    f.initial_interval = std::chrono::milliseconds(100);
    f.refuses_when_stopped = false;
    f.alert_checks_running = false;
    f.alert_checks_data_set = false;
    f.alert_requires_capture = false;
    return f;
  }();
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

std::string FormatTime(int64_t unix_nanos) {
  using namespace std::chrono;
  const int64_t secs = duration_cast<seconds>(nanoseconds(unix_nanos)).count();
  // The whole second with milliseconds, less its ".000".
  std::string out = frame::FormatMillisUTC(secs * 1000);
  out.erase(out.size() - 5, 4);
  return out;
}

std::string Encode(const Envelope& e) {
  std::string out;
  codec::JsonWriter w(out);
  w.BeginObject();
  w.Key("ver");
  w.Int(1);
  if (!e.Name.empty()) {
    w.Key("name");
    w.String(e.Name);
  }
  w.Key("time");
  w.String(e.Time);
  w.Key("iKey");
  w.String(e.IKey);
  w.Key("tags");
  w.BeginObject();
  if (!e.OperationID.empty()) {
    w.Key("ai.operation.id");
    w.String(e.OperationID);
  }
  w.EndObject();
  w.Key("data");
  w.BeginObject();
  w.Key("baseType");
  w.String(e.BaseType);
  w.Key("baseData");
  w.BeginObject();
  w.Key("name");
  w.String(e.DataName);
  w.Key("ver");
  w.Int(2);
  if (e.Value) {
    w.Key("metrics");
    w.BeginArray();
    w.BeginObject();
    w.Key("name");
    w.String(e.DataName);
    w.Key("kind");
    w.Int(0);
    w.Key("value");
    w.Float(*e.Value);
    w.EndObject();
    w.EndArray();
  }
  if (!e.Properties.empty()) {
    w.Key("properties");
    w.BeginObject();
    for (const auto& [k, v] : e.Properties) {
      w.Key(k);
      w.String(v);
    }
    w.EndObject();
  }
  if (e.Message) {
    w.Key("message");
    w.String(*e.Message);
  }
  w.EndObject();
  w.EndObject();
  w.EndObject();
  w.Finish();
  return out;
}

Pusher::Pusher(const frame::View& view, const model::Features& features, std::string_view name,
               const Settings& settings)
    : frame::Pusher(view, features, name, Frame()),
      settings_(settings),
      endpoint_(settings.Endpoint.empty() ? std::string(kDefaultEndpoint) : settings.Endpoint),
      name_for_api_(Sprintf("Microsoft.ApplicationInsights.%s.Metric", settings.APIKey)) {
  if (!settings.BaseType.empty()) base_type_ = settings.BaseType;
}

Pusher::~Pusher() { (void)Stop(Background()); }

Result<std::shared_ptr<Pusher>> NewPusher(const frame::View& view, const model::Features& features,
                                          std::string_view name, const Settings& settings) {
  if (!settings.BaseType.empty() && settings.BaseType != "MessageData" &&
      settings.BaseType != "EventData") {
    return Errorf("%s is not allowed as base type for azure stream", settings.BaseType);
  }
  std::shared_ptr<Pusher> p(new Pusher(view, features, name, settings));
  if (auto r = p->Init(); !r) return std::unexpected(r.error());
  return p;
}

Envelope Pusher::EnvelopeOf(const model::ObservationGroup& g, const model::Observation& o,
                            bool metric) const {
  Envelope e;
  e.Name = name_for_api_;
  const int64_t ts = o.Timestamp != 0 ? o.Timestamp
                                      : std::chrono::duration_cast<std::chrono::nanoseconds>(
                                            rt().clock->Now().time_since_epoch())
                                            .count();
  e.Time = FormatTime(ts);
  e.IKey = settings_.APIKey;
  e.DataName = g.Attributes->Name;
  e.Properties = o.Tags;
  for (const auto& [k, v] : g.Attributes->CustomTags) e.Properties[k] = v;
  e.Properties["sourceType"] = g.Attributes->SourceType;
  e.Properties["source"] = g.Attributes->SourceName;
  e.Properties["datatype"] = g.Attributes->LogType;
  if (metric) {
    e.BaseType = "MetricData";
    e.Value = *o.FloatValue;
  } else {
    e.BaseType = base_type_;
    e.Message = *o.StringValue;
    if (auto it = o.Tags.find("operation_id"); it != o.Tags.end()) e.OperationID = it->second;
  }
  return e;
}

Result<void> Pusher::Convert(const model::Observations& batch) {
  Envelopes envelopes;
  RawLines lines;
  size_t observations = 0;
  for (const auto& g : batch.Groups) observations += g ? g->Observations.size() : 0;
  envelopes.reserve(observations);
  for (const auto& g : batch.Groups) {
    if (!g || !g->Attributes) continue;
    const auto& kind = g->Attributes->LogType;
    for (const auto& op : g->Observations) {
      if (!op) continue;
      const model::Observation& o = *op;
      if (CanSendAsMessage(o, kind)) {
        if (kind == "log") {
          lines.push_back(*o.StringValue);
        } else {
          envelopes.push_back(EnvelopeOf(*g, o, false));
        }
      } else if (CanSendAsMetric(o, g->Attributes->Name)) {
        if (!std::isfinite(*o.FloatValue)) {
          // JSON has no form for it: this observation alone stays behind.
          non_finite_.fetch_add(1);
          continue;
        }
        envelopes.push_back(EnvelopeOf(*g, o, true));
      }
    }
  }
  multierr::Error errs;
  if (!envelopes.empty()) {
    errs.Append(Queue(
        output::MakePayload(std::move(envelopes)),
        [this](const Context& ctx, const output::Payload& d) { return SubmitPayload(ctx, &d); },
        batch.PushOptions));
  }
  if (!lines.empty()) {
    errs.Append(Queue(
        output::MakePayload(std::move(lines)),
        [this](const Context& ctx, const output::Payload& d) { return SubmitRaw(ctx, &d); },
        batch.PushOptions));
  }
  return errs.AsResult();
}

Result<void> Pusher::Post(std::string body, std::string_view content_type, size_t records) const {
  net::Request req = net::NewRequest("POST", endpoint_, std::move(body));
  req.ctx = Background();
  req.header.Set("Content-Type", content_type);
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

Result<std::optional<model::StreamStats>> Pusher::SubmitPayload(const Context&,
                                                                const output::Payload* data) const {
  if (data == nullptr) return Errorf("azure pusher's submitPayload is called with nil data");
  const auto* envelopes = data->Find<Envelopes>();
  if (envelopes == nullptr) {
    return Errorf("azure pusher's submitPayload expects data to be of type []*payload but found %s",
                  data->Type().name());
  }
  if (envelopes->empty()) return std::optional<model::StreamStats>();
  std::string body;
  for (const auto& e : *envelopes) {
    body += Encode(e);
    body.push_back('\n');
  }
  if (logger().TraceOn()) {
    logger().Trace("payload: %s", frame::Redact(Error(body), {settings_.APIKey}).message());
  }
  model::StreamStats stats;
  stats.NumBytes = stats.NumRawBytes = static_cast<int32_t>(body.size());
  stats.NumLines = static_cast<int32_t>(envelopes->size());
  if (auto sent = Post(std::move(body), "application/json", envelopes->size()); !sent) {
    return std::unexpected(sent.error());
  }
  return std::optional<model::StreamStats>(std::move(stats));
}

Result<std::optional<model::StreamStats>> Pusher::SubmitRaw(const Context&,
                                                            const output::Payload* data) const {
  if (data == nullptr) return Errorf("azure pusher's submitRaw is called with nil data");
  const auto* lines = data->Find<RawLines>();
  if (lines == nullptr) {
    return Errorf("azure pusher's submitRaw expects data to be of type []string but found %s",
                  data->Type().name());
  }
  if (lines->empty()) return std::optional<model::StreamStats>();
  std::string body;
  for (size_t i = 0; i < lines->size(); ++i) {
    if (i > 0) body += "\r\n";
    body += (*lines)[i];
  }
  if (logger().TraceOn()) logger().Trace("submitting body to azure app insights: %q", body);
  model::StreamStats stats;
  stats.NumBytes = stats.NumRawBytes = static_cast<int32_t>(body.size());
  stats.NumLines = static_cast<int32_t>(lines->size());
  if (auto sent = Post(std::move(body), "application/x-json-stream", lines->size()); !sent) {
    return std::unexpected(sent.error());
  }
  return std::optional<model::StreamStats>(std::move(stats));
}

}  // namespace fq::destinations::appinsights
