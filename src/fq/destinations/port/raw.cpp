#include "fq/destinations/port/raw.h"

#include "fq/base/format.h"
#include "fq/codec/json.h"
#include "fq/metrics/stats_server.h"
#include "fq/runtime/logger.h"

namespace fq::destinations::port::schema {
namespace {

class Raw final : public Strategy {
 public:
  Raw(const FeatureChecker* features, const Common* common)
      : features_(features), common_(common) {}

  std::string_view TypeName() const override { return "StrategyRawMessage"; }
  std::string_view KeptAs() const override { return kKeptLines; }

  std::pair<PortRequest, int> GetEntries(const model::Observations& batch, int expected,
                                         std::string_view tag,
                                         const output::CustomTemplates& templates,
                                         const HostNameFunc& host, std::string_view) override {
    RawEntries out;
    if (expected <= 0) return {PortRequest(std::move(out)), 0};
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
          for (const auto& [k, v] : output::FetchCustomTags(g.get(), o.get(), tag, templates, host,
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
    return {PortRequest(std::move(out)), n};
  }

  std::optional<std::pair<PortRequest, model::PushOptions>> GetAlertEvent(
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
    // Texts and one integer: their JSON form is always written.
    std::string json;
    {
      codec::JsonWriter w(json);
      w.Write(Value::Map(std::move(m)));
      w.Finish();
    }
    return std::make_pair(PortRequest(RawEntries{std::move(json)}), model::PushOptions{});
  }

  // Raw lines carry no health entries.
  std::optional<std::pair<PortRequest, model::PushOptions>> GetHealthEntries(
      const std::vector<model::HealthEntry>&) override {
    return std::nullopt;
  }

 private:
  const FeatureChecker* features_;
  const Common* common_;
};

}  // namespace

std::unique_ptr<Strategy> NewStrategyRawMessage(const FeatureChecker* features,
                                                const Common* common, runtime::Logger*) {
  return std::make_unique<Raw>(features, common);
}

}  // namespace fq::destinations::port::schema
