// A Parquet file writer with a typed column API: data pages v1, PLAIN values, RLE/bit-packed
// levels, the codecs UNCOMPRESSED, SNAPPY, GZIP and ZSTD, and each column chunk's statistics
// (null count, minimum and maximum) in its metadata unless its field asks for none.
//
//   parquet::Schema schema;
//   schema.Int64("timestamp", parquet::ConvertedType::kTimestampMillis)
//       .Text("raw")                         // BYTE_ARRAY UTF8: text is made valid UTF-8
//       .Group("tags", parquet::Schema().Binary("pod"))
//       .StringMap("fields");
//   auto w = parquet::FileWriter::Open(&sink, schema, {.codec = parquet::Codec::kSnappy});
//   // One row: every leaf in schema order; a map gives its entries between BeginMap and EndMap.
//   (*w)->Int64(1700000000000); (*w)->Bytes("line"); (*w)->Bytes("pod-1");
//   (*w)->BeginMap(); (*w)->MapEntry("level", "info"); (*w)->EndMap();
//   (*w)->EndRow();
//   (*w)->Close();                          // last row group and footer
//
// Opening writes the magic "PAR1" at once. Rows are buffered and written as a row group when
// their encoded size reaches the row-group size; pages are cut at row boundaries once they
// reach the page size. Every node is required, except the repeated entries of a map.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/error.h"
#include "fq/codec/compress/sink.h"
#include "fq/codec/parquet/format.h"

namespace fq::codec::parquet {

inline constexpr int64_t kDefaultPageSize = 8 * 1024;
inline constexpr int64_t kDefaultRowGroupSize = int64_t{128} << 20;

class Schema {
 public:
  // Leaves.
  Schema& Int64(std::string name, std::optional<ConvertedType> annotation = std::nullopt);
  Schema& Int32(std::string name);
  Schema& Bool(std::string name);
  Schema& Float(std::string name);
  Schema& Double(std::string name);
  // BYTE_ARRAY annotated UTF8; the writer replaces invalid UTF-8 by U+FFFD.
  Schema& Text(std::string name);
  // BYTE_ARRAY without an annotation; bytes are written as given.
  Schema& Binary(std::string name);
  // A required group of the children's fields.
  Schema& Group(std::string name, const Schema& children);
  // A MAP of UTF8 keys to UTF8 values (two leaves: "<name>.key_value.key" and ".value").
  Schema& StringMap(std::string name);
  // The field added last (a leaf, or both leaves of a map) keeps no statistics: for long or
  // varied values, whose minimum and maximum would only weigh on the footer.
  Schema& NoStats();

  // The flattened elements under a root named `root_name`, depth first, as the footer keeps
  // them.
  std::vector<SchemaElement> Elements(std::string_view root_name = "schema") const;
  size_t LeafCount() const;

  struct Field;
  const std::vector<std::shared_ptr<const Field>>& fields() const { return fields_; }

 private:
  std::vector<std::shared_ptr<const Field>> fields_;
};

struct WriterOptions {
  Codec codec = Codec::kSnappy;
  int64_t page_size = kDefaultPageSize;
  // 0 or less keeps the default.
  int64_t row_group_size = kDefaultRowGroupSize;
  std::string created_by = "fernquill";
};

class FileWriter {
 public:
  // Fails for a codec it does not write and when the magic cannot be written.
  static Result<std::unique_ptr<FileWriter>> Open(ByteSink* out, const Schema& schema,
                                                  WriterOptions options);
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // The value of the next leaf of the current row. A value of the wrong type for its leaf, or
  // one beyond the row's last leaf, makes EndRow fail.
  void Int64(int64_t v);
  void Int32(int32_t v);
  void Bool(bool v);
  void Float(float v);
  void Double(double v);
  void Bytes(std::string_view v);
  // The values of the next leaves, one each, as Bytes gives them one by one.
  void Bytes(std::span<const std::string_view> values);
  // The entries of the map at the next two leaves; an empty map is BeginMap then EndMap.
  void BeginMap();
  void MapEntry(std::string_view key, std::string_view value);
  void EndMap();

  // Completes the row: every leaf must have its value. A refused row leaves nothing behind.
  // Writes a row group once the buffered rows reach the row-group size.
  Result<void> EndRow();
  // Writes the buffered rows as the last row group, then the footer. The writer is spent then.
  Result<void> Close();

  int64_t rows() const;
  const WriterOptions& options() const;

  struct State;

 private:
  explicit FileWriter(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// Appends `v` with every invalid UTF-8 sequence replaced by U+FFFD.
void AppendValidUtf8(std::string& out, std::string_view v);

}  // namespace fq::codec::parquet
