#include "fq/destinations/port/strategy.h"

#include "fq/base/backoff.h"
#include "fq/base/format.h"
#include "fq/base/type_name.h"
#include "fq/codec/record.h"
#include "fq/net/client.h"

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
  Flatten(TCPConnectioner* tcp, HTTPRequester* http, const FeatureChecker* features,
          const Common* common, bool object_streaming, bool is_tcp, runtime::Logger* logger)
      : tcp_(tcp),
        http_(http),
        features_(features),
        common_(common),
        object_streaming_(object_streaming),
        is_tcp_(is_tcp),
        logger_(logger != nullptr ? logger : &runtime::GetDefaultLogger()) {}

  std::string_view TypeName() const override { return "StrategyFlattenObservation"; }

  Submitter EntryInstance() override {
    return FlattenedSubmitter(
        [this](const Context& ctx, const Payload& e) { return Submit(ctx, e); });
  }

  std::pair<std::shared_ptr<const Payload>, int> GetEntries(const model::Observations& batch,
                                                            int expected, std::string_view tag,
                                                            const CustomTemplates& templates,
                                                            const HostNameFunc& host,
                                                            std::string_view config_id) override {
    FlattenedEntries out;
    if (expected <= 0) return {MakePayload(std::move(out)), 0};
    out.reserve(static_cast<size_t>(expected));
    for (const auto& g : batch.Groups) {
      if (!g || !g->Attributes) continue;
      for (const auto& o : g->Observations) {
        if (!o) continue;
        auto rendered = FetchCustomTags(g.get(), o.get(), tag, templates, host, config_id, false);
        if (features_->CanSendAsMessage(*o, g->Attributes->LogType) ||
            features_->CanSendAsMetric(*o, g->Attributes->Name)) {
          out.push_back(EntryOf(*g, *o, rendered));
        }
      }
    }
    const int n = static_cast<int>(out.size());
    return {MakePayload(std::move(out)), n};
  }

  std::pair<std::shared_ptr<const Payload>, model::PushOptions> GetAlertEvent(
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
    return {MakePayload(FlattenedEntries{std::move(e)}), model::PushOptions{}};
  }

  std::pair<std::shared_ptr<const Payload>, model::PushOptions> GetHealthEntries(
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
    return {MakePayload(std::move(out)), model::PushOptions{}};
  }

  Result<std::optional<model::StreamStats>> Submit(const Context& ctx,
                                                   const Payload& any) override {
    if (any.Type() == typeid(void)) {
      return MarkNonRetryable(Errorf("fq-port-pusher's Submit is called with nil data"));
    }
    const auto* entries = any.Find<FlattenedEntries>();
    if (entries == nullptr) {
      return MarkNonRetryable(
          Errorf("fq-port-pusher's Submit expects data to be of type []*ty.FlattenedObservation "
                 "but found %s",
                 fq::TypeName(any.Type())));
    }
    if (entries->empty()) return std::optional<model::StreamStats>{};
    const auto* enc = common_->Encoder();
    if (enc == nullptr) return MarkNonRetryable(Errorf("no encoder for flattened observations"));
    if (is_tcp_) {
      // The payload may be kept for a later attempt, so the stamped records are a copy.
      FlattenedEntries stamped = *entries;
      const std::string host = common_->HostName(), tag = common_->Tag(), cfg = common_->ConfigID();
      for (auto& e : stamped) {
        e.Host = host;
        e.Tag = tag;
        e.ConfigID = cfg;
      }
      auto conn = tcp_->GetConn();
      if (!conn) return conn.error();
      // The context ends a write to a receiver that takes no bytes, so a stop is not held up.
      ConnWriter w(**conn, ctx);
      return WriteData(stamped, w, *enc, object_streaming_);
    }
    const std::string endpoint = http_->Endpoint();
    if (logger_->TraceOn()) {
      logger_->Trace("Pushing %d entries as flattened observation %s",
                     static_cast<int>(entries->size()), net::RedactURL(endpoint));
    }
    return SubmitHTTP(ctx, *entries, *enc, object_streaming_, http_->HeaderParams(), endpoint,
                      [this](net::Request r) { return http_->Do(std::move(r)); });
  }

 private:
  TCPConnectioner* tcp_;
  HTTPRequester* http_;
  const FeatureChecker* features_;
  const Common* common_;
  bool object_streaming_;
  bool is_tcp_;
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

Result<std::optional<model::StreamStats>> WriteData(WriteCloser& w, size_t entries,
                                                    const EncodeFn& encode) {
  CountingWriter counter(w);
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
  return [&entries, &encoder, object_streaming](Writer& w) -> Result<void> {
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

Result<std::optional<model::StreamStats>> WriteData(const FlattenedEntries& entries, WriteCloser& w,
                                                    const encoder::Encoder& encoder,
                                                    bool object_streaming) {
  return WriteData(w, entries.size(), EncodeFlattened(entries, encoder, object_streaming));
}

Result<std::optional<model::StreamStats>> SubmitHTTP(
    const Context& ctx, size_t entries, const EncodeFn& encode,
    const std::map<std::string, std::string>& headers, const std::string& endpoint,
    const std::function<Result<net::Response>(net::Request)>& send) {
  CloserBuffer body;
  auto stats = WriteData(body, entries, encode);
  if (!stats) return Errorf("failed to encode entries, err: %v", stats.error());
  // URLs in error texts keep scheme, host and path: credentials and the query, where a token
  // would travel, are left out.
  const std::string shown = net::RedactURL(endpoint);
  auto req = net::NewRequest("POST", endpoint, std::move(body.Buffer));
  req.ctx = ctx;
  for (const auto& [k, v] : headers) req.header.Add(net::CanonicalHeaderKey(k), v);
  auto resp = send(std::move(req));
  if (!resp) return Errorf("fq-port-pusher http post failed url: %s, err: %v", shown, resp.error());
  auto err = net::ResponseToError(shown, &*resp, ctx.clock());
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

std::unique_ptr<Strategy> NewStrategyFlattenObservation(TCPConnectioner* tcp, HTTPRequester* http,
                                                        const FeatureChecker* features,
                                                        const Common* common, bool object_streaming,
                                                        bool is_tcp, runtime::Logger* logger) {
  return std::make_unique<Flatten>(tcp, http, features, common, object_streaming, is_tcp, logger);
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

Submitter FlattenedSubmitter(SubmitFn fn) {
  return MakeSubmitter<FlattenedEntries>(
      "[]FlattenedObservation", std::move(fn),
      [](const FlattenedEntries& e) { return EncodeFlattened(e); },
      [](std::string_view bytes) { return DecodeFlattened(bytes); });
}

}  // namespace fq::destinations::port
