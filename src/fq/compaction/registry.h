// The data types the compaction service carries, and the records of one destination on the
// compactor's side: how a group's JSON array decodes into records, how a record is written as
// JSON by the client and as Avro by the compactor.
//
//   const TypeRegistry registry = InitTypeRegistry(logger);   // once per component
//   auto type = registry.find("ArchiveLogPayload");
//   auto records = DecodeRecords(type->second.kind, group_json);
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fq/base/error.h"
#include "fq/model/archive_payload.h"
#include "fq/model/backend.h"
#include "fq/model/records.h"

namespace fq::codec {
class JsonWriter;
namespace avro {
class Schema;
class ContainerWriter;
}  // namespace avro
}  // namespace fq::codec

namespace fq::runtime {
class Logger;
}

namespace fq::compaction {

enum class DataKind { kArchiveLogPayload, kDataPoint };

// One record of either data type.
using Record = std::variant<model::ArchiveLogPayload, model::DataPoint>;

struct DataTypeConfig {
  DataKind kind = DataKind::kArchiveLogPayload;  // what a group's array decodes into
  std::shared_ptr<const codec::avro::Schema> Schema;
};

using TypeRegistry = std::map<std::string, DataTypeConfig, std::less<>>;

// The registry's keys, as error texts list them.
inline constexpr std::string_view kSupportedDataTypes = "ArchiveLogPayload,DataPoint";

// "ArchiveLogPayload" and "DataPoint". A schema that does not parse ends the process.
TypeRegistry InitTypeRegistry(runtime::Logger& logger);

// A JSON array of records of `kind` in their JSON form; null and "[]" give no record.
Result<std::vector<Record>> DecodeRecords(DataKind kind, std::string_view json);

// The record's own JSON form.
void WriteRecordJson(codec::JsonWriter& w, const Record& record);
// The same for a producer's record; a null record is an error.
Result<void> WriteRecordJson(codec::JsonWriter& w, const model::CompactRecordPtr& record);

// Encodes the record under its type's schema into the container's current block.
Result<void> AppendRecord(codec::avro::ContainerWriter& writer, const Record& record,
                          std::string& scratch);

}  // namespace fq::compaction
