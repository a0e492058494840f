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

namespace {

// The parts of a record's document, in the order they are written: the timestamp, the source
// fields before the line, the line, the source fields after it, the three maps, the source
// fields at the end.
void WriteTimestamp(codec::JsonWriter& w, const model::ArchiveLogPayload& p) {
  if (p.Timestamp != 0) {
    w.Key("timestamp");
    w.Int(p.Timestamp);
  }
}

void WriteSourceHead(codec::JsonWriter& w, const model::ArchiveLogPayload& p) {
  codec::WriteTextIfAny(w, "tag", p.Tag);
  codec::WriteTextIfAny(w, "host", p.Host);
  codec::WriteTextIfAny(w, "source_type", p.SourceType);
  codec::WriteTextIfAny(w, "source_name", p.Source);
}

void WriteSourceMiddle(codec::JsonWriter& w, const model::ArchiveLogPayload& p) {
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
}

void WriteMaps(codec::JsonWriter& w, const model::ArchiveLogPayload& p) {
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
}

void WriteSourceTail(codec::JsonWriter& w, const model::ArchiveLogPayload& p) {
  codec::WriteTextIfAny(w, "full_source_name", p.FullSourceName);
  codec::WriteTextIfAny(w, "org_id", p.OrgID);
}

bool SameSource(const model::ArchiveLogPayload& a, const model::ArchiveLogPayload& b) {
  return a.Tag == b.Tag && a.Host == b.Host && a.SourceType == b.SourceType &&
         a.Source == b.Source && a.Length == b.Length && a.Level == b.Level &&
         a.AgentBuildVersion == b.AgentBuildVersion && a.LogicalSource == b.LogicalSource &&
         a.FullSourceName == b.FullSourceName && a.OrgID == b.OrgID &&
         a.CustomSourceTags == b.CustomSourceTags;
}

}  // namespace

void WriteArchiveJson(codec::JsonWriter& w, const model::ArchiveLogPayload& p) {
  w.BeginObject();
  WriteTimestamp(w, p);
  WriteSourceHead(w, p);
  codec::WriteTextIfAny(w, "raw", p.Raw);
  WriteSourceMiddle(w, p);
  WriteMaps(w, p);
  WriteSourceTail(w, p);
  w.EndObject();
}

void ArchiveJsonLines::Append(std::string& out, const model::ArchiveLogPayload& p) {
  if (!known_ || !SameSource(p, source_)) Learn(p);
  out.push_back('{');
  bool any = false;  // a member is written: the next one needs a comma
  const auto written = [&](std::string_view members) {
    if (members.empty()) return;
    if (any) out.push_back(',');
    out.append(members);
    any = true;
  };
  const auto write = [&](auto&& part) {
    const size_t before = out.size();
    if (any) out.push_back(',');
    const size_t start = out.size();
    {
      codec::JsonWriter w(out);
      part(w);
    }
    if (out.size() == start) {
      out.resize(before);
    } else {
      any = true;
    }
  };
  if (p.Timestamp != 0) write([&](codec::JsonWriter& w) { WriteTimestamp(w, p); });
  written(head_);
  if (!p.Raw.empty()) write([&](codec::JsonWriter& w) { codec::WriteTextIfAny(w, "raw", p.Raw); });
  written(middle_);
  if (!p.OtherTags.empty() || !p.TagsMetadata.empty() || !p.LogFields.empty()) {
    write([&](codec::JsonWriter& w) { WriteMaps(w, p); });
  }
  written(tail_);
  out.push_back('}');
}

void ArchiveJsonLines::Learn(const model::ArchiveLogPayload& p) {
  // Each part as the members of an object of its own, without the braces.
  const auto members = [&](std::string& out, auto part) {
    out.clear();
    {
      codec::JsonWriter w(out);
      w.BeginObject();
      part(w, p);
      w.EndObject();
    }
    out = out.substr(1, out.size() - 2);
  };
  members(head_, WriteSourceHead);
  members(middle_, WriteSourceMiddle);
  members(tail_, WriteSourceTail);
  source_.Tag = p.Tag;
  source_.Host = p.Host;
  source_.SourceType = p.SourceType;
  source_.Source = p.Source;
  source_.Length = p.Length;
  source_.Level = p.Level;
  source_.AgentBuildVersion = p.AgentBuildVersion;
  source_.LogicalSource = p.LogicalSource;
  source_.CustomSourceTags = p.CustomSourceTags;
  source_.FullSourceName = p.FullSourceName;
  source_.OrgID = p.OrgID;
  known_ = true;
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
