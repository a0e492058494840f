/*
 * Describes the model records to the codec, one DescribeRecord overload per type, and implements
 * the few records that compute something: label relations, a size estimate, a connection string
 * split and pod helpers. Each description pairs a key with a member name and a member pointer, so
 * a struct member without a Field entry still compiles but is absent from its description.
 * Descriptions are built on first use and then shared, and the remaining functions keep no state
 * between calls.
 */
#include "fq/model/records.h"

#include "fq/base/format.h"
#include "fq/codec/record.h"

namespace fq::model {

// Relates labels pairwise within each group and merges the results over all groups; the group
// names play no part. With groups {a, b} and {b, c} the result is a:{b}, b:{a, c}, c:{b}, so
// sharing b does not relate a to c. A group of one label has no pair and adds no entry, hence a
// lookup must expect a label to be missing.
std::map<std::string, std::set<std::string>> CaptureFlushCustom::LabelGroupMap() const {
  std::map<std::string, std::set<std::string>> groups;
  for (const auto& [name, labels] : LabelGrouping) {
    for (size_t i = 0; i < labels.size(); ++i) {
      // Starting at i + 1 visits each pair of positions once; the two inserts then record both
      // directions. A label listed twice in one group becomes related to itself.
      for (size_t j = i + 1; j < labels.size(); ++j) {
        groups[labels[i]].insert(labels[j]);
        groups[labels[j]].insert(labels[i]);
      }
    }
  }
  return groups;
}

// The pointer parameter is unnamed and never read: its type alone selects the overload, so a null
// pointer of the right type is enough for a call.
const codec::Record<SentimentWords>& DescribeRecord(const SentimentWords*) {
  // A function-local static is initialised once, even when several threads make the first call
  // together, and lives until program exit, which is what lets the function return a reference to
  // it.
  static const auto r =
      codec::Record<SentimentWords>("SentimentWords")
          .Field("negative_words", "NegativeWords", &SentimentWords::NegativeWords)
          .Field("positive_words", "PositiveWords", &SentimentWords::PositiveWords)
          .Done();
  return r;
}

// KeyPassword is the only field here registered with codec::kSecret; the mark has to stay with it
// if the entries are rearranged.
const codec::Record<TLS>& DescribeRecord(const TLS*) {
  static const auto r = codec::Record<TLS>("TLS")
                            .Field("disable_verify", "DisableVerify", &TLS::DisableVerify)
                            .Field("ca_file", "CAFile", &TLS::CAFile)
                            .Field("ca_path", "CAPath", &TLS::CAPath)
                            .Field("crt_file", "CRTFile", &TLS::CRTFile)
                            .Field("key_file", "KeyFile", &TLS::KeyFile)
                            .Field("key_password", "KeyPassword", &TLS::KeyPassword, codec::kSecret)
                            .Field("client_auth_type", "ClientAuthType", &TLS::ClientAuthType)
                            .Field("min_version", "MinVersion", &TLS::MinVersion)
                            .Field("max_version", "MaxVersion", &TLS::MaxVersion)
                            .Done();
  return r;
}

const codec::Record<DataSetToggles>& DescribeRecord(const DataSetToggles*) {
  static const auto r =
      codec::Record<DataSetToggles>("DataSetToggles")
          .Field("ingest", "Ingest", &DataSetToggles::Ingest, codec::kAlwaysWrite)
          .Field("frontend", "FrontEnd", &DataSetToggles::FrontEnd, codec::kAlwaysWrite)
          .Done();
  return r;
}

// The key strings are independent of the C++ names: renaming a member leaves its key alone, while
// editing the first string changes the key. Note the mixed spelling, lower-case "toggles" beside
// "ClusterReportFrequency".
const codec::Record<DataPreferences>& DescribeRecord(const DataPreferences*) {
  static const auto r =
      codec::Record<DataPreferences>("DataPreferences")
          .Field("toggles", "Toggles", &DataPreferences::Toggles, codec::kAlwaysWrite)
          .Field("ClusterReportFrequency", "ClusterReportFrequency",
                 &DataPreferences::ClusterReportFrequency, codec::kAlwaysWrite)
          .Done();
  return r;
}

const codec::Record<LogSearchSetting>& DescribeRecord(const LogSearchSetting*) {
  static const auto r = codec::Record<LogSearchSetting>("LogSearchSetting")
                            .Field("archive_payload_schema", "ArchivePayloadSchema",
                                   &LogSearchSetting::ArchivePayloadSchema)
                            .Field("snowflake_table_schema", "SnowflakeTableSchema",
                                   &LogSearchSetting::SnowflakeTableSchema)
                            .Done();
  return r;
}

const codec::Record<CaptureFlushCustom>& DescribeRecord(const CaptureFlushCustom*) {
  static const auto r =
      codec::Record<CaptureFlushCustom>("CaptureFlushCustom")
          .Field("label_grouping", "LabelGrouping", &CaptureFlushCustom::LabelGrouping)
          .Field("fallback_mode", "FallbackMode", &CaptureFlushCustom::FallbackMode)
          .Done();
  return r;
}

// Keys here equal the member names, capitals included, and match the field names and order of the
// Avro schema below; a change to one side needs the same change on the other.
const codec::Record<DataPoint>& DescribeRecord(const DataPoint*) {
  static const auto r = codec::Record<DataPoint>("DataPoint")
                            .Field("Name", "Name", &DataPoint::Name)
                            .Field("Nanosec", "Nanosec", &DataPoint::Nanosec)
                            .Field("Tag", "Tag", &DataPoint::Tag)
                            .Field("Host", "Host", &DataPoint::Host)
                            .Field("ConfigID", "ConfigID", &DataPoint::ConfigID)
                            .Field("Source", "Source", &DataPoint::Source)
                            .Field("Val", "Val", &DataPoint::Val)
                            .Field("Attributes", "Attributes", &DataPoint::Attributes)
                            .Done();
  return r;
}

// Counts text lengths only, not string capacity or map node overhead. With Name "cpu", Tag "a",
// one attribute "k" = "v1" and the other texts empty, the result is 104 + 3 + 1 + 1 + 2 = 111.
int64_t DataPoint::ByteSize() const {
  size_t n = 104 + Name.size() + Tag.size() + Host.size() + ConfigID.size() + Source.size();
  for (const auto& [k, v] : Attributes) n += k.size() + v.size();
  return static_cast<int64_t>(n);
}

std::string_view DataPointAvroSchema() {
  // Avro's binary form writes record fields in schema order without their names, so reordering or
  // retyping an entry changes the encoded bytes. The view refers to a string literal and stays
  // valid for the whole run.
  static constexpr std::string_view kSchema = R"({
    "type": "record",
    "name": "DataPoint",
    "namespace": "com.fernquill",
    "fields": [
        {
            "name": "Name",
            "type": "string"
        },
        {
            "name": "Nanosec",
            "type": "long"
        },
        {
            "name": "Tag",
            "type": "string"
        },
        {
            "name": "Host",
            "type": "string"
        },
        {
            "name": "ConfigID",
            "type": "string"
        },
        {
            "name": "Source",
            "type": "string"
        },
        {
            "name": "Val",
            "type": "double"
        },
        {
            "name": "Attributes",
            "type": {
                "type": "map",
                "values": "string"
            }
        }
    ]
})";
  return kSchema;
}

const codec::Record<DroppedColumn>& DescribeRecord(const DroppedColumn*) {
  static const auto r =
      codec::Record<DroppedColumn>("DroppedColumn")
          .Field("name", "Name", &DroppedColumn::Name)
          .Field("exceptions", "Exceptions", &DroppedColumn::Exceptions)
          .Field("metric_categories", "MetricCategories", &DroppedColumn::MetricCategories)
          .Done();
  return r;
}

// Key and member differ by more than case here: "drop_columns" fills DroppedColumns.
const codec::Record<MetricColumnOptions>& DescribeRecord(const MetricColumnOptions*) {
  static const auto r =
      codec::Record<MetricColumnOptions>("MetricColumnOptions")
          .Field("drop_columns", "DroppedColumns", &MetricColumnOptions::DroppedColumns)
          .Done();
  return r;
}

const codec::Record<OnFailureOptions>& DescribeRecord(const OnFailureOptions*) {
  static const auto r =
      codec::Record<OnFailureOptions>("OnFailureOptions")
          .Field("sub_field_name", "SubFieldName", &OnFailureOptions::SubFieldName)
          .Done();
  return r;
}

// OnFailureOptions is a nested record, not a plain value; its own keys come from the overload
// above.
const codec::Record<SendAsIsOptions>& DescribeRecord(const SendAsIsOptions*) {
  static const auto r =
      codec::Record<SendAsIsOptions>("SendAsIsOptions")
          .Field("nest_under", "NestUnder", &SendAsIsOptions::NestUnder)
          .Field("include_fq_metadata", "IncludeFQMetadata", &SendAsIsOptions::IncludeFQMetadata)
          .Field("on_failure_options", "OnFailureOptions", &SendAsIsOptions::OnFailureOptions)
          .Done();
  return r;
}

// Cuts the string at ';' and each piece at its '=', keeping two keys that must match exactly, case
// included. "Endpoint=a;;EntityPath=b" gives Endpoint "a" and EntityPath "b". Nothing is reported
// as an error: a key that is not found leaves its field empty, and a repeated key overwrites the
// earlier value.
EventHub ParseEventHubConnStr(std::string_view conn) {
  EventHub hub;
  while (!conn.empty()) {
    const size_t semi = conn.find(';');
    std::string_view part = conn.substr(0, semi);
    // Without a further ';' the rest becomes empty, which ends the loop. Advancing before the
    // checks below matters, since each `continue` relies on the piece already being consumed.
    conn = semi == std::string_view::npos ? std::string_view() : conn.substr(semi + 1);
    if (part.empty()) continue;
    const size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = part.substr(0, eq);
    std::string_view value = part.substr(eq + 1);
    // The whole piece is dropped, not just its tail: "Endpoint=a=b" leaves Endpoint as it was.
    if (value.find('=') != std::string_view::npos) continue;  // a third piece: ignored
    if (key == "Endpoint") {
      hub.Endpoint = std::string(value);
    } else if (key == "EntityPath") {
      hub.EntityPath = std::string(value);
    }
  }
  return hub;
}

}  // namespace fq::model

namespace fq::model {

// A pod name is unique only within its namespace, and the UID tells apart pods created one after
// another under the same name.
std::string Pod::String() const {
  return Sprintf("%s/%s (uid %s, node %q)", Namespace, Name, UID, NodeName);
}

// The result points into the caller's vector, so it is valid only while that vector lives and is
// not reallocated. An empty list gives nullptr.
const OwnerReference* ControllingOwner(const std::vector<OwnerReference>& owners) {
  for (const auto& owner : owners) {
    if (owner.Controller) return &owner;
  }
  return nullptr;
}

}  // namespace fq::model
