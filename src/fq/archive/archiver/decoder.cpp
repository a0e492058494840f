/*
 * Turns the rows of a Parquet file into archive records by way of a fixed table that ties each
 * column name to a record field and a kind. Start looks the table's columns up in the file and
 * keeps those it finds, after checking that their stored type suits the kind. GetBatchEntries then
 * reads a run of rows column by column, and Fill writes one field across the whole batch at a
 * time. A count of rows still to be read drives the loop, and Stop clears the state so that
 * another file can be started.
 */
#include "fq/archive/archiver/decoder.h"

#include <map>
#include <span>

#include "fq/base/format.h"
#include "fq/codec/json.h"
#include "fq/codec/parquet/reader.h"
#include "fq/model/source_tags.h"

namespace fq::archive::archiver {
namespace {

using codec::parquet::CellView;
using codec::parquet::Leaf;
using codec::parquet::RowField;
using codec::parquet::RowViews;
using codec::parquet::TimeUnit;
using codec::parquet::Type;
using Payload = model::ArchiveLogPayload;
using Tags = model::CustomSourceTags;

// The kind picks both the types Accepts lets through and the way Fill converts a cell.
enum class Kind { kText, kSourceTag, kInteger, kTime, kTextMap, kTagMetadata };

// One archive column and the record's field it fills (the member for its kind).
struct Column {
  std::string name;
  Kind kind;
  // At most one of these member pointers is set, the one Fill uses for the kind; a kTagMetadata
  // column sets none, as Fill writes TagsMetadata directly.
  std::string Payload::*text = nullptr;
  std::string Tags::*tag = nullptr;
  int64_t Payload::*number = nullptr;
  std::map<std::string, std::string> Payload::*map = nullptr;
};

// The archive record's columns, by the names its files carry.
const std::vector<Column>& ArchiveColumns() {
  // Built once, on first use, and constant from then on: the decoder keeps pointers to its
  // elements, so they must not move.
  static const std::vector<Column> columns = [] {
    std::vector<Column> c;
    auto text = [&](std::string name, std::string Payload::*m) {
      c.push_back({.name = std::move(name), .kind = Kind::kText, .text = m});
    };
    c.push_back({.name = "timestamp", .kind = Kind::kTime, .number = &Payload::Timestamp});
    text("tag", &Payload::Tag);
    text("host", &Payload::Host);
    text("source_type", &Payload::SourceType);
    text("source_name", &Payload::Source);
    text("raw", &Payload::Raw);
    c.push_back({.name = "length", .kind = Kind::kInteger, .number = &Payload::Length});
    text("level", &Payload::Level);
    text("build_version", &Payload::AgentBuildVersion);
    text("logical_source", &Payload::LogicalSource);
    // Paired with SourceTagKeys() by position alone. The keys must come in this order and number
    // no more than these sixteen, or values land in the wrong field or the index runs past the
    // array.
    std::string Tags::*const tags[] = {
        &Tags::ECSCluster,        &Tags::ECSContainerName,         &Tags::ECSTaskFamily,
        &Tags::ECSTaskVersion,    &Tags::K8sNamespace,             &Tags::K8sControllerKind,
        &Tags::K8sControllerLogicalName, &Tags::K8sPodName,        &Tags::K8sContainerName,
        &Tags::K8sContainerImage, &Tags::DockerContainerName,      &Tags::DockerImageName,
        &Tags::FileGlobPath,      &Tags::Target,                   &Tags::IntegrationName,
        &Tags::DataType};
    size_t k = 0;
    for (std::string_view key : model::SourceTagKeys()) {
      c.push_back({.name = "custom_source_tags." + std::string(key),
                   .kind = Kind::kSourceTag,
                   .tag = tags[k++]});
    }
    c.push_back({.name = "other_tags", .kind = Kind::kTextMap, .map = &Payload::OtherTags});
    c.push_back({.name = "tags_metadata", .kind = Kind::kTagMetadata});
    c.push_back({.name = "log_fields", .kind = Kind::kTextMap, .map = &Payload::LogFields});
    text("full_source_name", &Payload::FullSourceName);
    text("org_id", &Payload::OrgID);
    return c;
  }();
  return columns;
}

// A text field of a fresh record: a null or empty value leaves it empty.
void SetText(std::string& to, const CellView& v) {
  if (v.present && !v.bytes.empty()) to.assign(v.bytes);
}

// One field of fresh records from its column's cells, one a record.
void Fill(const Column& c, const Leaf& leaf, const CellView* cells, const RowViews& rows,
          std::span<Payload> out) {
  const size_t n = out.size();
  switch (c.kind) {
    case Kind::kText:
      for (size_t i = 0; i < n; ++i) SetText(out[i].*c.text, cells[i]);
      return;
    case Kind::kSourceTag:
      for (size_t i = 0; i < n; ++i) SetText(out[i].CustomSourceTags.*c.tag, cells[i]);
      return;
    case Kind::kInteger:
      // A null cell becomes 0, so a record cannot tell it from a stored 0.
      for (size_t i = 0; i < n; ++i) out[i].*c.number = cells[i].present ? cells[i].i : 0;
      return;
    case Kind::kTime: {
      // Timestamps end up in milliseconds: 1700000000123456 in microseconds is divided by 1000 to
      // give 1700000000123, and the rest is dropped. A column in neither microseconds nor
      // nanoseconds is taken as it stands.
      const int64_t per_ms = leaf.unit == TimeUnit::kMicros  ? 1000
                             : leaf.unit == TimeUnit::kNanos ? 1000000
                                                             : 1;
      for (size_t i = 0; i < n; ++i) out[i].*c.number = cells[i].present ? cells[i].i / per_ms : 0;
      return;
    }
    case Kind::kTextMap:
      for (size_t i = 0; i < n; ++i) {
        const CellView& v = cells[i];
        // The map entries of the whole batch lie in one array and a cell names its slice:
        // first_entry 4 with entry_count 2 means entries 4 and 5. A cell with no entries leaves
        // the map empty, and of a repeated key the last value stays.
        for (size_t e = v.first_entry; e < v.first_entry + v.entry_count; ++e) {
          const auto& [key, value] = rows.entries[e];
          (out[i].*c.map)[std::string(key)] = value;
        }
      }
      return;
    case Kind::kTagMetadata:
      for (size_t i = 0; i < n; ++i) {
        const CellView& v = cells[i];
        for (size_t e = v.first_entry; e < v.first_entry + v.entry_count; ++e) {
          const auto& [key, value] = rows.entries[e];
          // The value is the tag's metadata as a JSON object; other text is its type.
          model::TagMetadata meta{std::string(value)};
          // For example {"type":"int"} gives the type int, while an object without a text "type"
          // gives an empty one. Text that is not a JSON object, such as keyword, stays as set
          // above.
          if (auto j = codec::ParseJson(value); j && j->AsMap() != nullptr) {
            const Value* type = j->AsMap()->Find("type");
            meta.Type = type != nullptr && type->AsText() ? std::string(*type->AsText())
                                                         : std::string();
          }
          out[i].TagsMetadata[std::string(key)] = std::move(meta);
        }
      }
      return;
  }
}

// Fill reads the cell member for its kind without looking at the column's type again, so this
// check has to agree with it: bytes for text, i for numbers and times, entries for maps.
bool Accepts(Kind kind, const RowField& f, const Leaf& l) {
  switch (kind) {
    case Kind::kText:
    case Kind::kSourceTag:
      return !f.is_map && (l.type == Type::kByteArray || l.type == Type::kFixedLenByteArray);
    case Kind::kInteger:
    case Kind::kTime:
      return !f.is_map && (l.type == Type::kInt64 || l.type == Type::kInt32);
    case Kind::kTextMap:
    case Kind::kTagMetadata:
      return f.is_map;
  }
  // Reached just for a value outside the enum; the switch has no default.
  return false;
}

}  // namespace

// The columns this file has, in the order the reader is asked for them.
struct ParquetDecoder::Columns {
  // The three vectors run in parallel: position c is the same column in each of them and in
  // rows.column(c).
  std::vector<size_t> fields;         // reader field indexes
  std::vector<const Column*> setters;  // one per field
  std::vector<const Leaf*> leaves;
  RowViews rows;  // the last batch's cells, kept for the room they hold
};

// Defined here because the header only declares Columns and FileReader, and unique_ptr needs the
// full types to delete them.
ParquetDecoder::ParquetDecoder() = default;
ParquetDecoder::~ParquetDecoder() = default;

Result<void> ParquetDecoder::Start(const std::string& path) {
  // The members are set after the last check, so a Start that fails leaves the decoder stopped and
  // it can be started again.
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
      const bool text = c.kind == Kind::kText || c.kind == Kind::kSourceTag;
      return Errorf("failed to create parquet decoder for file: %s, err: column %q cannot be read "
                    "as the archive's %s",
                    path, c.name, text ? "text" : "number or map");
    }
    columns->fields.push_back(*f);
    columns->setters.push_back(&c);
    columns->leaves.push_back(&leaf);
  }
  path_ = path;
  to_be_read_ = (*r)->num_rows();
  // Moving the pointer leaves the reader object where it is, so the Leaf pointers collected above
  // stay valid.
  reader_ = std::move(*r);
  columns_ = std::move(columns);
  return Ok();
}

Result<std::vector<model::ArchiveLogPayload>> ParquetDecoder::GetBatchEntries(int64_t max) {
  if (reader_ == nullptr) return Error("parquet decoder is already stopped");
  std::vector<model::ArchiveLogPayload> out;
  // With max at 0 or below the batch is empty and ShouldContinue() stays as it was, so a loop on
  // it needs a positive max to end.
  if (to_be_read_ == 0 || max <= 0) return out;
  // A file of 2500 rows read with max 1000 gives batches of 1000, 1000 and 500.
  const int64_t n = std::min(to_be_read_, max);
  RowViews& rows = columns_->rows;
  if (auto r = reader_->ReadRowViews(columns_->fields, n, rows); !r) {
    return Errorf("failed to decode message for file: %s, err: %v", path_, r.error());
  }
  out.resize(rows.rows);
  for (size_t c = 0; c < columns_->setters.size(); ++c) {
    Fill(*columns_->setters[c], *columns_->leaves[c], rows.column(c), rows, out);
  }
  // Counts the rows delivered, not those asked for. If a file states 10 rows and gives 6, 4 would
  // remain and keep ShouldContinue() true, which is why a short batch sets the count to 0 below.
  to_be_read_ -= static_cast<int64_t>(out.size());
  // A file whose row groups hold fewer rows than it says has nothing more to give.
  if (static_cast<int64_t>(out.size()) < n) to_be_read_ = 0;
  return out;
}

Result<void> ParquetDecoder::Stop() {
  // A second Stop is an error, as is one before any Start.
  if (reader_ == nullptr) return Error("parquet decoder is already stopped");
  reader_.reset();
  columns_.reset();
  path_.clear();
  to_be_read_ = 0;
  return Ok();
}

}  // namespace fq::archive::archiver
