// Enrichment settings of a source or filter with their text transformers, the data that
// notification and tag templates render with, and what notifiers are given and answer.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/error.h"
#include "fq/base/format.h"
#include "fq/base/regex.h"
#include "fq/model/source_tags.h"

namespace fq::model {

// One text transformation: "regex" (pattern and '$1'/'${name}' template), "replace" (plain
// text), or any other type, which leaves text unchanged.
class Transformer {
 public:
  Transformer() = default;
  // A "regex" pattern that does not compile is an error; an empty type becomes "replace".
  static Result<Transformer> New(std::string source, std::string target, std::string type);

  std::string Transform(std::string_view value) const;
  const std::string& Source() const { return source_; }
  const std::string& Target() const { return target_; }
  const std::string& Type() const { return ttype_; }

 private:
  std::string source_;
  std::string target_;
  std::string ttype_;
  RegexPtr re_;
};
inline Result<Transformer> NewTransformer(std::string source, std::string target,
                                          std::string type) {
  return Transformer::New(std::move(source), std::move(target), std::move(type));
}

struct EnrichmentField {
  std::string FieldName;
  std::vector<Transformer> Transformers;

  // The value passed through every transformer in order.
  std::string Transform(std::string_view value) const;
};

struct PathFieldMappings : EnrichmentField {
  std::string Pattern;
};
struct K8sFieldMappings : EnrichmentField {
  std::string PodAttribute;
};
struct DynamicFieldMappings : EnrichmentField {
  std::string Value;
  std::string JSONPath;
  std::string FallbackValue;
};
struct LogsFieldMappings : EnrichmentField {
  std::string Pattern;
  std::string JSONPath;
  std::string FallbackValue;
};

struct FromPath {
  std::vector<PathFieldMappings> FieldMappings;
};
struct FromK8s {
  std::vector<K8sFieldMappings> FieldMappings;
  std::string PodIdentifierPattern;
};
struct DynamicFields {
  std::vector<DynamicFieldMappings> FieldMappings;
};
struct FromLogs {
  std::vector<LogsFieldMappings> FieldMappings;
};

using EnrichmentFailureBehavior = std::string;
inline constexpr std::string_view kSkipFailingFields = "skip_failing_fields";
inline constexpr std::string_view kStopEnrichment = "stop_enrichment";
inline constexpr std::string_view kDropSource = "drop_source";

struct Enrichments {
  std::shared_ptr<const model::FromPath> FromPath;
  std::shared_ptr<const model::FromK8s> FromK8s;
  std::shared_ptr<const model::DynamicFields> DynamicFields;
  std::shared_ptr<const model::FromLogs> FromLogs;
  EnrichmentFailureBehavior FailureBehavior{kSkipFailingFields};
};

// The data of a custom notification template; the tag operations are those of its tags.
struct TriggerCustomTemplateData : CustomSourceTags {
  std::string Title;
  std::string Message;
  std::string Tag;
  std::string ConfigID;
  std::string Host;
  std::string FQAC;
  std::string Source;
  std::string SourceType;
  std::string MetricName;
  std::string Epoch;
  std::string Timestamp;
  std::string MatchedTerm;
  std::string ProcessorDescription;
  std::string ThresholdDescription;
  std::string SourceAttributes;
  std::string ThresholdValue;
  std::string ThresholdType;
  std::string CurrentValue;

  // Every field as templates see it: a map by field name, the source tags both under their own
  // names and as "CustomSourceTags".
  Value ToTemplateValue() const;
};
// A group name with leading and trailing "|" and "-" removed.
std::string TrimMetricName(std::string_view name);

// The data of destinations' custom tag templates.
struct MessageTemplateData : CustomSourceTags {
  std::string Tag;
  std::string ConfigID;
  std::string Host;
  std::string Source;
  std::string SourceType;
  StringMap CustomTags;
  StringMap ObservationTags;

  // %v and %+v as a record of its fields, the source tags last ("CustomSourceTags:{...}").
  void GoFormat(std::string& out, const FormatSpec& spec) const;
};

// One alert detail handed to a notifier ("FQAC", "Timestamp", "MatchedTerm", ...).
struct NotifyObject {
  std::string Key;
  std::string Value;
  bool operator==(const NotifyObject&) const = default;
};

struct NotifyResult {
  std::optional<fq::Error> Error;
  bool WasSuppressed = false;
};

}  // namespace fq::model
