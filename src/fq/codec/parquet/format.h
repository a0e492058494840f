// The Parquet file metadata as records, with the format's field numbers, and their Thrift
// compact-protocol form. Only what this project writes or reads is declared; the reader skips
// the rest (reader.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fq/base/error.h"

namespace fq::codec::parquet {

inline constexpr std::string_view kMagic = "PAR1";

enum class Type : int32_t {
  kBoolean = 0,
  kInt32 = 1,
  kInt64 = 2,
  kInt96 = 3,
  kFloat = 4,
  kDouble = 5,
  kByteArray = 6,
  kFixedLenByteArray = 7,
};

enum class ConvertedType : int32_t {
  kUtf8 = 0,
  kMap = 1,
  kMapKeyValue = 2,
  kList = 3,
  kTimestampMillis = 9,
  kTimestampMicros = 10,
};

enum class Repetition : int32_t { kRequired = 0, kOptional = 1, kRepeated = 2 };

// A timestamp's unit, from its converted or logical type.
enum class TimeUnit : int32_t { kMillis = 1, kMicros = 2, kNanos = 3 };

enum class Encoding : int32_t {
  kPlain = 0,
  kPlainDictionary = 2,
  kRle = 3,
  kBitPacked = 4,
  kRleDictionary = 8,
};

enum class Codec : int32_t {
  kUncompressed = 0,
  kSnappy = 1,
  kGzip = 2,
  kLzo = 3,
  kBrotli = 4,
  kLz4 = 5,
  kZstd = 6,
  kLz4Raw = 7,
};

enum class PageType : int32_t {
  kDataPage = 0,
  kIndexPage = 1,
  kDictionaryPage = 2,
  kDataPageV2 = 3,
};

struct SchemaElement {                             // field ids
  std::optional<Type> type;                        // 1
  std::optional<int32_t> type_length;              // 2
  std::optional<Repetition> repetition_type;       // 3
  std::string name;                                // 4
  std::optional<int32_t> num_children;             // 5
  std::optional<ConvertedType> converted_type;     // 6
  std::optional<TimeUnit> timestamp_unit;          // 10 (the logical type's timestamp unit)
};

struct DataPageHeader {
  int32_t num_values = 0;                                 // 1
  Encoding encoding = Encoding::kPlain;                   // 2
  Encoding definition_level_encoding = Encoding::kRle;    // 3
  Encoding repetition_level_encoding = Encoding::kRle;    // 4
};

struct DictionaryPageHeader {
  int32_t num_values = 0;                  // 1
  Encoding encoding = Encoding::kPlain;    // 2
  std::optional<bool> is_sorted;           // 3
};

struct DataPageHeaderV2 {
  int32_t num_values = 0;                      // 1
  int32_t num_nulls = 0;                       // 2
  int32_t num_rows = 0;                        // 3
  Encoding encoding = Encoding::kPlain;        // 4
  int32_t definition_levels_byte_length = 0;   // 5
  int32_t repetition_levels_byte_length = 0;   // 6
  std::optional<bool> is_compressed;           // 7 (true when absent)
};

struct PageHeader {
  PageType type = PageType::kDataPage;           // 1
  int32_t uncompressed_page_size = 0;            // 2
  int32_t compressed_page_size = 0;              // 3
  std::optional<int32_t> crc;                    // 4
  std::optional<DataPageHeader> data_page_header;  // 5
  std::optional<DictionaryPageHeader> dictionary_page_header;  // 7
  std::optional<DataPageHeaderV2> data_page_header_v2;         // 8
};

struct KeyValue {
  std::string key;                   // 1
  std::optional<std::string> value;  // 2
};

// What a column chunk holds, for readers that skip chunks by value. min_value and max_value are
// in the column's type-defined order (the footer's column orders say so); min and max, the older
// fields, only for types whose signed order is that order.
struct Statistics {
  std::optional<std::string> max;        // 1
  std::optional<std::string> min;        // 2
  std::optional<int64_t> null_count;     // 3
  std::optional<std::string> max_value;  // 5
  std::optional<std::string> min_value;  // 6
};

struct ColumnMetaData {
  Type type = Type::kByteArray;           // 1
  std::vector<Encoding> encodings;        // 2
  std::vector<std::string> path_in_schema;  // 3
  Codec codec = Codec::kUncompressed;     // 4
  int64_t num_values = 0;                 // 5
  int64_t total_uncompressed_size = 0;    // 6
  int64_t total_compressed_size = 0;      // 7
  int64_t data_page_offset = 0;           // 9
  std::optional<int64_t> index_page_offset;       // 10
  std::optional<int64_t> dictionary_page_offset;  // 11
  std::optional<Statistics> statistics;           // 12
};

struct ColumnChunk {
  std::optional<std::string> file_path;    // 1
  int64_t file_offset = 0;                 // 2
  std::optional<ColumnMetaData> meta_data;  // 3
};

struct RowGroup {
  std::vector<ColumnChunk> columns;             // 1
  int64_t total_byte_size = 0;                  // 2
  int64_t num_rows = 0;                         // 3
  std::optional<int64_t> file_offset;           // 5
  std::optional<int64_t> total_compressed_size;  // 6
  std::optional<int16_t> ordinal;               // 7
};

struct FileMetaData {
  int32_t version = 1;                         // 1
  std::vector<SchemaElement> schema;           // 2
  int64_t num_rows = 0;                        // 3
  std::vector<RowGroup> row_groups;            // 4
  std::vector<KeyValue> key_value_metadata;    // 5 (left out when empty)
  std::optional<std::string> created_by;       // 6
  // One entry per leaf column, each the type-defined order (TYPE_ORDER); left out when 0.
  int32_t type_defined_column_orders = 0;  // 7
};

// The compact-protocol bytes of a record.
Result<std::string> Serialize(const PageHeader& header);
Result<std::string> Serialize(const FileMetaData& metadata);

}  // namespace fq::codec::parquet
