/*
 * Decodes a group's JSON array into typed records and writes single records as JSON or Avro. The
 * data kind picks the decoder on the way in; on the way out the alternative held by the variant
 * picks the encoder. The schemas set up by InitTypeRegistry describe the same fields that the Avro
 * encoders write by hand, so the two must change together.
 */
#include "fq/compaction/registry.h"

#include <bit>
#include <cstring>

#include "fq/archive/avro_writer.h"
#include "fq/base/format.h"
#include "fq/codec/avro/container.h"
#include "fq/codec/json.h"
#include "fq/codec/record.h"
#include "fq/runtime/logger.h"

namespace fq::compaction {
namespace {

// Avro's double: the IEEE 754 bits, little-endian.
void PutDouble(std::string& out, double v) {
  // Shifting from the low end gives the same bytes on any host: 1.0 is 0x3FF0000000000000 and
  // comes out as six 00 bytes, then F0, then 3F.
  uint64_t bits = std::bit_cast<uint64_t>(v);
  for (int i = 0; i < 8; ++i) {
    out.push_back(static_cast<char>(bits & 0xff));
    bits >>= 8;
  }
}

// Avro's binary form carries no field names or tags, so the order of the writes here must be the
// field order of the schema; a swapped pair would be read back as the wrong fields.
void EncodeDataPoint(std::string& out, const model::DataPoint& p) {
  using codec::avro::binary::PutLong;
  using codec::avro::binary::PutString;
  PutString(out, p.Name);
  PutLong(out, p.Nanosec);
  for (const std::string* v : {&p.Tag, &p.Host, &p.ConfigID, &p.Source}) PutString(out, *v);
  PutDouble(out, p.Val);
  // A map is a block of counted entries closed by a zero count: two attributes give 2, k, v, k, v,
  // 0. An empty map is the closing zero alone; writing its count too would leave a stray zero that
  // shifts everything after it.
  if (!p.Attributes.empty()) {
    PutLong(out, static_cast<int64_t>(p.Attributes.size()));
    for (const auto& [k, v] : p.Attributes) {
      PutString(out, k);
      PutString(out, v);
    }
  }
  PutLong(out, 0);
}

// All or nothing: one element of the wrong kind fails the whole array, while null elements are
// skipped.
Result<std::vector<Record>> DecodeArchivePayloads(std::string_view json) {
  auto parsed = ParseJson(json, codec::JsonReadOptions{.keep_integers = true});
  if (!parsed) return parsed.error();
  std::vector<Record> out;
  if (parsed->IsNull()) return out;
  const ValueList* list = parsed->AsList();
  if (list == nullptr) {
    return Errorf("json: cannot unmarshal %s into a list of ArchiveLogPayload", ValueKindName(parsed->Kind()));
  }
  out.reserve(list->size());
  // The index in the error counts skipped nulls too, so [null, 5] is reported at index 1 of the
  // input.
  for (size_t i = 0; i < list->size(); ++i) {
    const Value& item = (*list)[i];
    if (item.IsNull()) continue;
    if (!item.IsMap()) {
      return Errorf("json: cannot unmarshal %s into ArchiveLogPayload at index %d",
                    ValueKindName(item.Kind()), i);
    }
    // The record is created inside the vector and filled in place, which saves moving it
    // afterwards.
    std::get<model::ArchiveLogPayload>(
        out.emplace_back(std::in_place_type<model::ArchiveLogPayload>))
        .UnmarshalFromFastJSON(item);
  }
  return out;
}

Result<std::vector<Record>> DecodeDataPoints(std::string_view json) {
  auto node = codec::ParseJsonNode(json);
  if (!node) return node.error();
  std::vector<Record> out;
  if (node->IsNull()) return out;
  if (!node->IsSequence()) return Errorf("json: cannot unmarshal into a list of DataPoint");
  out.reserve(node->items.size());
  for (const codec::Node& item : node->items) {
    if (item.IsNull()) continue;
    model::DataPoint p;
    // Each element gets its own context, so the check after it concerns this element alone. The
    // first failure discards the points decoded so far.
    codec::DecodeContext ctx(codec::Format::kJson);
    codec::DescriptorOf<model::DataPoint>().Decode(item, &p, ctx);
    if (!ctx.ok()) return ctx.ToError();
    out.emplace_back(std::move(p));
  }
  return out;
}

}  // namespace

TypeRegistry InitTypeRegistry(runtime::Logger& logger) {
  // Parsed once per process: every registry shares the two schemas.
  static const auto archive = codec::avro::Schema::Parse(model::ArchiveLogPayloadAvroSchema());
  static const auto point = codec::avro::Schema::Parse(model::DataPointAvroSchema());
  // The dereferences below rely on Fatal not returning.
  if (!archive) logger.Fatal("Failed to parse archive log avro schema, err: %v", archive.error());
  if (!point) logger.Fatal("Failed to parse data point avro schema, err: %v", point.error());
  TypeRegistry registry;
  registry.emplace("ArchiveLogPayload", DataTypeConfig{DataKind::kArchiveLogPayload, *archive});
  registry.emplace("DataPoint", DataTypeConfig{DataKind::kDataPoint, *point});
  return registry;
}

// Anything but the archive kind is decoded as data points, so a further kind needs its own branch
// here.
Result<std::vector<Record>> DecodeRecords(DataKind kind, std::string_view json) {
  return kind == DataKind::kArchiveLogPayload ? DecodeArchivePayloads(json)
                                              : DecodeDataPoints(json);
}

void WriteRecordJson(codec::JsonWriter& w, const Record& record) {
  if (const auto* p = std::get_if<model::ArchiveLogPayload>(&record)) {
    p->MarshalEasyJSON(w);
  } else {
    codec::DescriptorOf<model::DataPoint>().WriteJson(w, &std::get<model::DataPoint>(record));
  }
}

Result<void> WriteRecordJson(codec::JsonWriter& w, const model::CompactRecordPtr& record) {
  if (const auto* p = std::get_if<std::shared_ptr<const model::ArchiveLogPayload>>(&record)) {
    // Null is checked before anything is written, so the writer is untouched when this fails.
    if (!*p) return Errorf("json: unsupported value: nil record");
    (*p)->MarshalEasyJSON(w);
    return Ok();
  }
  const auto& point = std::get<std::shared_ptr<const model::DataPoint>>(record);
  if (!point) return Errorf("json: unsupported value: nil record");
  codec::DescriptorOf<model::DataPoint>().WriteJson(w, point.get());
  return Ok();
}

Result<void> AppendRecord(codec::avro::ContainerWriter& writer, const Record& record,
                          std::string& scratch) {
  // The caller lends the buffer so that its memory can serve many records; whatever it held is
  // discarded. The record is encoded completely before the container gets it.
  scratch.clear();
  if (const auto* p = std::get_if<model::ArchiveLogPayload>(&record)) {
    archive::EncodeAvroRecord(scratch, *p);
  } else {
    EncodeDataPoint(scratch, std::get<model::DataPoint>(record));
  }
  return writer.AppendEncoded(scratch);
}

}  // namespace fq::compaction
