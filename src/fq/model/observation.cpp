/*
 * Turns observations and their attributes into the names, maps and records that destinations use.
 * A group's report name starts as a list of parts, split from the attributes' Source and adjusted
 * by tags; the joined text and the tag map are both made from that list, so a change to its order
 * shows in both. The record descriptions bind wire names to members for the codec, and the flat
 * record can also become a plain text map.
 */
#include "fq/model/observation.h"

#include "fq/base/format.h"
#include "fq/codec/record.h"

namespace fq::model {

// The pointer is unnamed and never read: its type alone picks the overload, so a null pointer will
// do. The description is built on the first call and shared afterwards.
const codec::Record<TagMetadata>& DescribeRecord(const TagMetadata*) {
  static const auto r =
      codec::Record<TagMetadata>("TagMetadata").Field("type", "Type", &TagMetadata::Type).Done();
  return r;
}

void TagsData::Add(const std::string& key, const std::string& value, std::string_view kind) {
  Tags[key] = value;
  Metadata[key] = TagMetadata{std::string(kind)};
}

void TagsData::AddAll(const std::map<std::string, std::string>& tags, std::string_view kind) {
  for (const auto& [k, v] : tags) Add(k, v, kind);
}

// Without a dot, find gives npos and substr keeps the whole name: "cpu.max" gives "cpu", "cpu"
// stays "cpu", and ".max" gives an empty text.
std::string ObservationAttributes::ShortRuleName() const { return Name.substr(0, Name.find('.')); }

// The sharp flag is tested first and wins over plus. The arguments are matched to the verbs by
// position, so a new field has to be added to all three formats in the same place. TagsMetadata is
// printed by none of them.
void ObservationAttributes::GoFormat(std::string& out, const FormatSpec& spec) const {
  if (spec.sharp) {
    out += Sprintf(
        "model.ObservationAttributes{Name:%q, Source:%q, SourceType:%q, SourceName:%q, "
        "StatType:%q, LogType:%q, LogPattern:%q, CustomTags:%#v, Host:%q}",
        Name, Source, SourceType, SourceName, StatType, LogType, LogPattern, CustomTags, Host);
    return;
  }
  if (spec.plus) {
    out += Sprintf(
        "{Name:%s Source:%s SourceType:%s SourceName:%s StatType:%s LogType:%s LogPattern:%s "
        "CustomTags:%v Host:%s}",
        Name, Source, SourceType, SourceName, StatType, LogType, LogPattern, CustomTags, Host);
    return;
  }
  out += Sprintf("{%s %s %s %s %s %s %s %v %s}", Name, Source, SourceType, SourceName, StatType,
                 LogType, LogPattern, CustomTags, Host);
}

std::string ObservationAttributes::RuleID() const {
  return Sprintf("%s|%s", Source, ShortRuleName());
}

// A Source of five parts gives the usual seven: "t|d|h|s|f" with Name "cpu" yields t, d, h, s, f,
// cpu and "-". Null Attributes count as empty ones, giving "", "" and "-".
std::vector<std::string> ObservationGroup::ReportNameParts(const Observation& o) const {
  static const ObservationAttributes kEmpty;
  const ObservationAttributes& a = Attributes ? *Attributes : kEmpty;
  std::string extra = "-";
  // The ids come from the group's first observation, not from o, and both tags must be present;
  // otherwise the extra part stays "-".
  if (a.Name == "beat" && !Observations.empty() && Observations.front()) {
    const auto& tags = Observations.front()->Tags;
    auto conf = tags.find("confID");
    auto org = tags.find("orgID");
    if (conf != tags.end() && org != tags.end()) {
      extra = Sprintf("conf_id=%s,org_id=%s", conf->second, org->second);
    }
  }
  std::vector<std::string> parts;
  std::string_view source = a.Source;
  // The part is stored before the test for a last bar, so an empty Source still yields one empty
  // part and a trailing bar adds another.
  while (true) {
    const size_t bar = source.find('|');
    parts.emplace_back(source.substr(0, bar));
    if (bar == std::string_view::npos) break;
    source.remove_prefix(bar + 1);
  }
  parts.push_back(a.Name);
  parts.push_back(std::move(extra));
  // A capture's points name the capture in place of the extra part. With fewer parts than
  // the usual seven only the data kind is marked.
  if (auto capture = o.Tags.find("capture_id"); capture != o.Tags.end()) {
    if (parts.size() > 1) parts[1] = "fqac";
    if (parts.size() >= 7) parts[6] = capture->second;
  }
  return parts;
}

// A bar is written only once the result holds text, so leading empty parts leave no bar behind,
// while later empty ones do.
std::string ObservationGroup::ReportName(const Observation& o) const {
  std::string out;
  for (const auto& p : ReportNameParts(o)) {
    if (!out.empty()) out.push_back('|');
    out += p;
  }
  return out;
}

// Keys are given by position, so with fewer than six parts the last keys are missing, and parts
// after the seventh are not reported. The seventh goes under "fqac_id" when the second part reads
// "fqac", the mark ReportNameParts sets for a capture.
std::map<std::string, std::string> ObservationGroup::ReportNameInTags(const Observation& o) const {
  static constexpr std::string_view kKeys[] = {"tag",        "datatype",   "host",
                                               "sourcetype", "sourcefile", "metric"};
  const auto parts = ReportNameParts(o);
  std::map<std::string, std::string> tags;
  for (size_t i = 0; i < parts.size() && i < 6; ++i) tags[std::string(kKeys[i])] = parts[i];
  if (parts.size() >= 7) {
    tags[parts[1] == "fqac" ? "fqac_id" : "additional_tag"] = parts[6];
  }
  return tags;
}

const codec::Record<PushOptions>& DescribeRecord(const PushOptions*) {
  static const auto r =
      codec::Record<PushOptions>("PushOptions")
          .Field("sync_mode", "SyncMode", &PushOptions::SyncMode)
          .Field("exclude_metadata", "ExcludeMetadata", &PushOptions::ExcludeMetadata)
          .Field("preserve_original_host", "PreserveOriginalHost",
                 &PushOptions::PreserveOriginalHost)
          .Done();
  return r;
}

const codec::Record<FlattenedObservation>& DescribeRecord(const FlattenedObservation*) {
  using F = FlattenedObservation;
  static const auto r = codec::Record<F>("FlattenedObservation")
                            .Field("name", "Name", &F::Name)
                            .Field("source_type", "SourceType", &F::SourceType)
                            .Field("source_name", "SourceName", &F::SourceName)
                            .Field("stat_type", "StatType", &F::StatType)
                            .Field("log_type", "LogType", &F::LogType)
                            .Field("host", "Host", &F::Host)
                            .Field("tag", "Tag", &F::Tag)
                            .Field("config_id", "ConfigID", &F::ConfigID)
                            .Field("timestamp", "Timestamp", &F::Timestamp, codec::kAlwaysWrite)
                            .Field("custom_tags", "CustomTags", &F::CustomTags)
                            .Field("message", "LogMessage", &F::LogMessage)
                            .Field("metric_value", "MetricValue", &F::MetricValue)
                            .Field("health_data", "HealthData", &F::HealthData)
                            .Field("fqac", "FQAC", &F::FQAC)
                            .Done();
  return r;
}

namespace {
// Text is returned as it is; other kinds of value are printed with %v.
std::string ValueText(const fq::Value& v) {
  if (auto t = v.AsText()) return std::string(*t);
  return Sprintf("%v", v);
}
}  // namespace

// The fixed keys are set even when their fields are empty, so an empty Host still keeps a custom
// tag named "host" out. ConfigID and FQAC are not copied, and the result is never an error.
Result<std::map<std::string, std::string>> FlattenedObsToFieldMap(const FlattenedObservation& f) {
  std::map<std::string, std::string> m;
  m["_name"] = f.Name;
  m["logType"] = f.LogType;
  m["statType"] = f.StatType;
  m["source"] = f.SourceName;
  m["sourceType"] = f.SourceType;
  m["_time"] = std::to_string(f.Timestamp);
  m["host"] = f.Host;
  m["tag"] = f.Tag;
  for (const auto& [k, v] : f.HealthData) m["health_data." + k] = ValueText(v);
  // This tests presence, not value: a metric of 0 is still written, and it wins over a message.
  // With neither, "_value" stays unset and a custom tag of that name can fill it.
  if (f.MetricValue) {
    m["_value"] = Sprintf("%v", *f.MetricValue);
  } else if (f.LogMessage) {
    m["_value"] = *f.LogMessage;
  }
  for (const auto& [k, v] : f.CustomTags) m.emplace(k, v);  // never replaces the keys above
  return m;
}

const codec::Record<JSONObservation>& DescribeRecord(const JSONObservation*) {
  using J = JSONObservation;
  static const auto r = codec::Record<J>("JSONObservation")
                            .Inline("CustomSourceTags", &J::CustomSourceTags)
                            .Field("pattern", "Pattern", &J::Pattern)
                            .Field("pattern_count", "PatternCount", &J::PatternCount)
                            .Field("sentiment_score", "SentimentScore", &J::SentimentScore)
                            .Inline("FlattenedObservation", &J::FlattenedObservation)
                            .Done();
  return r;
}

}  // namespace fq::model
