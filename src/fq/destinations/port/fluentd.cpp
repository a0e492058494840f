#include "fq/destinations/port/fluentd.h"

#include <map>

#include "fq/base/format.h"

namespace fq::destinations::port::schema {
namespace {

bool Ignored(std::string_view key) {
  return key == "globPath" || key == "logicalSource" || key == "tag" || key.starts_with("labels.");
}

std::string Mapped(const std::string& key) {
  if (key == "capture_id") return "fqac_id";
  if (key == "capture_metric_name") return "metric_name";
  return key;
}

void Filtered(ValueMap& out, const std::map<std::string, std::string>& tags) {
  for (const auto& [k, v] : tags) {
    if (!Ignored(k)) out[Mapped(k)] = Value(v);
  }
}

class Fluentd final : public Strategy {
 public:
  Fluentd(const FeatureChecker* features, const Common* common, runtime::Logger* logger)
      : features_(features),
        common_(common),
        logger_(logger != nullptr ? logger : &runtime::GetDefaultLogger()) {}

  std::string_view TypeName() const override { return "StrategyFluentdLog"; }
  std::string_view KeptAs() const override { return kKeptFluentd; }

  std::string TagOf(const std::map<std::string, std::string>* tags) const {
    if (tags && !tags->empty()) {
      if (auto it = tags->find("tag"); it != tags->end()) return it->second;
    }
    return common_->TagPrefix() + common_->Tag();
  }

  std::pair<PortRequest, int> GetEntries(const model::Observations& batch, int expected,
                                         std::string_view, const output::CustomTemplates& templates,
                                         const HostNameFunc& host, std::string_view) override {
    std::map<std::string, FluentdLogs> by_tag;
    int count = 0;
    if (expected > 0) {
      for (const auto& g : batch.Groups) {
        if (!g || !g->Attributes) continue;
        const auto& a = *g->Attributes;
        const std::string tag = TagOf(&a.CustomTags);
        for (const auto& o : g->Observations) {
          if (!o) continue;
          const int64_t secs = o->Timestamp / 1'000'000'000;
          const auto rendered = output::FetchCustomTags(g.get(), o.get(), tag, templates, host,
                                                        common_->ConfigID(), false);
          if (features_->CanSendAsMessage(*o, a.LogType)) {
            ValueMap r;
            r["message"] = Value(o->StringValue ? *o->StringValue
                                                : std::string(o->Bytes.begin(), o->Bytes.end()));
            r["type"] = Value(a.LogType);
            r["fernquill_tag"] = Value(common_->Tag());
            r["host"] = Value(common_->HostName());
            if (a.LogType == "cluster_sample") r["pattern"] = Value(a.LogPattern);
            for (const auto& [k, v] : rendered) r[k] = Value(v);
            Filtered(r, a.CustomTags);
            Filtered(r, o->Tags);
            Add(by_tag, tag, secs, std::move(r));
            ++count;
          }
          if (features_->CanSendAsMetric(*o, a.Name)) {
            ValueMap r;
            r["type"] = Value("metric");
            r["value"] = Value::Float64(*o->FloatValue);
            r["metric_name"] = Value(a.Name);
            r["message"] = Value(Sprintf("%.2f", *o->FloatValue));
            r["fernquill_tag"] = Value(common_->Tag());
            r["host"] = Value(common_->HostName());
            for (const auto& [k, v] : rendered) r[k] = Value(v);
            Filtered(r, a.CustomTags);
            Filtered(r, o->Tags);
            Add(by_tag, tag, secs, std::move(r));
            ++count;
          }
        }
      }
    }
    FluentdEntries out;
    out.reserve(by_tag.size());
    for (auto& [tag, logs] : by_tag) out.push_back(std::move(logs));
    return {PortRequest(std::move(out)), count};
  }

  std::optional<std::pair<PortRequest, model::PushOptions>> GetAlertEvent(
      const model::AlertRecord& alert, const model::ObservationAttributes& attributes,
      const std::map<std::string, std::string>* rendered) override {
    ValueMap r;
    Filtered(r, alert.CustomSourceTags.ToMap(alert.SourceType));
    Filtered(r, attributes.CustomTags);
    if (rendered) {
      for (const auto& [k, v] : *rendered) r[k] = Value(v);
    }
    r["fernquill_tag"] = Value(common_->Tag());
    r["host"] = Value(common_->HostName());
    r["source_type"] = Value(alert.SourceType);
    r["fqac_id"] = Value(alert.FQAC);
    r["metric_name"] = Value(alert.MetricName);
    r["type"] = Value("alert");
    r["message"] = Value(alert.ThresholdDescription);
    const int64_t secs = alert.Timestamp / 1000;
    r["event_timestamp"] = Value::Int64(secs);
    FluentdLogs logs;
    logs.Tag = TagOf(&attributes.CustomTags);
    logs.Logs.push_back({secs, std::move(r)});
    return std::make_pair(PortRequest(FluentdEntries{std::move(logs)}), model::PushOptions{});
  }

  std::optional<std::pair<PortRequest, model::PushOptions>> GetHealthEntries(
      const std::vector<model::HealthEntry>& entries) override {
    FluentdLogs logs;
    logs.Tag = TagOf(nullptr);
    for (const auto& h : entries) {
      ValueMap r;
      r["fernquill_tag"] = Value(common_->Tag());
      r["host"] = Value(common_->HostName());
      r["type"] = Value("health");
      r["name"] = Value(h.Name);
      r["component"] = Value(h.Component);
      r["status"] = Value(h.Status);
      r["success_count"] = Value::Float64(h.SuccessCount);
      r["success_count_last_ten_mins"] = Value::Float64(h.SuccessCountTenMinutes);
      r["error_count"] = Value::Float64(h.ErrorCount);
      r["error_count_last_ten_mins"] = Value::Float64(h.ErrorCountTenMinutes);
      r["timestamp"] = Value::Int64(h.Timestamp / 1000);
      r["message"] = Value(h.Name);
      if (auto props = ParseHealthProperties(h.Properties, *logger_)) {
        r["properties"] = Value::Map(std::move(*props));
      }
      logs.Logs.push_back({h.Timestamp / 1000, std::move(r)});
    }
    return std::make_pair(PortRequest(FluentdEntries{std::move(logs)}), model::PushOptions{});
  }

 private:
  void Add(std::map<std::string, FluentdLogs>& by_tag, const std::string& tag, int64_t secs,
           ValueMap record) const {
    if (logger_->TraceOn()) logger_->Trace("Populated data %v to stream fluentd", record);
    auto& logs = by_tag[tag];
    logs.Tag = tag;
    logs.Logs.push_back({secs, std::move(record)});
  }

  const FeatureChecker* features_;
  const Common* common_;
  runtime::Logger* logger_;
};

}  // namespace

std::unique_ptr<Strategy> NewStrategyFluentdLog(const FeatureChecker* features,
                                                const Common* common,
                                                runtime::Logger* logger) {
  return std::make_unique<Fluentd>(features, common, logger);
}

}  // namespace fq::destinations::port::schema
