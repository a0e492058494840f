#include "fq/destinations/port/strategy.h"

#include "fq/base/backoff.h"
#include "fq/base/format.h"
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
          const Common* common, bool object_streaming, bool is_tcp)
      : tcp_(tcp),
        http_(http),
        features_(features),
        common_(common),
        object_streaming_(object_streaming),
        is_tcp_(is_tcp) {}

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
      ValueMap props;
      if (!h.Properties.empty()) {
        if (auto parsed = codec::ParseJson(h.Properties); parsed && parsed->IsMap()) {
          props = *parsed->AsMap();
        }
      }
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
    const auto* entries = any.Find<FlattenedEntries>();
    if (entries == nullptr) {
      return MarkNonRetryable(Errorf("unexpected entries of type %s", any.Type().name()));
    }
    const auto* enc = common_->Encoder();
    if (enc == nullptr) return MarkNonRetryable(Errorf("no encoder for flattened observations"));
    if (is_tcp_) {
      FlattenedEntries stamped = *entries;
      const std::string host = common_->HostName(), tag = common_->Tag(), cfg = common_->ConfigID();
      for (auto& e : stamped) {
        e.Host = host;
        e.Tag = tag;
        e.ConfigID = cfg;
      }
      auto conn = tcp_->GetConn();
      if (!conn) return conn.error();
      ConnWriter w(**conn, ctx);
      return WriteData(stamped, w, *enc, object_streaming_);
    }
    CloserBuffer body;
    auto written = WriteData(*entries, body, *enc, object_streaming_);
    if (!written) return written.error();
    return SubmitHTTP(
        ctx, std::move(body.Buffer), http_->HeaderParams(), http_->Endpoint(),
        [this](net::Request r) { return http_->Do(std::move(r)); },
        static_cast<int32_t>(entries->size()));
  }

 private:
  TCPConnectioner* tcp_;
  HTTPRequester* http_;
  const FeatureChecker* features_;
  const Common* common_;
  bool object_streaming_;
  bool is_tcp_;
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

Result<std::optional<model::StreamStats>> WriteData(const FlattenedEntries& entries, WriteCloser& w,
                                                    const encoder::Encoder& encoder,
                                                    bool object_streaming) {
  CountingWriter counter(w);
  auto stream = encoder.GetEncoder(counter);
  Result<void> r = Ok();
  if (object_streaming) {
    for (const auto& e : entries) {
      if (r = stream->Encode(encoder::Of(e)); !r) break;
    }
  } else {
    r = stream->Encode(encoder::Of(std::span<const model::FlattenedObservation>(entries)));
  }
  (void)w.Close();
  if (!r) return r.error();
  model::StreamStats s;
  s.NumBytes = static_cast<int32_t>(counter.Count);
  s.NumLines = static_cast<int32_t>(entries.size());
  return std::optional<model::StreamStats>(s);
}

Result<std::optional<model::StreamStats>> SubmitHTTP(
    const Context& ctx, std::string body, const std::map<std::string, std::string>& headers,
    const std::string& endpoint, const std::function<Result<net::Response>(net::Request)>& send,
    int32_t lines) {
  const auto size = static_cast<int32_t>(body.size());
  auto req = net::NewRequest("POST", endpoint, std::move(body));
  req.ctx = ctx;
  for (const auto& [k, v] : headers) req.header.Set(net::CanonicalHeaderKey(k), v);
  auto resp = send(std::move(req));
  if (!resp) {
    return Errorf("failed to send to %s, err: %v", net::RedactURLToHost(endpoint), resp.error());
  }
  if (auto err = net::ResponseToError(net::RedactURLToHost(endpoint), &*resp)) {
    (void)resp->body->Close();
    return *err;
  }
  (void)resp->body->Close();
  model::StreamStats s;
  s.NumBytes = size;
  s.NumLines = lines;
  return std::optional<model::StreamStats>(s);
}

std::unique_ptr<Strategy> NewStrategyFlattenObservation(TCPConnectioner* tcp, HTTPRequester* http,
                                                        const FeatureChecker* features,
                                                        const Common* common, bool object_streaming,
                                                        bool is_tcp) {
  return std::make_unique<Flatten>(tcp, http, features, common, object_streaming, is_tcp);
}

Submitter FlattenedSubmitter(SubmitFn fn) {
  return MakeSubmitter<FlattenedEntries>(
      "[]FlattenedObservation", std::move(fn),
      [](const FlattenedEntries& e) -> Result<std::string> {
        std::string out = "[";
        for (size_t i = 0; i < e.size(); ++i) {
          auto one = codec::EncodeJson(e[i]);
          if (!one) return one.error();
          if (i > 0) out.push_back(',');
          out += *one;
        }
        out.push_back(']');
        return out;
      },
      [](std::string_view bytes) -> Result<FlattenedEntries> {
        auto parsed = codec::ParseJson(bytes);
        if (!parsed) return parsed.error();
        if (!parsed->IsList()) return Errorf("stored entries are not a list");
        FlattenedEntries out;
        for (const auto& v : *parsed->AsList()) {
          auto text = codec::ToJson(v);
          if (!text) return text.error();
          auto e = codec::DecodeJson<model::FlattenedObservation>(*text);
          if (!e) return e.error();
          out.push_back(std::move(*e));
        }
        return out;
      });
}

}  // namespace fq::destinations::port
