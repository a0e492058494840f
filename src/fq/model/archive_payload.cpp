#include "fq/model/archive_payload.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "fq/base/format.h"
#include "fq/codec/json.h"
#include "fq/codec/node.h"
#include "fq/codec/record.h"

namespace fq::model {

const codec::Record<ArchiveLogPayload>& DescribeRecord(const ArchiveLogPayload*) {
  using A = ArchiveLogPayload;
  static const auto r = codec::Record<A>("ArchiveLogPayload")
                            .Field("timestamp", "Timestamp", &A::Timestamp)
                            .Field("tag", "Tag", &A::Tag)
                            .Field("host", "Host", &A::Host)
                            .Field("source_type", "SourceType", &A::SourceType)
                            .Field("source_name", "Source", &A::Source)
                            .Field("raw", "Raw", &A::Raw)
                            .Field("length", "Length", &A::Length)
                            .Field("level", "Level", &A::Level)
                            .Field("build_version", "AgentBuildVersion", &A::AgentBuildVersion)
                            .Field("logical_source", "LogicalSource", &A::LogicalSource)
                            .Inline("CustomSourceTags", &A::CustomSourceTags)
                            .Field("other_tags", "OtherTags", &A::OtherTags)
                            .Field("tags_metadata", "TagsMetadata", &A::TagsMetadata)
                            .Field("log_fields", "LogFields", &A::LogFields)
                            .Field("full_source_name", "FullSourceName", &A::FullSourceName)
                            .Field("org_id", "OrgID", &A::OrgID)
                            .Done();
  return r;
}

namespace {
using TextMember = std::string ArchiveLogPayload::*;
using TagMember = std::string CustomSourceTags::*;

// The text keys of the streaming codec after "timestamp", in writing order.
struct StreamKey {
  std::string_view key;
  TextMember own = nullptr;
  TagMember tag = nullptr;
};
const std::array<StreamKey, 23>& StreamKeys() {
  using A = ArchiveLogPayload;
  using T = CustomSourceTags;
  static const std::array<StreamKey, 23> k = {{
      {"tag", &A::Tag},
      {"host", &A::Host},
      {"source_type", &A::SourceType},
      {"source_name", &A::Source},
      {"raw", &A::Raw},
      {"level", &A::Level},
      {"build_version", &A::AgentBuildVersion},
      {"logical_source", &A::LogicalSource},
      {"ecs_cluster", nullptr, &T::ECSCluster},
      {"ecs_container", nullptr, &T::ECSContainerName},
      {"ecs_task_family", nullptr, &T::ECSTaskFamily},
      {"ecs_task_version", nullptr, &T::ECSTaskVersion},
      {"k8s_namespace", nullptr, &T::K8sNamespace},
      {"k8s_controller_kind", nullptr, &T::K8sControllerKind},
      {"k8s_controller_logical_name", nullptr, &T::K8sControllerLogicalName},
      {"k8s_pod_name", nullptr, &T::K8sPodName},
      {"k8s_container_name", nullptr, &T::K8sContainerName},
      {"k8s_container_image", nullptr, &T::K8sContainerImage},
      {"docker_container_name", nullptr, &T::DockerContainerName},
      {"docker_image", nullptr, &T::DockerImageName},
      {"file_glob_path", nullptr, &T::FileGlobPath},
      {"target", nullptr, &T::Target},
      {"integration_name", nullptr, &T::IntegrationName},
  }};
  return k;
}
std::string& Member(ArchiveLogPayload& p, const StreamKey& k) {
  return k.own != nullptr ? p.*k.own : p.CustomSourceTags.*k.tag;
}
const std::string& Member(const ArchiveLogPayload& p, const StreamKey& k) {
  return k.own != nullptr ? p.*k.own : p.CustomSourceTags.*k.tag;
}
}  // namespace

void ArchiveLogPayload::MarshalEasyJSON(codec::JsonWriter& w) const {
  w.BeginObject();
  if (Timestamp != 0) {
    w.Key("timestamp");
    w.Int(Timestamp);
  }
  for (const auto& k : StreamKeys()) {
    const std::string& v = Member(*this, k);
    if (v.empty()) continue;
    w.Key(k.key);
    w.String(v);
  }
  w.EndObject();
}

Result<void> ArchiveLogPayload::UnmarshalEasyJSON(std::string_view json) {
  auto node = codec::ParseJsonNode(json);
  if (!node) return node.error();
  if (node->IsNull()) return Ok();
  if (!node->IsMapping()) return Errorf("ArchiveLogPayload: expected a JSON object");
  ArchiveLogPayload next = *this;  // the record keeps what it had when a value is refused
  for (const auto& e : node->entries) {
    if (e.value.IsNull()) continue;
    if (e.key == "timestamp") {
      std::optional<int64_t> v;
      if (e.value.IsScalar() && e.value.style == codec::Node::Style::kPlain) {
        v = codec::ParseYamlInt(e.value.text);
      }
      if (!v) return Errorf("ArchiveLogPayload: key %q wants a whole number", e.key);
      next.Timestamp = *v;
      continue;
    }
    auto it = std::find_if(StreamKeys().begin(), StreamKeys().end(),
                           [&](const StreamKey& k) { return k.key == e.key; });
    if (it == StreamKeys().end()) continue;
    if (!e.value.IsScalar() || e.value.style != codec::Node::Style::kQuoted) {
      return Errorf("ArchiveLogPayload: key %q wants a string", e.key);
    }
    Member(next, *it) = e.value.text;
  }
  *this = std::move(next);
  return Ok();
}

namespace {
std::string TextOf(const Value* x) {
  if (x == nullptr) return {};
  auto t = x->AsText();
  return t ? std::string(*t) : std::string();
}
void ReadTextMap(const Value* x, std::map<std::string, std::string>& out) {
  if (x == nullptr || !x->IsMap()) return;
  std::map<std::string, std::string> m;
  for (const auto& [k, member] : *x->AsMap()) {
    auto t = member.AsText();
    m[std::string(k)] = t ? std::string(*t) : std::string();
  }
  out = std::move(m);
}

// The top-level keys the payload reads, and where each stands among them.
enum PayloadKey : size_t {
  kTimestampKey,
  kRawKey,
  kTagKey,
  kHostKey,
  kSourceTypeKey,
  kSourceNameKey,
  kLevelKey,
  kBuildVersionKey,
  kLogicalSourceKey,
  kOrgIdKey,
  kOtherTagsKey,
  kLogFieldsKey,
  kPayloadKeys
};
constexpr std::array<std::string_view, kPayloadKeys> kPayloadKeyNames = {
    "timestamp",     "raw",            "tag",    "host",       "source_type", "source_name",
    "level",         "build_version", "logical_source", "org_id", "other_tags", "log_fields"};

// The values of the payload's keys in one walk over the object's sorted entries.
std::array<const Value*, kPayloadKeys> FindPayloadKeys(const Value& v) {
  static const std::array<size_t, kPayloadKeys> order = [] {
    std::array<size_t, kPayloadKeys> o;
    for (size_t i = 0; i < o.size(); ++i) o[i] = i;
    std::sort(o.begin(), o.end(),
              [](size_t a, size_t b) { return kPayloadKeyNames[a] < kPayloadKeyNames[b]; });
    return o;
  }();
  std::array<const Value*, kPayloadKeys> found{};
  const ValueMap* map = v.AsMap();
  if (map == nullptr) return found;
  auto it = map->begin();
  for (size_t i : order) {
    while (it != map->end() && std::string_view(it->first) < kPayloadKeyNames[i]) ++it;
    if (it != map->end() && std::string_view(it->first) == kPayloadKeyNames[i]) {
      found[i] = &it->second;
    }
  }
  return found;
}
}  // namespace

void ArchiveLogPayload::UnmarshalFromFastJSON(const Value& v) {
  const auto keys = FindPayloadKeys(v);
  Timestamp = 0;
  if (const Value* ts = keys[kTimestampKey]) {
    if (auto s = ts->WidenSigned()) {
      Timestamp = *s;
    } else if (auto u = ts->WidenUnsigned(); u && *u <= static_cast<uint64_t>(INT64_MAX)) {
      Timestamp = static_cast<int64_t>(*u);
    }
  }
  Raw = TextOf(keys[kRawKey]);
  Tag = TextOf(keys[kTagKey]);
  Host = TextOf(keys[kHostKey]);
  SourceType = TextOf(keys[kSourceTypeKey]);
  Source = TextOf(keys[kSourceNameKey]);
  Level = TextOf(keys[kLevelKey]);
  AgentBuildVersion = TextOf(keys[kBuildVersionKey]);
  LogicalSource = TextOf(keys[kLogicalSourceKey]);
  if (const Value* org = keys[kOrgIdKey]) {
    if (auto t = org->AsText()) OrgID = std::string(*t);
  }
  CustomSourceTags.UnmarshalFromFastJSON(v);
  ReadTextMap(keys[kOtherTagsKey], OtherTags);
  ReadTextMap(keys[kLogFieldsKey], LogFields);
}

std::string ArchiveLogPayload::GetBucketKey() const {
  std::vector<std::string> parts;
  auto add = [&](std::string_view key, const std::string& value) {
    if (!value.empty()) parts.push_back(Sprintf("%s=%s", key, value));
  };
  add("tag", Tag);
  add("host", Host);
  add("source_type", SourceType);
  add("source_name", Source);
  add("logical_source", LogicalSource);
  for (const auto& [k, value] : CustomSourceTags.ToMap(SourceType)) {
    parts.push_back(Sprintf("%s=%s", k, value));
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('|');
    out += parts[i];
  }
  return out;
}

std::pair<std::string, bool> ArchiveLogPayload::GetAttributeVal(std::string_view name) const {
  if (name == "tag") return {Tag, true};
  if (name == "host") return {Host, true};
  if (name == "source") return {Source, true};
  return {std::string(), false};
}

std::string_view ArchiveLogPayloadAvroSchema() {
  static const std::string schema = [] {
    std::string fields;
    auto add = [&](std::string_view name, std::string_view type) {
      if (!fields.empty()) fields += ",\n";
      fields += Sprintf(
          "        {\n"
          "            \"name\": \"%s\",\n"
          "            \"type\": %s\n"
          "        }",
          name, type);
    };
    add("timestamp", "\"long\"");
    for (auto name : {"tag", "host", "source_type", "source_name", "raw"}) add(name, "\"string\"");
    add("length", "\"int\"");
    for (auto name : {"level", "build_version", "logical_source"}) add(name, "\"string\"");
    for (auto key : SourceTagKeys()) add(key, "\"string\"");
    const std::string string_map =
        "{\n"
        "                \"type\": \"map\",\n"
        "                \"values\": \"string\"\n"
        "            }";
    add("other_tags", string_map);
    add("tags_metadata",
        "{\n"
        "                \"type\": \"map\",\n"
        "                \"values\": {\n"
        "                    \"type\": \"record\",\n"
        "                    \"name\": \"TagMetadata\",\n"
        "                    \"fields\": [\n"
        "                        {\n"
        "                            \"name\": \"type\",\n"
        "                            \"type\": \"string\"\n"
        "                        }\n"
        "                    ]\n"
        "                }\n"
        "            }");
    add("log_fields", string_map);
    add("full_source_name", "\"string\"");
    add("org_id", "\"string\"");
    return Sprintf(
        "{\n"
        "    \"type\": \"record\",\n"
        "    \"name\": \"ArchiveLogPayload\",\n"
        "    \"namespace\": \"com.fernquill\",\n"
        "    \"fields\": [\n"
        "%s\n"
        "    ]\n"
        "}",
        fields);
  }();
  return schema;
}

}  // namespace fq::model
