// Observations: the batches of results (metrics, patterns, alerts, logs, health) that
// reporters hand to destinations, the tag set with tag kinds, and the flat observation records
// of the agent port protocol and of JSON log destinations.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/error.h"
#include "fq/base/value.h"
#include "fq/codec/record_fwd.h"
#include "fq/model/completion.h"
#include "fq/model/source_tags.h"

namespace fq {
class Context;
}  // namespace fq

namespace fq::model {

using TagType = std::string;
inline constexpr std::string_view kTagTypeSource = "source";
inline constexpr std::string_view kTagTypeEnrichment = "enrichment";
inline constexpr std::string_view kTagTypeMetricDimension = "metric_dimension";

struct TagMetadata {
  TagType Type;
  bool operator==(const TagMetadata&) const = default;
};
const codec::Record<TagMetadata>& DescribeRecord(const TagMetadata*);

// A tag map with a kind per tag; the payload of "register-custom-tags".
struct TagsData {
  std::map<std::string, std::string> Tags;
  std::map<std::string, TagMetadata> Metadata;

  TagsData Copy() const { return *this; }
  // Sets the tag and its kind, replacing earlier entries.
  void Add(const std::string& key, const std::string& value, std::string_view kind);
  void AddAll(const std::map<std::string, std::string>& tags, std::string_view kind);
};

struct ObservationAttributes {
  std::string Name;
  std::string Source;
  std::string SourceType;
  std::string SourceName;
  std::string StatType;
  std::string LogType;
  std::string LogPattern;
  std::map<std::string, std::string> CustomTags;
  std::map<std::string, TagMetadata> TagsMetadata;
  std::string Host;

  // "%s|%s" of Source and the rule's short name.
  std::string RuleID() const;
  // The record as a Go struct prints: %v "{name source ...}", %+v with the field names, %#v
  // with its type and quoted texts.
  void GoFormat(std::string& out, const FormatSpec& spec) const;
  // Name up to its first ".".
  std::string ShortRuleName() const;
};

struct Observation {
  int64_t Timestamp = 0;  // Unix nanoseconds
  std::map<std::string, std::string> Tags;
  std::map<std::string, TagMetadata> TagsMetadata;
  std::optional<std::string> StringValue;
  std::optional<double> FloatValue;
  std::vector<uint8_t> Bytes;
  std::string FilePath;
  std::vector<uint8_t> Metadata;  // JSON metadata of an archive batch
  std::string PathPrefix;
  bool IsArchive = false;
  int32_t LineCount = 0;
  // A typed object carried unchanged (an OTLP record as a Value object, a Kubernetes event
  // flattened to a text map); null when the observation carries none. ObjectType names its kind.
  fq::Value Object;
  std::string ObjectType;

  int64_t UnixNanoTimestamp() const { return Timestamp; }
  int64_t UnixTimestamp() const { return Timestamp / 1'000'000'000; }
  int64_t UnixMilliTimestamp() const { return Timestamp / 1'000'000; }
};

struct ObservationGroup {
  std::vector<std::shared_ptr<Observation>> Observations;
  std::shared_ptr<ObservationAttributes> Attributes;

  // tag, data kind, host, source type, source, name and an extra part ("-", the capture id, or
  // "conf_id=%s,org_id=%s" of a backend beat).
  std::vector<std::string> ReportNameParts(const Observation& o) const;
  std::string ReportName(const Observation& o) const;
  // The parts under "tag", "datatype", "host", "sourcetype", "sourcefile", "metric" and
  // "fqac_id" (capture) or "additional_tag".
  std::map<std::string, std::string> ReportNameInTags(const Observation& o) const;
};

// How the receiving destination sends a batch.
struct PushOptions {
  bool SyncMode = false;
  bool ExcludeMetadata = false;
  bool PreserveOriginalHost = false;
  // The inputs' acknowledgements of the items pushed (model/completion.h): held by every send
  // made from them until it is delivered, kept or dropped. Never stored.
  Completions Acks;
  // What a synchronous send ends with besides its destination's stop: the stop's deadline of
  // the one who pushes (the last flush at a stop). Never stored.
  std::shared_ptr<const fq::Context> Until;
  bool operator==(const PushOptions&) const = default;
};
const codec::Record<PushOptions>& DescribeRecord(const PushOptions*);

struct Observations {
  std::vector<std::shared_ptr<ObservationGroup>> Groups;
  model::PushOptions PushOptions;
};

using BatchPushFn = std::function<Result<void>(const std::shared_ptr<Observations>&)>;

// One observation with its attributes folded in (the agent port protocol's record).
struct FlattenedObservation {
  std::string Name;
  std::string SourceType;
  std::string SourceName;
  std::string StatType;
  std::string LogType;
  std::string Host;
  std::string Tag;
  std::string ConfigID;
  int64_t Timestamp = 0;
  std::map<std::string, std::string> CustomTags;
  std::optional<std::string> LogMessage;
  std::optional<double> MetricValue;
  std::map<std::string, fq::Value> HealthData;
  std::string FQAC;
};
const codec::Record<FlattenedObservation>& DescribeRecord(const FlattenedObservation*);

// The fields of one observation as the port listener makes a message of them.
Result<std::map<std::string, std::string>> FlattenedObsToFieldMap(const FlattenedObservation& f);

// A JSON log record: the source tags, the pattern fields and the flattened observation, all at
// the top level of one object.
struct JSONObservation {
  model::CustomSourceTags CustomSourceTags;
  std::string Pattern;
  std::string PatternCount;
  std::string SentimentScore;
  model::FlattenedObservation FlattenedObservation;
};
const codec::Record<JSONObservation>& DescribeRecord(const JSONObservation*);

}  // namespace fq::model
