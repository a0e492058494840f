#include "fq/destinations/port/raw.h"

#include "fq/base/backoff.h"
#include "fq/base/format.h"
#include "fq/base/type_name.h"
#include "fq/codec/json.h"
#include "fq/metrics/stats_server.h"
#include "fq/runtime/logger.h"

namespace fq::destinations::port::schema {
namespace {

class Raw final : public Strategy {
 public:
  Raw(TCPConnectioner* tcp, HTTPRequester* http, const FeatureChecker* features,
      const Common* common, bool is_tcp, runtime::Logger* logger)
      : tcp_(tcp),
        http_(http),
        features_(features),
        common_(common),
        is_tcp_(is_tcp),
        logger_(logger != nullptr ? logger : &runtime::GetDefaultLogger()) {}

  std::string_view TypeName() const override { return "StrategyRawMessage"; }

  Submitter EntryInstance() override {
    return BytesListSubmitter(
        [this](const Context& ctx, const Payload& e) { return Submit(ctx, e); });
  }

  std::pair<std::shared_ptr<const Payload>, int> GetEntries(const model::Observations& batch,
                                                            int expected, std::string_view tag,
                                                            const CustomTemplates& templates,
                                                            const HostNameFunc& host,
                                                            std::string_view) override {
    RawEntries out;
    if (expected <= 0) return {MakePayload(std::move(out)), 0};
    out.reserve(static_cast<size_t>(expected));
    for (const auto& g : batch.Groups) {
      if (!g || !g->Attributes) continue;
      const auto& a = *g->Attributes;
      for (const auto& o : g->Observations) {
        if (!o) continue;
        if (features_->CanSendAsMessage(*o, a.LogType)) {
          out.push_back(o->StringValue ? *o->StringValue
                                       : std::string(o->Bytes.begin(), o->Bytes.end()));
        } else if (features_->CanSendAsMetric(*o, a.Name)) {
          metrics::exp::PromMetric m;
          m.Name = a.Name;
          for (const auto& [k, v] : o->Tags) m.Labels[k] = v;
          for (const auto& [k, v] : a.CustomTags) m.Labels[k] = v;
          for (const auto& [k, v] : FetchCustomTags(g.get(), o.get(), tag, templates, host,
                                                    common_->ConfigID(), false)) {
            m.Labels[k] = v;
          }
          m.Labels["tag"] = common_->Tag();
          m.Labels["host"] = common_->HostName();
          m.Labels["sourceName"] = a.SourceName;
          m.Labels["statType"] = a.StatType;
          m.Labels["sourceType"] = a.SourceType;
          m.Value = *o->FloatValue;
          m.Timestamp = o->Timestamp / 1'000'000;
          out.push_back(m.String(true, false));
        }
      }
    }
    const int n = static_cast<int>(out.size());
    return {MakePayload(std::move(out)), n};
  }

  std::pair<std::shared_ptr<const Payload>, model::PushOptions> GetAlertEvent(
      const model::AlertRecord& alert, const model::ObservationAttributes& attributes,
      const std::map<std::string, std::string>* rendered) override {
    ValueMap m;
    m["fqac_id"] = Value(alert.FQAC);
    m["fernquill_tag"] = Value(common_->Tag());
    m["metric_name"] = Value(alert.MetricName);
    m["source_type"] = Value(alert.SourceType);
    m["type"] = Value("alert");
    m["host"] = Value(common_->HostName());
    m["message"] = Value(alert.ThresholdDescription);
    m["event_timestamp"] = Value::Int64(alert.Timestamp * 1'000'000);
    for (const auto& [k, v] : alert.CustomSourceTags.ToMap(alert.SourceType)) m[k] = Value(v);
    for (const auto& [k, v] : attributes.CustomTags) m[k] = Value(v);
    if (rendered) {
      for (const auto& [k, v] : *rendered) m[k] = Value(v);
    }
    const Value object = Value::Map(std::move(m));
    auto json = codec::ToJson(object);
    if (!json) {
      logger_->Error("Failed to marshal alert record (%#v), err: %v", object, json.error());
      return {nullptr, model::PushOptions{}};
    }
    return {MakePayload(RawEntries{std::move(*json)}), model::PushOptions{}};
  }

  std::pair<std::shared_ptr<const Payload>, model::PushOptions> GetHealthEntries(
      const std::vector<model::HealthEntry>&) override {
    return {nullptr, model::PushOptions{}};
  }

  Result<std::optional<model::StreamStats>> Submit(const Context& ctx, const Payload& any) override {
    const char* kind = is_tcp_ ? "port pusher's SubmitTCP" : "fq-port-pusher's SubmitHTTP";
    if (any.Type() == typeid(void)) {
      return MarkNonRetryable(Errorf("%s is called with nil data", kind));
    }
    const auto* entries = any.Find<RawEntries>();
    if (entries == nullptr) {
      return MarkNonRetryable(Errorf("%s expects data to be of type [][]byte but found %s", kind,
                                     fq::TypeName(any.Type())));
    }
    if (is_tcp_) {
      std::string body;
      for (const auto& e : *entries) {
        body += e;
        body.push_back('\n');
      }
      auto conn = tcp_->GetConn();
      if (!conn) return conn.error();
      // Given up when the send's context ends: a stop does not wait on a receiver that never
      // reads.
      size_t sent = 0;
      auto written = (*conn)->Write(body, sent, ctx);
      if (!written) {
        (*conn)->MarkUnusable();
        (*conn)->Close();
        return written.error();
      }
      (*conn)->Close();
      model::StreamStats s;
      s.NumBytes = static_cast<int32_t>(body.size());
      s.NumLines = static_cast<int32_t>(entries->size());
      return std::optional<model::StreamStats>(s);
    }
    if (entries->empty()) return std::optional<model::StreamStats>{};
    if (logger_->TraceOn()) {
      logger_->Trace("Pushing %d entries to %s", static_cast<int>(entries->size()),
                     net::RedactURL(http_->Endpoint()));
    }
    // The status is checked like every other HTTP submission: a 401 or 500 is no delivery.
    return SubmitHTTP(
        ctx, entries->size(),
        [entries](Writer& w) -> Result<void> {
          std::string body;
          for (size_t i = 0; i < entries->size(); ++i) {
            if (i > 0) body.push_back('\n');
            body += (*entries)[i];
          }
          auto n = w.Write(body);
          if (!n) return n.error();
          return Ok();
        },
        http_->HeaderParams(), http_->Endpoint(),
        [this](net::Request r) { return http_->Do(std::move(r)); });
  }

 private:
  TCPConnectioner* tcp_;
  HTTPRequester* http_;
  const FeatureChecker* features_;
  const Common* common_;
  bool is_tcp_;
  runtime::Logger* logger_;
};

}  // namespace

std::unique_ptr<Strategy> NewStrategyRawMessage(TCPConnectioner* tcp, HTTPRequester* http,
                                                const FeatureChecker* features,
                                                const Common* common, bool is_tcp,
                                                runtime::Logger* logger) {
  return std::make_unique<Raw>(tcp, http, features, common, is_tcp, logger);
}

}  // namespace fq::destinations::port::schema
