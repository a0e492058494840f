#include "fq/output/convert.h"

#include <chrono>

#include "fq/base/format.h"
#include "fq/base/string_ext.h"
#include "fq/item/records.h"

namespace fq::output {
namespace {

std::string TextAt(const ValueMap* map, std::string_view key) {
  if (map == nullptr) return {};
  const Value* v = map->Find(key);
  if (v == nullptr) return {};
  return std::string(v->AsText().value_or(""));
}

// Later sources replace equal keys of earlier ones: rendered templates, the source's identity
// tags, its other source tags, then the item's own text attributes.
std::map<std::string, std::string> MergedCustomTags(item::DefaultItem& item,
                                                    const CustomTemplates& templates,
                                                    runtime::Logger& logger) {
  std::map<std::string, std::string> out = FetchCustomTags(item, templates, false, logger);
  for (auto& [k, v] : item.GetCustomSourceAttributes().ToMap(item.GetSourceType())) {
    out[k] = std::move(v);
  }
  for (const auto& [k, v] : item.GetAllButKnownSourceTags()) out[k] = v;
  for (const auto& [k, v] : item.GetUserAttributes()) {
    if (auto text = v.AsText()) out[k] = std::string(*text);
  }
  return out;
}

void SetSource(model::FlattenedObservation& o, const item::DefaultItem& item) {
  o.SourceType = std::string(item.GetSourceType());
  o.SourceName = std::string(item.GetShortSourceName());
}

}  // namespace

std::optional<model::FlattenedObservation> ConvertToFlattenedObservation(
    item::Item& item, const CustomTemplates& templates, runtime::Logger& logger,
    const item::Factory& factory) {
  const std::string& type = item.DataType().Name;
  model::FlattenedObservation o;
  if (type == item::type::kLog) {
    auto log = factory.NewLogItem(item);
    if (!log) {
      logger.Error("Failed to cast item to log item, err: %v", log.error());
      return std::nullopt;
    }
    SetSource(o, **log);
    o.LogType = "log";
    o.Timestamp = FlattenedTimestamp((*log)->GetTimestamp());
    o.CustomTags = MergedCustomTags(**log, templates, logger);
    o.LogMessage = std::string((*log)->GetRaw().value_or(""));
    return o;
  }
  if (type == item::type::kHealth) {
    auto health = factory.NewHealthItem(item);
    if (!health) {
      logger.Error("Failed to cast item to health item, err: %v", health.error());
      return std::nullopt;
    }
    const ValueMap* h = (*health)->GetInternalHealthMap();
    o.Host = std::string((*health)->GetHost());
    o.Tag = std::string((*health)->GetTag());
    o.Name = TextAt(h, "name");
    o.LogMessage = o.Name;
    o.LogType = "health";
    o.Timestamp = FlattenedTimestamp((*health)->GetTimestamp());
    o.HealthData = {{"component", Value(TextAt(h, "component"))},
                    {"type", Value(TextAt(h, "type"))},
                    {"status", Value(TextAt(h, "status"))}};
    return o;
  }
  if (type == item::type::kMetric) {
    auto metric = factory.NewMetricItem(item);
    if (!metric) {
      logger.Error("Failed to cast item to metric item, err: %v", metric.error());
      return std::nullopt;
    }
    o.Name = std::string((*metric)->GetName().value_or(""));
    SetSource(o, **metric);
    o.LogType = "metric";
    o.Timestamp = FlattenedTimestamp((*metric)->GetTimestamp());
    o.CustomTags = MergedCustomTags(**metric, templates, logger);
    o.MetricValue = (*metric)->GetValue().value_or(0);
    return o;
  }
  if (type == item::type::kSignal) {
    auto alert = factory.NewAlertItem(item);
    if (!alert) {
      logger.Error("Failed to cast item to alert item, err: %v", alert.error());
      return std::nullopt;
    }
    const auto record = item::ToAlertRecord<item::AlertFields>(**alert);
    o.Name = record.MetricName;
    o.StatType = record.StatType;
    o.LogMessage = record.ThresholdDescription;
    o.FQAC = record.FQAC;
    o.ConfigID = std::string((*alert)->GetConfigID());
    o.Host = std::string((*alert)->GetHost());
    o.Tag = std::string((*alert)->GetTag());
    SetSource(o, **alert);
    o.LogType = "alert";
    o.Timestamp = FlattenedTimestamp((*alert)->GetTimestamp());
    o.CustomTags = MergedCustomTags(**alert, templates, logger);
    return o;
  }
  if (type == item::type::kHeartbeat) {
    auto hb = factory.NewHeartbeatItem(item);
    if (!hb) {
      logger.Error("Failed to cast item to heartbeat item, err: %v", hb.error());
      return std::nullopt;
    }
    o.Name = "heartbeat";
    SetSource(o, **hb);
    o.LogType = "metric";
    o.Timestamp = FlattenedTimestamp((*hb)->GetTimestamp());
    o.CustomTags = MergedCustomTags(**hb, templates, logger);
    o.MetricValue = 1;
    return o;
  }
  if (type == item::type::kClusterPattern || type == item::type::kClusterSample) {
    auto ps = factory.NewClusterPatternSamplesItem(item);
    if (!ps) {
      logger.Error("Failed to cast item to cluster pattern and samples item, err: %v", ps.error());
      return std::nullopt;
    }
    o.LogMessage =
        std::string(type == item::type::kClusterPattern ? (*ps)->GetPattern().value_or("")
                                                        : (*ps)->GetSample().value_or(""));
    SetSource(o, **ps);
    o.LogType = "cluster_sample";
    o.Timestamp = FlattenedTimestamp((*ps)->GetTimestamp());
    o.CustomTags = MergedCustomTags(**ps, templates, logger);
    return o;
  }
  return std::nullopt;
}

std::optional<model::JSONObservation> ConvertToJSONObservation(item::Item& item,
                                                               const CustomTemplates& templates,
                                                               runtime::Logger& logger,
                                                               const item::Factory& factory) {
  auto flat = ConvertToFlattenedObservation(item, templates, logger, factory);
  if (!flat) return std::nullopt;
  model::JSONObservation out;
  out.FlattenedObservation = std::move(*flat);
  if (item.DataType().Name != item::type::kSignal) {
    out.CustomSourceTags = factory.NewDefaultFQItem(item)->GetCustomSourceAttributes();
  }
  return out;
}

std::map<std::string, std::string> FetchCustomTags(item::DefaultItem& item,
                                                   const CustomTemplates& templates,
                                                   bool add_integration, runtime::Logger& logger) {
  if (templates.empty()) return {};
  const model::MessageTemplateData data = ParseTemplateDataFromItem(item);
  const Value value = output::MessageTemplateDataValue(data);
  auto tags = output::ParseTagTemplate(templates, add_integration, value);
  if (logger.TraceOn()) logger.Trace("templateData: %+v, tags: %v", data, tags);
  return tags;
}

model::MessageTemplateData ParseTemplateDataFromItem(const item::DefaultItem& item) {
  model::MessageTemplateData d;
  static_cast<model::CustomSourceTags&>(d) = item.GetCustomSourceAttributes();
  d.Tag = std::string(item.GetTag());
  d.ConfigID = std::string(item.GetConfigID());
  d.Host = std::string(item.GetHost());
  d.SourceType = std::string(item.GetSourceType());
  d.Source = std::string(item.GetShortSourceName());
  for (const auto& [k, v] : item.GetUserAttributes()) {
    if (auto text = v.AsText()) d.CustomTags[k] = std::string(*text);
  }
  if (d.SourceType == item::source_type::kCustom) {
    if (const ValueMap* fq = item.GetFqMap()) {
      if (const Value* labels = fq->Find("custom_source_labels")) {
        if (const TextMap* m = labels->AsTextMap()) {
          for (const auto& [k, v] : *m) d.CustomTags[k] = v;
        } else if (const ValueMap* vm = labels->AsMap()) {
          for (const auto& [k, v] : *vm) {
            if (auto text = v.AsText()) d.CustomTags[k] = std::string(*text);
          }
        }
      }
    }
  }
  return d;
}

SplitBatch SplitClusterItems(item::ItemSpan items, runtime::Logger& logger,
                             const item::Factory& factory, const model::Features& features) {
  SplitBatch out;
  out.items.reserve(items.size());
  for (item::Item* it : items) {
    if (it == nullptr || it->DataType().Name != item::type::kClusterPatternAndSample) {
      out.items.push_back(it);
      continue;
    }
    if (auto view = factory.NewClusterPatternSamplesItem(*it); !view) {
      logger.Warn("Failed to cast item to cluster pattern & samples item, err: %v", view.error());
      out.items.push_back(it);
      continue;
    }
    auto parts = ClusterItems(*it, features, factory);
    if (!parts) {
      logger.Warn("Failed to get output items for cluster pattern & samples item, err: %v",
                  parts.error());
      out.items.push_back(it);
      continue;
    }
    for (auto& p : *parts) {
      out.items.push_back(p.get());
      out.owned.push_back(std::move(p));
    }
  }
  return out;
}

Result<item::Items> ClusterItems(item::Item& item, const model::Features& features,
                                 const item::Factory& factory) {
  auto view = factory.NewClusterPatternSamplesItem(item);
  if (!view) return view.error();
  auto sample = (*view)->GetSample();
  if (!sample) return Errorf("failed to find sample");
  std::vector<std::string> samples{std::string(*sample)};
  if (const TextList* more = (*view)->GetAdditionalSamples()) {
    samples.insert(samples.end(), more->begin(), more->end());
  }
  std::unique_ptr<item::Item> base = item.DeepCopy();
  auto def = factory.NewDefaultFQItem(*base);
  item::Items out;
  const bool split = features.Contains(item::type::kClusterPatternAndSample);
  if (split && features.Contains(item::type::kClusterPattern)) {
    def->Remove(item::key::kSample);
    def->Remove(item::key::kAdditionalSamples);
    base->SetDataType({std::string(item::type::kClusterPattern)});
    out.push_back(base->DeepCopy());
  }
  if (split && features.Contains(item::type::kClusterSample)) {
    for (const auto& s : samples) {
      std::unique_ptr<item::Item> c = base->DeepCopy();
      auto cv = factory.NewDefaultFQItem(*c);
      cv->Remove(item::key::kAdditionalSamples);
      cv->Set(item::key::kSample, Value(s));
      c->SetDataType({std::string(item::type::kClusterSample)});
      out.push_back(std::move(c));
    }
  }
  return out;
}

std::optional<model::ArchiveData> CreateArchiveData(const item::ArchiveItem& item) {
  auto bytes = item.GetBytes();
  auto file = item.GetFile();
  auto lines = item.GetLineCount();
  if ((!bytes && !file) || !lines) return std::nullopt;
  model::ArchiveData d;
  if (bytes) {
    AssignBytes(d.RawData, *bytes);
  } else {
    d.RawDataFile = std::string(*file);
  }
  d.LineCount = static_cast<int32_t>(*lines);
  if (auto p = item.GetPathPrefix()) d.PathPrefix = std::string(*p);
  if (auto m = item.GetMetadata()) d.Metadata.assign(m->begin(), m->end());
  return d;
}

model::TriggerCustomTemplateData TemplateData(const item::AlertItem& item, WallTime now) {
  model::TriggerCustomTemplateData d;
  static_cast<model::CustomSourceTags&>(d) = item.GetCustomSourceAttributes();
  const ValueMap* alert = item.GetInternalAlertMap();
  d.Title = TextAt(alert, "title");
  d.Tag = std::string(item.GetTag());
  d.ConfigID = std::string(item.GetConfigID());
  d.Host = std::string(item.GetHost());
  d.FQAC = TextAt(item.GetFqMap(), "signal_id");
  d.Source = std::string(item.GetSourceName());
  d.SourceType = std::string(item.GetSourceType());
  d.MetricName = TextAt(alert, "name");
  d.Epoch = Sprintf(
      "%d", std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  d.Timestamp = Sprintf("%d", item.GetTimestamp());
  d.ThresholdDescription = TextAt(alert, "description");
  d.ThresholdValue = TextAt(alert, "threshold_value");
  d.ThresholdType = TextAt(alert, "threshold_type");
  d.CurrentValue = TextAt(alert, "value");
  return d;
}

}  // namespace fq::output
