// A Parquet reader for files from outside: the footer, data pages v1 and v2 and dictionary
// pages, PLAIN and dictionary values, RLE/bit-packed levels, the codecs UNCOMPRESSED, SNAPPY,
// GZIP and ZSTD. Rows are assembled for flat shapes: leaves at the top or inside one group,
// and maps of text (a group holding one repeated group of a key and a value leaf, the inner
// group named "key_value", "map" or otherwise), each node REQUIRED or OPTIONAL. Columns of
// other shapes are listed among the leaves but offered as no field.
//
// Every fault in the file (truncation, wrong magic, a footer or count beyond the data, a page
// above 64 MiB) is an error naming the file; nothing the file says is trusted for a size.
//
//   auto r = FileReader::OpenFile(path, 1 << 30);
//   const auto fields = {(*r)->FieldIndex("raw"), (*r)->FieldIndex("other_tags")};
//   while ((*r)->rows_left() > 0) auto rows = (*r)->ReadRows(fields, 1000);
//
// ReadRowViews reads the same rows without copying a byte: its cells point into the pages the
// reader holds, until its next read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fq/base/error.h"
#include "fq/codec/parquet/format.h"

namespace fq::codec::parquet {

inline constexpr int64_t kMaxPageSize = int64_t{64} << 20;

// Reads a file's metadata from its footer bytes, and a page header from the start of `bytes`
// (`size` receives the header's length).
Result<FileMetaData> ParseFileMetaData(std::string_view bytes);
Result<PageHeader> ParsePageHeader(std::string_view bytes, size_t* size);

struct Leaf {
  std::vector<std::string> path;  // the names from the root's child down to the leaf
  Type type = Type::kByteArray;
  int32_t type_length = 0;
  int16_t max_def = 0;
  int16_t max_rep = 0;
  std::optional<ConvertedType> converted;
  std::optional<TimeUnit> unit;  // of a timestamp leaf
};

// A field rows can be read in: "name" at the top, "group.name" inside one group, or a map.
struct RowField {
  std::string name;
  bool is_map = false;
  size_t leaf = 0;        // the leaf; a map's key leaf
  size_t value_leaf = 0;  // a map's value leaf
  int16_t map_def = 0;    // the definition level a present (even empty) map reaches
};

// One field of one row. `present` is false for a null (or a value in a map entry left null).
struct Cell {
  bool present = false;
  int64_t i = 0;  // INT32, INT64, BOOLEAN (0 or 1)
  double d = 0;   // FLOAT, DOUBLE
  std::string bytes;  // BYTE_ARRAY, FIXED_LEN_BYTE_ARRAY, INT96
  std::vector<std::pair<std::string, std::string>> entries;  // a map's, in file order
};

// One field of one row as ReadRowViews gives it: `bytes` and a map's entries point into the
// reader's pages.
struct CellView {
  bool present = false;
  int64_t i = 0;
  double d = 0;
  std::string_view bytes;
  size_t first_entry = 0;  // a map's entries: RowViews::entries[first_entry, + entry_count)
  size_t entry_count = 0;
};

// Rows of ReadRowViews, field after field: `rows` cells of the first field, then of the next.
// Valid until the reader's next read, its destruction, or the next ReadRowViews into the same
// RowViews.
struct RowViews {
  size_t rows = 0;
  size_t width = 0;  // fields
  std::vector<CellView> cells;
  std::vector<std::pair<std::string_view, std::string_view>> entries;

  const CellView& at(size_t row, size_t field) const { return cells[field * rows + row]; }
  // The `rows` cells of one field.
  const CellView* column(size_t field) const { return cells.data() + field * rows; }
};

// The levels and non-null values of one column chunk.
struct ColumnValues {
  std::vector<int16_t> defs;  // empty when the leaf's max definition level is 0
  std::vector<int16_t> reps;  // empty when its max repetition level is 0
  int64_t levels = 0;         // level entries (values and nulls)
  std::vector<int64_t> ints;
  std::vector<double> floats;
  std::vector<std::string> bytes;
};

class FileReader {
 public:
  // `data` is the whole file; `name` names it in errors.
  static Result<std::unique_ptr<FileReader>> Open(std::string name, std::string data);
  // Maps the file read-only (refusing one above `max_bytes`): only the pages the columns read
  // are brought in. The file must not shrink while the reader is open.
  static Result<std::unique_ptr<FileReader>> OpenFile(const std::string& path, int64_t max_bytes);
  ~FileReader();

  const std::string& name() const;
  const FileMetaData& metadata() const;
  const std::vector<Leaf>& leaves() const;
  const std::vector<RowField>& fields() const;
  // The index in fields() of a field, or none.
  std::optional<size_t> FieldIndex(std::string_view name) const;
  int64_t num_rows() const;
  int64_t rows_left() const;

  // The next `n` rows (fewer at the end of the file), each with one cell per given field.
  // A failed read leaves the position where it was.
  Result<std::vector<std::vector<Cell>>> ReadRows(const std::vector<size_t>& fields, int64_t n);
  // The same rows into `out` (replacing what it held), their bytes not copied.
  Result<void> ReadRowViews(const std::vector<size_t>& fields, int64_t n, RowViews& out);
  // One leaf's column chunk in one row group.
  Result<ColumnValues> ReadColumn(size_t row_group, size_t leaf) const;

  struct State;

 private:
  explicit FileReader(std::unique_ptr<State> s);
  static Result<std::unique_ptr<FileReader>> OpenState(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

namespace internal {
// A page's `size` bytes once decompressed: the stored bytes themselves when uncompressed, else
// a page added to `pages`.
Result<std::string_view> DecompressPage(Codec codec, std::string_view in, int64_t size,
                                        std::vector<std::unique_ptr<std::string>>& pages);
}  // namespace internal

}  // namespace fq::codec::parquet
