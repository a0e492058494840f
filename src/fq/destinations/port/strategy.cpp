#include "fq/destinations/port/strategy.h"

#include "fq/base/backoff.h"
#include "fq/base/format.h"
#include "fq/base/type_name.h"
#include "fq/codec/record.h"
#include "fq/net/client.h"
#include "fq/stores/url.h"

namespace fq::destinations::port {
namespace {

model::FlattenedObservation EntryOf(const model::ObservationGroup& g, const model::Observation& o,
                                    const std::map<std::string, std::string>& rendered) {
  model::FlattenedObservation e;
  const auto& a = *g.Attributes;
  e.Name = a.Name;
  e.SourceType = a.SourceType;
  e.SourceName = a.SourceName;
  e.StatType = a.StatType;
  e.LogType = a.LogType;
  e.Timestamp = o.Timestamp;
  for (const auto& [k, v] : o.Tags) e.CustomTags[k] = v;
  for (const auto& [k, v] : a.CustomTags) e.CustomTags[k] = v;
  for (const auto& [k, v] : rendered) e.CustomTags[k] = v;
  if (!o.Bytes.empty()) {
    e.LogMessage = std::string(o.Bytes.begin(), o.Bytes.end());
  } else if (o.StringValue) {
    e.LogMessage = *o.StringValue;
  }
  e.MetricValue = o.FloatValue;
  return e;
}

class Flatten final : public Strategy {
 public:
  Flatten(const FeatureChecker* features, const Common* common, runtime::Logger* logger)
      : features_(features),
        common_(common),
        logger_(logger != nullptr ? logger : &runtime::GetDefaultLogger()) {}

  std::string_view TypeName() const override { return "StrategyFlattenObservation"; }
  std::string_view KeptAs() const override { return kKeptFlattened; }

  std::pair<PortRequest, int> GetEntries(const model::Observations& batch, int expected,
                                         std::string_view tag,
                                         const output::CustomTemplates& templates,
                                         const HostNameFunc& host,
                                         std::string_view config_id) override {
    FlattenedEntries out;
    if (expected <= 0) return {PortRequest(std::move(out)), 0};
    out.reserve(static_cast<size_t>(expected));
    for (const auto& g : batch.Groups) {
      if (!g || !g->Attributes) continue;
      for (const auto& o : g->Observations) {
        if (!o) continue;
        auto rendered =
            output::FetchCustomTags(g.get(), o.get(), tag, templates, host, config_id, false);
        if (features_->CanSendAsMessage(*o, g->Attributes->LogType) ||
            features_->CanSendAsMetric(*o, g->Attributes->Name)) {
          out.push_back(EntryOf(*g, *o, rendered));
        }
      }
    }
    const int n = static_cast<int>(out.size());
    return {PortRequest(std::move(out)), n};
  }

  std::optional<std::pair<PortRequest, model::PushOptions>> GetAlertEvent(
      const model::AlertRecord& alert, const model::ObservationAttributes& attributes,
      const std::map<std::string, std::string>* rendered) override {
    model::FlattenedObservation e;
    e.Name = attributes.Name;
    e.SourceType = attributes.SourceType;
    e.SourceName = attributes.SourceName;
    e.StatType = attributes.StatType;
    e.LogType = attributes.LogType;
    e.Host = common_->HostName();
    e.Tag = alert.Tag;
    e.ConfigID = alert.ConfigID;
    e.Timestamp = alert.Timestamp * 1'000'000;
    e.CustomTags = attributes.CustomTags;
    if (rendered) {
      for (const auto& [k, v] : *rendered) e.CustomTags[k] = v;
    }
    e.LogMessage = alert.ThresholdDescription;
    e.FQAC = alert.FQAC;
    return std::make_pair(PortRequest(FlattenedEntries{std::move(e)}), model::PushOptions{});
  }

  std::optional<std::pair<PortRequest, model::PushOptions>> GetHealthEntries(
      const std::vector<model::HealthEntry>& entries) override {
    FlattenedEntries out;
    for (const auto& h : entries) {
      model::FlattenedObservation e;
      e.Name = h.Name;
      e.Host = common_->HostName();
      e.Tag = common_->Tag();
      e.Timestamp = h.Timestamp / 1000;
      e.LogMessage = h.Name;
      ValueMap props = ParseHealthProperties(h.Properties, *logger_).value_or(ValueMap{});
      e.HealthData = {{"component", Value(h.Component)},
                      {"status", Value(h.Status)},
                      {"success_count", Value(h.SuccessCount)},
                      {"success_count_last_ten_mins", Value(h.SuccessCountTenMinutes)},
                      {"error_count", Value(h.ErrorCount)},
                      {"error_count_last_ten_mins", Value(h.ErrorCountTenMinutes)},
                      {"properties", Value::Map(std::move(props))}};
      out.push_back(std::move(e));
    }
    return std::make_pair(PortRequest(std::move(out)), model::PushOptions{});
  }

 private:
  const FeatureChecker* features_;
  const Common* common_;
  runtime::Logger* logger_;
};

}  // namespace

bool CanSendAsMessage(const model::Features& f, const model::Observation& o,
                      std::string_view data_set) {
  return (!o.Bytes.empty() || o.StringValue.has_value()) && f.Contains(data_set);
}

bool CanSendAsMetric(const model::Features& f, const model::Observation& o, std::string_view name) {
  if (!o.FloatValue) return false;
  if (name == "heartbeat") return f.Contains("heartbeat");
  return f.Contains("metric");
}

Result<size_t> ConnWriter::Write(std::string_view bytes) {
  size_t sent = 0;
  auto n = c_.Write(bytes, sent, ctx_);
  if (!n) failed_ = true;
  return n;
}

Result<void> ConnWriter::Close() {
  if (failed_) c_.MarkUnusable();
  c_.Close();
  return Ok();
}

Result<std::optional<model::StreamStats>> WriteData(output::WriteCloser& w, size_t entries,
                                                    const EncodeFn& encode) {
  output::CountingWriter counter(w);
  Result<void> written = encode(counter);
  if (!written) {
    // A connection may hold part of a value now: the pool must not hand it out again.
    if (auto* conn = dynamic_cast<ConnWriter*>(&w)) conn->MarkFailed();
  }
  auto closed = w.Close();
  if (!closed) {
    if (!written) {
      return Errorf("close err: %v, writeData err: %v", closed.error(), written.error());
    }
    return Errorf("close err: %v", closed.error());
  }
  if (!written) return written.error();
  model::StreamStats s;
  s.NumBytes = static_cast<int32_t>(counter.Count);
  s.NumLines = static_cast<int32_t>(entries);
  return std::optional<model::StreamStats>(s);
}

namespace {

EncodeFn EncodeFlattened(const FlattenedEntries& entries, const encoder::Encoder& encoder,
                         bool object_streaming) {
  return [&entries, &encoder, object_streaming](output::Writer& w) -> Result<void> {
    auto stream = encoder.GetEncoder(w);
    if (!object_streaming) {
      return stream->Encode(encoder::Of(std::span<const model::FlattenedObservation>(entries)));
    }
    for (const auto& e : entries) {
      if (auto r = stream->Encode(encoder::Of(e)); !r) return r;
    }
    return Ok();
  };
}

}  // namespace

Result<std::optional<model::StreamStats>> WriteData(const FlattenedEntries& entries,
                                                    output::WriteCloser& w,
                                                    const encoder::Encoder& encoder,
                                                    bool object_streaming) {
  return WriteData(w, entries.size(), EncodeFlattened(entries, encoder, object_streaming));
}

Result<std::optional<model::StreamStats>> SubmitHTTP(
    const Context& ctx, size_t entries, const EncodeFn& encode,
    const std::map<std::string, std::string>& headers, const std::string& endpoint,
    const std::function<Result<net::Response>(net::Request)>& send, runtime::Logger* answers) {
  output::CloserBuffer body;
  auto stats = WriteData(body, entries, encode);
  if (!stats) return Errorf("failed to encode entries, err: %v", stats.error());
  // URLs in error texts keep scheme, host and path: credentials and the query, where a token
  // would travel, are left out.
  const std::string shown = net::RedactURL(endpoint);
  // No attempt can send to an endpoint that is no absolute http(s) URL with a host. The cause
  // leaves the URL out: it may carry credentials.
  if (!stores::ParseURL(endpoint, "")) {
    return MarkNonRetryable(Errorf("fq-port-pusher http request creation failed url: %s, err: %v",
                                   shown, "not an absolute http or https URL with a host"));
  }
  auto req = net::NewRequest("POST", endpoint, std::move(body.Buffer));
  req.ctx = ctx;
  for (const auto& [k, v] : headers) req.header.Add(net::CanonicalHeaderKey(k), v);
  auto resp = send(std::move(req));
  if (!resp) return Errorf("fq-port-pusher http post failed url: %s, err: %v", shown, resp.error());
  auto err = net::ResponseToError(shown, &*resp, ctx.clock());
  if (!err && answers != nullptr && answers->TraceOn() && resp->body) {
    auto answer = net::ReadAll(*resp->body);
    if (!answer) {
      (void)resp->body->Close();
      return Errorf("fq-port-pusher response body read failed, err: %v", answer.error());
    }
    answers->Trace("fq-port-pusher response status code: %d - Response Body: %s", resp->status_code,
                   *answer);
  }
  if (resp->body) (void)resp->body->Close();
  if (err) return *err;
  return stats;
}

Result<std::optional<model::StreamStats>> SubmitHTTP(
    const Context& ctx, const FlattenedEntries& entries, const encoder::Encoder& encoder,
    bool object_streaming, const std::map<std::string, std::string>& headers,
    const std::string& endpoint, const std::function<Result<net::Response>(net::Request)>& send) {
  return SubmitHTTP(ctx, entries.size(), EncodeFlattened(entries, encoder, object_streaming),
                    headers, endpoint, send);
}

std::optional<ValueMap> ParseHealthProperties(std::string_view text, runtime::Logger& logger) {
  if (text.empty()) return std::nullopt;
  auto parsed = codec::ParseJson(text);
  if (parsed && parsed->IsMap()) return *parsed->AsMap();
  logger.Error("Failed to unmarshal properties %s, err: %v", text,
               parsed ? Error("properties are not a JSON object") : parsed.error());
  return std::nullopt;
}

std::unique_ptr<Strategy> NewStrategyFlattenObservation(const FeatureChecker* features,
                                                        const Common* common,
                                                        runtime::Logger* logger) {
  return std::make_unique<Flatten>(features, common, logger);
}

Result<std::string> EncodeFlattened(const FlattenedEntries& e) {
  std::string out = "[";
  for (size_t i = 0; i < e.size(); ++i) {
    auto one = codec::EncodeJson(e[i]);
    if (!one) return std::unexpected(one.error());
    if (i > 0) out.push_back(',');
    out += *one;
  }
  out.push_back(']');
  return out;
}

Result<FlattenedEntries> DecodeFlattened(std::string_view bytes) {
  auto parsed = codec::ParseJson(bytes);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->IsList()) return Errorf("stored entries are not a list");
  FlattenedEntries out;
  for (const auto& v : *parsed->AsList()) {
    auto text = codec::ToJson(v);
    if (!text) return std::unexpected(text.error());
    auto e = codec::DecodeJson<model::FlattenedObservation>(*text);
    if (!e) return std::unexpected(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

}  // namespace fq::destinations::port
