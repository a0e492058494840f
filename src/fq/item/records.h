// Items made from and turned into the shared records: health entries and alert records.
//
//   auto health = item::CreateHealthItemFromHealthEntry(factory, entry, {});
//   auto alert = item::CreateAlertItemFromAlertRecord(factory, record, dashboard_format);
//   model::AlertRecord back = item::ToAlertRecord<model::AlertRecord>(*alert);
//
// The conversions read and write the records' fields by their names, so any record with
// those fields serves (the model's records, or a test's own).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "fq/base/error.h"
#include "fq/codec/json.h"
#include "fq/item/factory.h"
#include "fq/runtime/logger.h"

namespace fq::item {

// The anomaly-capture id of a decimal text, read as a 64-bit integer: the value and no error,
// or the value the reading yields (0 for a text that is not a number, the nearest limit for
// one out of range) and the reading's error.
struct ParsedID {
  int64_t value = 0;
  std::optional<Error> error;
};
ParsedID ParseFqacID(std::string_view text);

// The dashboard link of an alert: `format` with its first "%d" replaced by `id` and the first
// "%s" after it by `time`; "%%" gives "%". Every other character, other verbs included, is
// written as it is, so a format from outside is never run as a format.
std::string FormatDashboardURL(std::string_view format, int64_t id, std::string_view time);

// "2006-01-02T15:04:05.000Z" of Unix milliseconds, in UTC.
std::string FormatAlertTime(int64_t unix_millis);

namespace records_internal {
template <class From, class To>
void CopyCustomSourceTags(const From& from, To& to) {
  to.ECSCluster = from.ECSCluster;
  to.ECSContainerName = from.ECSContainerName;
  to.ECSTaskFamily = from.ECSTaskFamily;
  to.ECSTaskVersion = from.ECSTaskVersion;
  to.K8sNamespace = from.K8sNamespace;
  to.K8sControllerKind = from.K8sControllerKind;
  to.K8sControllerLogicalName = from.K8sControllerLogicalName;
  to.K8sPodName = from.K8sPodName;
  to.K8sContainerName = from.K8sContainerName;
  to.K8sContainerImage = from.K8sContainerImage;
  to.DockerContainerName = from.DockerContainerName;
  to.DockerImageName = from.DockerImageName;
  to.FileGlobPath = from.FileGlobPath;
  to.Target = from.Target;
  to.IntegrationName = from.IntegrationName;
  to.DataType = from.DataType;
}
std::string_view AlertText(const ValueMap* alert, std::string_view k);
double AlertFloat(const ValueMap* alert, std::string_view k);
int64_t AlertInt(const ValueMap* alert, std::string_view k);
std::optional<int64_t> AlertOptionalInt(const ValueMap* alert, std::string_view k);
}  // namespace records_internal

// A health item of data type "health" at the entry's time. "properties" holds the decoded
// JSON object (null gives an empty map) or, for anything else, the text.
template <class Entry>
std::unique_ptr<HealthItem> CreateHealthItemFromHealthEntry(const Factory& factory,
                                                            const Entry& entry,
                                                            const TextMap& attributes) {
  ValueMap source{{"ip", Value(entry.IP)},
                  {"org_id", Value(entry.OrgID)},
                  {"tag", Value(entry.Tag)},
                  {"host", Value(entry.Host)},
                  {"config_id", Value(entry.ConfID)}};
  Value properties(entry.Properties);
  if (auto decoded = codec::ParseJson(entry.Properties)) {
    if (decoded->IsMap()) {
      properties = std::move(*decoded);
    } else if (decoded->IsNull()) {
      properties = Value(ValueMap());
    }
  }
  ValueMap health{{"name", Value(entry.Name)},
                  {"component", Value(entry.Component)},
                  {"type", Value(entry.Type)},
                  {"status", Value(entry.Status)},
                  {"running", Value(bool(entry.Running))},
                  {"properties", std::move(properties)}};
  return factory.CreateHealthItemWithTime(Value(std::move(source)), std::move(health), attributes,
                                          type::kHealth,
                                          Time(std::chrono::milliseconds(entry.Timestamp)));
}

// An alert item at the record's time. An FQAC text that is not a decimal integer is logged
// ("Failed to convert fqac: %s to integer, err: %v") and gives no dashboard link.
template <class Record>
std::unique_ptr<AlertItem> CreateAlertItemFromAlertRecord(const Factory& factory,
                                                          const Record& record,
                                                          std::string_view dashboard_format) {
  const Time time{std::chrono::milliseconds(record.Timestamp)};
  ValueMap source{{"org_id", Value(record.OrgID)},
                  {"tag", Value(record.Tag)},
                  {"host", Value(record.Host)},
                  {"config_id", Value(record.ConfigID)},
                  {"src_type", Value(record.SourceType)},
                  {"__short_src_name", Value(record.SourceName)},
                  {"__logical_source", Value(record.LogicalSourceName)}};
  CustomSourceTags tags;
  records_internal::CopyCustomSourceTags(record.CustomSourceTags, tags);
  SetFqMapAttributesFromCustomSourceTags(source, record.SourceType, tags);

  ValueMap alert{{"title", Value(record.Title)},
                 {"description", Value(record.ThresholdDescription)},
                 {"threshold_type", Value(record.ThresholdType)},
                 {"threshold_value", Value(double(record.ThresholdValue))},
                 {"name", Value(record.MetricName)},
                 {"value", Value(double(record.CurrentValue))},
                 {"capture_flush_mode", Value(record.CaptureFlushMode)},
                 {"capture_size", Value::Int64(record.CaptureSize)},
                 {"capture_duration", Value(record.CaptureDuration)}};
  if (record.CaptureBytesize) alert.Set("capture_byte_size", Value::Int64(*record.CaptureBytesize));

  int64_t id = 0;
  if (!record.FQAC.empty()) {
    ParsedID parsed = ParseFqacID(record.FQAC);
    id = parsed.value;
    if (parsed.error) {
      factory.logger().Error("Failed to convert fqac: %s to integer, err: %v", record.FQAC,
                             *parsed.error);
    } else if (!dashboard_format.empty()) {
      alert.Set("dashboard_url",
                Value(FormatDashboardURL(dashboard_format, id, FormatAlertTime(record.Timestamp))));
    }
  }
  TextMap custom_tags;
  if (record.CustomTags) {
    for (const auto& [k, v] : *record.CustomTags) custom_tags.Set(k, v);
  }
  return factory.CreateAlertItemWithTime(Value(std::move(source)), std::move(alert), id,
                                         record.StatType, custom_tags, time);
}

// The alert record fields an alert item gives, for readers that want them without the backend's
// record: the custom tags stay absent when the item has no text attribute.
struct AlertFields {
  std::string Type, FQAC, FqacPath, MetricName, StatType, SourceType, SourceName, LogicalSourceName,
      Title;
  int64_t Timestamp = 0;
  std::string ConfigID, Host, OrgID, Tag;
  model::CustomSourceTags CustomSourceTags;
  std::string ThresholdDescription, ThresholdType;
  double ThresholdValue = 0, CurrentValue = 0;
  std::string CaptureFlushMode;
  std::optional<int64_t> CaptureBytesize;
  int64_t CaptureSize = 0;
  std::string CaptureDuration;
  std::optional<std::map<std::string, std::string>> CustomTags;
};

// The backend's alert record of an alert item; what cannot be read stays empty.
template <class Record>
Record ToAlertRecord(const AlertItem& item) {
  using namespace records_internal;
  Record r;
  r.Timestamp = item.GetTimestamp();
  r.OrgID = std::string(item.GetOrgID());
  r.Tag = std::string(item.GetTag());
  r.Host = std::string(item.GetHost());
  r.LogicalSourceName = std::string(item.GetLogicalSource());
  r.SourceType = std::string(item.GetSourceType());
  r.SourceName = std::string(item.GetShortSourceName());
  CopyCustomSourceTags(item.GetCustomSourceAttributes(), r.CustomSourceTags);
  r.FQAC = std::to_string(item.GetFqacID().value_or(0));
  const Value* stat = item.Find(key::kStatType);
  r.StatType = std::string(stat == nullptr ? std::string_view()
                                           : stat->AsTagged(TextTag::kStatType).value_or(""));
  for (const auto& [k, v] : item.GetUserAttributes()) {
    if (auto text = v.AsText()) {
      if (!r.CustomTags) r.CustomTags.emplace();
      (*r.CustomTags)[k] = std::string(*text);
    }
  }
  const ValueMap* alert = item.GetInternalAlertMap();
  r.Title = std::string(AlertText(alert, "title"));
  r.ThresholdDescription = std::string(AlertText(alert, "description"));
  r.ThresholdType = std::string(AlertText(alert, "threshold_type"));
  r.ThresholdValue = AlertFloat(alert, "threshold_value");
  r.MetricName = std::string(AlertText(alert, "name"));
  r.CurrentValue = AlertFloat(alert, "value");
  r.CaptureFlushMode = std::string(AlertText(alert, "capture_flush_mode"));
  r.CaptureSize = AlertInt(alert, "capture_size");
  r.CaptureDuration = std::string(AlertText(alert, "capture_duration"));
  if (auto bytes = AlertOptionalInt(alert, "capture_byte_size")) r.CaptureBytesize = *bytes;
  return r;
}

}  // namespace fq::item
