/*
 * Renders a component's metrics as one JSON object and fills a health entry with that text, the
 * builder's identity and the caller's values. Build and BuildInto end in WriteProperties, which
 * picks the counts and writes the text in a single pass over the metrics; Properties takes the
 * same path without the counts. The methods keep no state in the builder between calls.
 */
#include "fq/stats/health/entry.h"

#include "fq/codec/json.h"

namespace fq::stats::health {

namespace {

constexpr std::string_view kOnboarding = "onboarding";

// The keys of model::ReservedHealthMetricKeys(), compared without a set lookup on the report's
// hot path.
bool Reserved(std::string_view key) { return key == "running" || key == "component"; }

// Takes the value when `key` is one of the four counts (which stay in the properties too).
void PickCount(model::HealthEntry& e, std::string_view key, const Value& v) {
  double* slot = nullptr;
  if (key == "error.count") {
    slot = &e.ErrorCount;
  } else if (key == "success.count") {
    slot = &e.SuccessCount;
  } else if (key == "error.count.ten_minutes") {
    slot = &e.ErrorCountTenMinutes;
  } else if (key == "success.count.ten_minutes") {
    slot = &e.SuccessCountTenMinutes;
  }
  if (slot != nullptr) *slot = v.AsFloat64().value_or(0);
}

// An object without a plain form (an error, say) is reported by its text.
void WriteProperty(codec::JsonWriter& w, const Value& v) {
  if (v.IsObject()) {
    // Only an object whose ToValue gives nothing becomes text here; a null pointer or an object
    // with a plain form goes on to the writer below.
    if (const ValueObject* o = v.AsObject(); o != nullptr && !o->ToValue()) {
      w.String(Sprintf("%v", v));
      return;
    }
  }
  w.Write(v);
}

}  // namespace

std::string EntryBuilder::Properties(const model::Health& health, std::string_view name) const {
  std::string out;
  WriteProperties(health, name, out, nullptr);
  return out;
}

void EntryBuilder::WriteProperties(const model::Health& health, std::string_view name,
                                   std::string& out, model::HealthEntry* counts) const {
  out.clear();
  // Room for a typical property each: written without regrowing the text several times.
  out.reserve(32 * health.Metrics.size() + 16);
  bool ok = true;
  {
    codec::JsonWriter w(out);
    w.BeginObject();
    bool onboarding_pending = identity_.IsOnboarding;
    for (const auto& [key, value] : health.Metrics) {
      if (Reserved(key)) continue;
      if (counts != nullptr) PickCount(*counts, key, value);
      // Merges the extra key into the walk, which relies on the metrics coming in key order: it
      // goes before the first key that does not sort below it, giving error.count, onboarding,
      // uptime. A metric already named onboarding gives way to true, since writing both would
      // repeat the key.
      if (onboarding_pending && key >= kOnboarding) {
        w.Key(kOnboarding);
        w.Bool(true);
        onboarding_pending = false;
        if (key == kOnboarding) continue;
      }
      w.Key(key);
      WriteProperty(w, value);
    }
    // Still pending when no key sorts at or after onboarding, as with error.count alone or no
    // metrics.
    if (onboarding_pending) {
      w.Key(kOnboarding);
      w.Bool(true);
    }
    w.EndObject();
    ok = w.ok();
    if (!ok) {
      ValueMap properties;
      for (const auto& [key, value] : health.Metrics) {
        if (!Reserved(key)) properties.Set(key, value);
      }
      if (identity_.IsOnboarding) properties.Set(kOnboarding, Value(true));
      logger_->Error("Failed to marshaling properties, component: %s, propertiesMap: %v, err: %v",
                     name, properties, *w.error());
    }
  }
  // Replaces the partial text once the writer's scope has ended; counts already picked stay in the
  // entry.
  if (!ok) out = "{}";
}

model::HealthEntry EntryBuilder::Build(const model::Health& health, std::string_view name,
                                       std::string_view type, bool running,
                                       int64_t timestamp_ms) const {
  model::HealthEntry e;
  BuildInto(e, health, name, type, running, timestamp_ms);
  return e;
}

void EntryBuilder::BuildInto(model::HealthEntry& e, const model::Health& health,
                             std::string_view name, std::string_view type, bool running,
                             int64_t timestamp_ms) const {
  e.OrgID = identity_.OrgID;
  e.ConfID = identity_.ConfID;
  e.Tag = identity_.Tag;
  e.Host = identity_.Host;
  e.Type = kEntryType;
  e.Name = name;
  e.Component = type;
  e.Status = health.Status;
  e.Running = running;
  // PickCount stores only for keys it meets, so a reused entry would otherwise keep its earlier
  // counts.
  e.ErrorCount = e.ErrorCountTenMinutes = e.SuccessCount = e.SuccessCountTenMinutes = 0;
  WriteProperties(health, name, e.Properties, &e);
  e.Timestamp = timestamp_ms;
}

}  // namespace fq::stats::health
