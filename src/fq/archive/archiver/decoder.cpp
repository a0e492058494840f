#include "fq/archive/archiver/decoder.h"

#include <functional>

#include "fq/base/format.h"
#include "fq/codec/json.h"
#include "fq/codec/parquet/reader.h"
#include "fq/model/source_tags.h"

namespace fq::archive::archiver {
namespace {

using codec::parquet::Cell;
using codec::parquet::Leaf;
using codec::parquet::RowField;
using codec::parquet::TimeUnit;
using codec::parquet::Type;
using Payload = model::ArchiveLogPayload;

enum class Kind { kText, kInteger, kTime, kTextMap, kTagMetadata };

struct Column {
  std::string name;
  Kind kind;
  std::function<void(const Cell&, const Leaf&, Payload&)> set;
};

std::string Text(const Cell& c) { return c.present ? c.bytes : std::string(); }

// The archive record's columns, by the names its files carry.
const std::vector<Column>& ArchiveColumns() {
  static const std::vector<Column> columns = [] {
    std::vector<Column> c;
    auto text = [&](std::string name, std::string Payload::*m) {
      c.push_back({std::move(name), Kind::kText,
                   [m](const Cell& v, const Leaf&, Payload& p) { p.*m = Text(v); }});
    };
    c.push_back({"timestamp", Kind::kTime, [](const Cell& v, const Leaf& l, Payload& p) {
                   int64_t t = v.present ? v.i : 0;
                   if (l.unit == TimeUnit::kMicros) t /= 1000;
                   if (l.unit == TimeUnit::kNanos) t /= 1000000;
                   p.Timestamp = t;
                 }});
    text("tag", &Payload::Tag);
    text("host", &Payload::Host);
    text("source_type", &Payload::SourceType);
    text("source_name", &Payload::Source);
    text("raw", &Payload::Raw);
    c.push_back({"length", Kind::kInteger,
                 [](const Cell& v, const Leaf&, Payload& p) { p.Length = v.present ? v.i : 0; }});
    text("level", &Payload::Level);
    text("build_version", &Payload::AgentBuildVersion);
    text("logical_source", &Payload::LogicalSource);
    using T = model::CustomSourceTags;
    std::string T::*const tags[] = {
        &T::ECSCluster,        &T::ECSContainerName,         &T::ECSTaskFamily,
        &T::ECSTaskVersion,    &T::K8sNamespace,             &T::K8sControllerKind,
        &T::K8sControllerLogicalName, &T::K8sPodName,        &T::K8sContainerName,
        &T::K8sContainerImage, &T::DockerContainerName,      &T::DockerImageName,
        &T::FileGlobPath,      &T::Target,                   &T::IntegrationName,
        &T::DataType};
    size_t k = 0;
    for (std::string_view key : model::SourceTagKeys()) {
      std::string T::*m = tags[k++];
      c.push_back({"custom_source_tags." + std::string(key), Kind::kText,
                   [m](const Cell& v, const Leaf&, Payload& p) { p.CustomSourceTags.*m = Text(v); }});
    }
    auto text_map = [&](std::string name, std::map<std::string, std::string> Payload::*m) {
      c.push_back({std::move(name), Kind::kTextMap, [m](const Cell& v, const Leaf&, Payload& p) {
                     for (const auto& [key, value] : v.entries) (p.*m)[key] = value;
                   }});
    };
    text_map("other_tags", &Payload::OtherTags);
    c.push_back({"tags_metadata", Kind::kTagMetadata,
                 [](const Cell& v, const Leaf&, Payload& p) {
                   for (const auto& [key, value] : v.entries) {
                     // The value is the tag's metadata as a JSON object; other text is its type.
                     model::TagMetadata meta{value};
                     if (auto j = codec::ParseJson(value); j && j->AsMap() != nullptr) {
                       const Value* type = j->AsMap()->Find("type");
                       meta.Type = type != nullptr && type->AsText() ? std::string(*type->AsText())
                                                                    : std::string();
                     }
                     p.TagsMetadata[key] = std::move(meta);
                   }
                 }});
    text_map("log_fields", &Payload::LogFields);
    text("full_source_name", &Payload::FullSourceName);
    text("org_id", &Payload::OrgID);
    return c;
  }();
  return columns;
}

bool Accepts(Kind kind, const RowField& f, const Leaf& l) {
  switch (kind) {
    case Kind::kText:
      return !f.is_map && (l.type == Type::kByteArray || l.type == Type::kFixedLenByteArray);
    case Kind::kInteger:
    case Kind::kTime:
      return !f.is_map && (l.type == Type::kInt64 || l.type == Type::kInt32);
    case Kind::kTextMap:
    case Kind::kTagMetadata:
      return f.is_map;
  }
  return false;
}

}  // namespace

// The columns this file has, in the order the reader is asked for them.
struct ParquetDecoder::Columns {
  std::vector<size_t> fields;         // reader field indexes
  std::vector<const Column*> setters;  // one per field
  std::vector<const Leaf*> leaves;
};

ParquetDecoder::ParquetDecoder() = default;
ParquetDecoder::~ParquetDecoder() = default;

Result<void> ParquetDecoder::Start(const std::string& path) {
  if (reader_ != nullptr) return Error("parquet decoder is already started");
  auto r = codec::parquet::FileReader::OpenFile(path, kMaxStagedFileBytes);
  if (!r) return Errorf("failed to load parquet file: %s, err: %v", path, r.error());
  auto columns = std::make_unique<Columns>();
  for (const Column& c : ArchiveColumns()) {
    const auto f = (*r)->FieldIndex(c.name);
    if (!f) continue;  // a column the file does not have stays empty
    const RowField& field = (*r)->fields()[*f];
    const Leaf& leaf = (*r)->leaves()[field.leaf];
    if (!Accepts(c.kind, field, leaf)) {
      return Errorf("failed to create parquet decoder for file: %s, err: column %q cannot be read "
                    "as the archive's %s",
                    path, c.name, c.kind == Kind::kText ? "text" : "number or map");
    }
    columns->fields.push_back(*f);
    columns->setters.push_back(&c);
    columns->leaves.push_back(&leaf);
  }
  path_ = path;
  to_be_read_ = (*r)->num_rows();
  reader_ = std::move(*r);
  columns_ = std::move(columns);
  return Ok();
}

Result<std::vector<model::ArchiveLogPayload>> ParquetDecoder::GetBatchEntries(int64_t max) {
  if (reader_ == nullptr) return Error("parquet decoder is already stopped");
  std::vector<model::ArchiveLogPayload> out;
  if (to_be_read_ == 0 || max <= 0) return out;
  const int64_t n = std::min(to_be_read_, max);
  auto rows = reader_->ReadRows(columns_->fields, n);
  if (!rows) return Errorf("failed to decode message for file: %s, err: %v", path_, rows.error());
  out.resize(rows->size());
  for (size_t i = 0; i < rows->size(); ++i) {
    const auto& row = (*rows)[i];
    for (size_t c = 0; c < row.size(); ++c) {
      columns_->setters[c]->set(row[c], *columns_->leaves[c], out[i]);
    }
  }
  to_be_read_ -= static_cast<int64_t>(out.size());
  // A file whose row groups hold fewer rows than it says has nothing more to give.
  if (static_cast<int64_t>(out.size()) < n) to_be_read_ = 0;
  return out;
}

Result<void> ParquetDecoder::Stop() {
  if (reader_ == nullptr) return Error("parquet decoder is already stopped");
  reader_.reset();
  columns_.reset();
  path_.clear();
  to_be_read_ = 0;
  return Ok();
}

}  // namespace fq::archive::archiver
