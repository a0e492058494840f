#include "fq/archive/payload.h"

#include "fq/codec/json.h"
#include "fq/model/source_tags.h"

namespace fq::archive {
namespace {

using Tags = model::CustomSourceTags;
using TagMember = std::string Tags::*;

constexpr size_t kTagCount = 16;

// The 16 source tags in their column and key order.
const std::array<TagMember, kTagCount>& TagMembers() {
  static const std::array<TagMember, kTagCount> m = {
      &Tags::ECSCluster,          &Tags::ECSContainerName,
      &Tags::ECSTaskFamily,       &Tags::ECSTaskVersion,
      &Tags::K8sNamespace,        &Tags::K8sControllerKind,
      &Tags::K8sControllerLogicalName, &Tags::K8sPodName,
      &Tags::K8sContainerName,    &Tags::K8sContainerImage,
      &Tags::DockerContainerName, &Tags::DockerImageName,
      &Tags::FileGlobPath,        &Tags::Target,
      &Tags::IntegrationName,     &Tags::DataType,
  };
  return m;
}

}  // namespace

Value MakeRecord(model::ArchiveLogPayload p) {
  return Value::MakeObject<ArchiveLogPayloadObject>(std::move(p));
}

const model::ArchiveLogPayload* AsPayload(const Value& v) {
  const auto* o = v.AsObjectOf<ArchiveLogPayloadObject>();
  return o != nullptr ? &o->payload() : nullptr;
}

void WriteArchiveJson(codec::JsonWriter& w, const model::ArchiveLogPayload& p) {
  w.BeginObject();
  if (p.Timestamp != 0) {
    w.Key("timestamp");
    w.Int(p.Timestamp);
  }
  codec::WriteTextIfAny(w, "tag", p.Tag);
  codec::WriteTextIfAny(w, "host", p.Host);
  codec::WriteTextIfAny(w, "source_type", p.SourceType);
  codec::WriteTextIfAny(w, "source_name", p.Source);
  codec::WriteTextIfAny(w, "raw", p.Raw);
  if (p.Length != 0) {
    w.Key("length");
    w.Int(p.Length);
  }
  codec::WriteTextIfAny(w, "level", p.Level);
  codec::WriteTextIfAny(w, "build_version", p.AgentBuildVersion);
  codec::WriteTextIfAny(w, "logical_source", p.LogicalSource);
  const auto& keys = model::SourceTagKeys();
  for (size_t i = 0; i < keys.size(); ++i) {
    codec::WriteTextIfAny(w, keys[i], p.CustomSourceTags.*TagMembers()[i]);
  }
  codec::WriteTextMapIfAny(w, "other_tags", p.OtherTags);
  if (!p.TagsMetadata.empty()) {
    w.Key("tags_metadata");
    w.BeginObject();
    for (const auto& [k, meta] : p.TagsMetadata) {
      w.Key(k);
      w.BeginObject();
      codec::WriteTextIfAny(w, "type", meta.Type);
      w.EndObject();
    }
    w.EndObject();
  }
  codec::WriteTextMapIfAny(w, "log_fields", p.LogFields);
  codec::WriteTextIfAny(w, "full_source_name", p.FullSourceName);
  codec::WriteTextIfAny(w, "org_id", p.OrgID);
  w.EndObject();
}

std::string ArchiveJson(const model::ArchiveLogPayload& p) {
  std::string out;
  {
    codec::JsonWriter w(out);
    WriteArchiveJson(w, p);
  }
  return out;
}

const codec::parquet::Schema& ArchiveParquetSchema() {
  using codec::parquet::ConvertedType;
  static const codec::parquet::Schema schema = [] {
    // The source tags are plain byte arrays (no text annotation), unlike the other text columns.
    // The line, its length and the three maps keep no column statistics.
    codec::parquet::Schema tags;
    for (std::string_view key : model::SourceTagKeys()) tags.Binary(std::string(key));
    codec::parquet::Schema s;
    s.Int64("timestamp", ConvertedType::kTimestampMillis)
        .Text("tag")
        .Text("host")
        .Text("source_type")
        .Text("source_name")
        .Text("raw")
        .NoStats()
        .Int64("length")
        .NoStats()
        .Text("level")
        .Text("build_version")
        .Text("logical_source")
        .Group("custom_source_tags", tags)
        .StringMap("other_tags")
        .NoStats()
        .StringMap("tags_metadata")
        .NoStats()
        .StringMap("log_fields")
        .NoStats()
        .Text("full_source_name")
        .Text("org_id");
    return s;
  }();
  return schema;
}

void WriteArchiveRow(codec::parquet::FileWriter& w, const model::ArchiveLogPayload& p) {
  w.Int64(p.Timestamp);
  const std::string_view head[] = {p.Tag, p.Host, p.SourceType, p.Source, p.Raw};
  w.Bytes(head);
  w.Int64(p.Length);
  // The three texts after the length and the source tags are consecutive leaves.
  std::array<std::string_view, 3 + kTagCount> middle = {p.Level, p.AgentBuildVersion,
                                                         p.LogicalSource};
  for (size_t i = 0; i < kTagCount; ++i) middle[3 + i] = p.CustomSourceTags.*TagMembers()[i];
  w.Bytes(middle);
  w.BeginMap();
  for (const auto& [k, v] : p.OtherTags) w.MapEntry(k, v);
  w.EndMap();
  w.BeginMap();
  std::string meta;
  for (const auto& [k, v] : p.TagsMetadata) {
    meta.clear();
    {
      // The value column is text: the tag's metadata as its JSON object.
      codec::JsonWriter j(meta);
      j.BeginObject();
      j.Key("type");
      j.String(v.Type);
      j.EndObject();
    }
    w.MapEntry(k, meta);
  }
  w.EndMap();
  w.BeginMap();
  for (const auto& [k, v] : p.LogFields) w.MapEntry(k, v);
  w.EndMap();
  const std::string_view tail[] = {p.FullSourceName, p.OrgID};
  w.Bytes(tail);
}

}  // namespace fq::archive
