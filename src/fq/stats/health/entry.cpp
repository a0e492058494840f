#include "fq/stats/health/entry.h"

#include "fq/codec/json.h"

namespace fq::stats::health {

namespace {

constexpr std::string_view kOnboarding = "onboarding";

double Count(const ValueMap& metrics, std::string_view key) {
  const Value* v = metrics.Find(key);
  if (v == nullptr) return 0;
  return v->AsFloat64().value_or(0);
}

// An object without a plain form (an error, say) is reported by its text.
void WriteProperty(codec::JsonWriter& w, const Value& v) {
  if (v.IsObject()) {
    if (const ValueObject* o = v.AsObject(); o != nullptr && !o->ToValue()) {
      w.String(Sprintf("%v", v));
      return;
    }
  }
  w.Write(v);
}

}  // namespace

std::string EntryBuilder::Properties(const model::Health& health, std::string_view name) const {
  const auto& excluded = model::ReservedHealthMetricKeys();
  std::string out;
  bool ok = true;
  {
    codec::JsonWriter w(out);
    w.BeginObject();
    bool onboarding_pending = identity_.IsOnboarding;
    for (const auto& [key, value] : health.Metrics) {
      if (excluded.contains(key)) continue;
      if (onboarding_pending && key >= kOnboarding) {
        w.Key(kOnboarding);
        w.Bool(true);
        onboarding_pending = false;
        if (key == kOnboarding) continue;
      }
      w.Key(key);
      WriteProperty(w, value);
    }
    if (onboarding_pending) {
      w.Key(kOnboarding);
      w.Bool(true);
    }
    w.EndObject();
    ok = w.ok();
    if (!ok) {
      ValueMap properties;
      for (const auto& [key, value] : health.Metrics) {
        if (!excluded.contains(key)) properties.Set(key, value);
      }
      if (identity_.IsOnboarding) properties.Set(kOnboarding, Value(true));
      logger_->Error("Failed to marshaling properties, component: %s, propertiesMap: %v, err: %v",
                     name, properties, *w.error());
    }
  }
  if (!ok) return "{}";
  return out;
}

model::HealthEntry EntryBuilder::Build(const model::Health& health, std::string_view name,
                                       std::string_view type, bool running,
                                       int64_t timestamp_ms) const {
  model::HealthEntry e;
  e.OrgID = identity_.OrgID;
  e.ConfID = identity_.ConfID;
  e.Tag = identity_.Tag;
  e.Host = identity_.Host;
  e.Type = std::string(kEntryType);
  e.Name = std::string(name);
  e.Component = std::string(type);
  e.Status = health.Status;
  e.Running = running;
  e.ErrorCount = Count(health.Metrics, "error.count");
  e.ErrorCountTenMinutes = Count(health.Metrics, "error.count.ten_minutes");
  e.SuccessCount = Count(health.Metrics, "success.count");
  e.SuccessCountTenMinutes = Count(health.Metrics, "success.count.ten_minutes");
  e.Properties = Properties(health, name);
  e.Timestamp = timestamp_ms;
  return e;
}

}  // namespace fq::stats::health
