// The Parquet reader: its own writer's files under every codec and in several row groups, files
// written by DuckDB (dictionary pages, nulls, structs, maps) and by hyparquet-writer (data
// pages v2), pages made by hand, and broken files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <snappy.h>
#include <zstd.h>

#include <functional>
#include <string>
#include <vector>

#include "fq/base/format.h"
#include "fq/codec/compress/sink.h"
#include "fq/codec/parquet/reader.h"
#include "fq/codec/parquet/writer.h"
#include "support/peers.h"
#include "support/temp_dir.h"

namespace fq::codec::parquet {
namespace {

using ::testing::HasSubstr;

// Ten fields for the reader but eleven leaves in the file: the group gives grp.a and grp.b, while
// the map is one field over a key leaf and a value leaf. The writer takes values by position, so
// OwnFile has to follow this order exactly; a change here needs the same change there and in the
// column numbers that ReadsItsOwnFiles checks.
Schema OwnSchema() {
  Schema s;
  s.Int64("ts", ConvertedType::kTimestampMillis)
      .Int32("n32")
      .Bool("flag")
      .Float("f32")
      .Double("f64")
      .Text("text")
      .Binary("bin")
      .Group("grp", Schema().Binary("a").Int64("b"))
      .StringMap("attrs");
  return s;
}

// This is what gets written, not what a text leaf gives back: in row 1 the byte 0xff is no valid
// UTF-8, and the reader returns U+FFFD in its place. Tests that compare text have to treat row 1
// apart.
std::string Text(int i) { return i == 1 ? std::string("bad \xff byte") : Sprintf("text-%d", i); }

// Builds a whole file in memory. Failures are reported with EXPECT because ASSERT returns without
// a value and so cannot be used in a function that returns a string.
std::string OwnFile(Codec codec, int rows, int64_t row_group) {
  std::string bytes;
  StringSink sink(&bytes);
  auto w = FileWriter::Open(&sink, OwnSchema(), {.codec = codec, .row_group_size = row_group});
  EXPECT_TRUE(w);
  for (int i = 0; i < rows; ++i) {
    auto& f = **w;
    f.Int64(1700000000000 + i);
    f.Int32(-i);
    f.Bool(i % 3 == 0);
    // Halves and quarters of these small numbers are exact in binary, in float as in double, so
    // the tests can compare with plain equality.
    f.Float(static_cast<float>(i) + 0.5f);
    f.Double(i * 0.25);
    f.Bytes(Text(i));
    f.Bytes(Sprintf("bin-%d", i));
    f.Bytes(Sprintf("a-%d", i));
    f.Int64(i * 1000);
    // The map column needs its BeginMap and EndMap even when the row has no entries. Row 5 has
    // none (5 % 5 = 0); row 7 has two, k0=v7 and k1=v8.
    f.BeginMap();
    for (int k = 0; k < i % 5; ++k) f.MapEntry(Sprintf("k%d", k), Sprintf("v%d", i + k));
    f.EndMap();
    EXPECT_TRUE(f.EndRow());
  }
  // The footer is written by Close, so `bytes` is no readable file before this call. The sink
  // points at `bytes`, which therefore has to stay in place until the writer is done.
  EXPECT_TRUE((*w)->Close());
  return bytes;
}

// Every field, in the reader's order.
std::vector<size_t> All(const FileReader& r) {
  std::vector<size_t> f;
  for (size_t i = 0; i < r.fields().size(); ++i) f.push_back(i);
  return f;
}

// Reads from wherever the reader stands to the end of the file, so a test may read some rows
// itself first. `sizes`, when given, gets the length of each batch.
std::vector<std::vector<Cell>> ReadAll(FileReader& r, const std::vector<size_t>& fields,
                                       int64_t batch, std::vector<size_t>* sizes = nullptr) {
  std::vector<std::vector<Cell>> rows;
  while (r.rows_left() > 0) {
    auto b = r.ReadRows(fields, batch);
    EXPECT_TRUE(b) << b.error().message();
    // A failed read leaves rows_left as it was, so without this break the loop would repeat the
    // same failure forever. An empty batch would do the same.
    if (!b || b->empty()) break;
    if (sizes != nullptr) sizes->push_back(b->size());
    for (auto& row : *b) rows.push_back(std::move(row));
  }
  return rows;
}

// Reads a file twice, in batches of `batch` rows that straddle its row groups: once by ReadRows
// alone, once by ReadRowViews and ReadRows in turn on one reader. Each batch's views, checked
// before the next read, give what ReadRows gives, and the two reads go on from the same place.
void ExpectViewsGiveTheRows(const std::function<Result<std::unique_ptr<FileReader>>()>& open,
                            const std::vector<size_t>& fields, int64_t batch) {
  SCOPED_TRACE(Sprintf("batch %d", batch));
  auto a = open();
  auto b = open();
  // ASSERT leaves only this helper, not the test that called it; the caller goes on with its next
  // batch size.
  ASSERT_TRUE(a && b);
  // Reader `a` supplies the expected rows through ReadRows alone; `b` is the reader under test.
  // They are opened separately because each keeps its own position.
  const auto rows = ReadAll(**a, fields, batch);
  ASSERT_EQ(static_cast<int64_t>(rows.size()), (*b)->num_rows());
  size_t at = 0;
  // One RowViews serves all the turns, so anything left over from an earlier batch would show up
  // as a wrong cell or a wrong entry in a later one.
  RowViews views;
  // Even turns read views, odd turns read cells. With 2,500 rows and batches of 1,000, views give
  // rows 0 to 999, cells give 1000 to 1999 and views give the last 500. A batch of 5,000 takes the
  // whole file in turn 0, by views only.
  for (int turn = 0; (*b)->rows_left() > 0; ++turn) {
    if (turn % 2 == 1) {
      auto cells = (*b)->ReadRows(fields, batch);
      ASSERT_TRUE(cells) << cells.error().message();
      for (const auto& row : *cells) {
        ASSERT_LT(at, rows.size());
        for (size_t f = 0; f < fields.size(); ++f) {
          EXPECT_EQ(row[f].bytes, rows[at][f].bytes) << at;
          EXPECT_EQ(row[f].entries, rows[at][f].entries) << at;
        }
        ++at;
      }
      continue;
    }
    auto r = (*b)->ReadRowViews(fields, batch, views);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(views.width, fields.size());
    // This holds for an empty field list too: the batch then has a width of 0 but still counts its
    // rows. A successful read of no rows would leave rows_left unchanged and the loop without an
    // end.
    ASSERT_GT(views.rows, 0u);
    for (size_t k = 0; k < views.rows; ++k, ++at) {
      ASSERT_LT(at, rows.size());
      // `f` is a position in the requested list, not a field number of the file: for the list
      // {attrs, 0}, f = 0 is the map and f = 1 is the file's first field.
      for (size_t f = 0; f < fields.size(); ++f) {
        const CellView& v = views.at(k, f);
        const Cell& c = rows[at][f];
        EXPECT_EQ(v.present, c.present) << at << " " << f;
        EXPECT_EQ(v.i, c.i) << at << " " << f;
        EXPECT_EQ(v.d, c.d) << at << " " << f;
        EXPECT_EQ(v.bytes, c.bytes) << at << " " << f;
        std::vector<std::pair<std::string, std::string>> entries;
        // The entries of the whole batch stand in one shared array, and each map cell names its
        // slice of it by a start and a count. They are copied into pairs of strings here to be
        // compared with the cell's own list.
        for (size_t e = v.first_entry; e < v.first_entry + v.entry_count; ++e) {
          entries.emplace_back(views.entries[e]);
        }
        EXPECT_EQ(entries, c.entries) << at << " " << f;
      }
    }
  }
  // Together the two kinds of read must cover each row once; a position lost at a switch from one
  // to the other would show up here or in the cells above.
  EXPECT_EQ(at, rows.size());
}

TEST(ParquetReader, ViewsGiveWhatRowsGive) {
  test::TempDir dir("parquet-views");
  for (Codec codec : {Codec::kUncompressed, Codec::kSnappy, Codec::kGzip, Codec::kZstd}) {
    SCOPED_TRACE(static_cast<int>(codec));
    // The row groups are cut at about 16 KiB, so the larger batches have to be put together from
    // several of them.
    const std::string bytes = OwnFile(codec, 2500, 16 * 1024);
    const std::string path = dir.Path(Sprintf("own-%d.parquet", static_cast<int>(codec)));
    test::WriteFile(path, bytes);
    // Each call opens a fresh reader at row 0, as ExpectViewsGiveTheRows needs two. The lambdas
    // capture by reference, so they are good only within this turn of the loop, while `bytes` and
    // `path` live.
    auto in_memory = [&] { return FileReader::Open("own.parquet", bytes); };
    // Uncompressed pages are read where they stand, in the mapping.
    auto mapped = [&] { return FileReader::OpenFile(path, 1 << 26); };
    // The probe is never read from; it only gives the row group count and the field numbers.
    auto probe = in_memory();
    ASSERT_TRUE(probe);
    EXPECT_GT((*probe)->metadata().row_groups.size(), 2u);
    // One row at a time, a size that divides neither 2,500 nor 1,000, a size that spans row
    // groups, and one larger than the file.
    for (int64_t batch : {1, 7, 1000, 5000}) {
      ExpectViewsGiveTheRows(in_memory, All(**probe), batch);
      ExpectViewsGiveTheRows(mapped, All(**probe), batch);
    }
    // Fewer fields, in another order, and none.
    ExpectViewsGiveTheRows(in_memory, {*(*probe)->FieldIndex("attrs"), 0}, 333);
    // With no fields there are no cells to compare, so what is tested is that rows are still
    // counted and the position still moves.
    ExpectViewsGiveTheRows(in_memory, {}, 1000);
  }
}

// A compressed page comes back at its own length whatever room its string grew to: the short
// pages (16 bytes and more, past a string's inline room) are where that room differs.
TEST(ParquetReader, DecompressedPagesKeepTheirExactLength) {
  for (Codec codec : {Codec::kSnappy, Codec::kZstd}) {
    // Sizes from 0 to 100 cover both sides of the 16-byte mark named above, one byte at a time.
    for (size_t size = 0; size <= 100; ++size) {
      SCOPED_TRACE(Sprintf("codec %d, %d bytes", static_cast<int>(codec), size));
      std::string plain;
      // The letters repeat after 23 bytes, so the longer inputs hold repeats to compress and a
      // shifted or cut result does not compare equal.
      for (size_t i = 0; i < size; ++i) plain.push_back(static_cast<char>('a' + i % 23));
      std::string packed;
      if (codec == Codec::kSnappy) {
        snappy::Compress(plain.data(), plain.size(), &packed);
      } else {
        // ZSTD_compressBound is the worst case, so compression cannot run out of room. The string
        // is cut to the real length afterwards; otherwise its unused zero bytes would be passed on
        // as part of the compressed page.
        packed.resize(ZSTD_compressBound(plain.size()));
        const size_t n = ZSTD_compress(packed.data(), packed.size(), plain.data(), plain.size(), 1);
        ASSERT_FALSE(ZSTD_isError(n));
        packed.resize(n);
      }
      // `pages` owns the decompressed strings and has to outlive the use of `page`.
      std::vector<std::unique_ptr<std::string>> pages;
      auto page = internal::DecompressPage(codec, packed, static_cast<int64_t>(size), pages);
      ASSERT_TRUE(page) << page.error().message();
      EXPECT_EQ(*page, plain);
      // An empty page is checked for its content alone; whether a string is kept for it is left
      // open.
      if (size > 0) {
        ASSERT_EQ(pages.size(), 1u);
        EXPECT_EQ(pages[0]->size(), size);
      }
    }
  }
}

TEST(ParquetReader, ReadsItsOwnFiles) {
  for (Codec codec : {Codec::kUncompressed, Codec::kSnappy, Codec::kGzip, Codec::kZstd}) {
    SCOPED_TRACE(static_cast<int>(codec));
    // The string returned by OwnFile is gone after this statement while the reader is used on, so
    // Open has to take the bytes over and not just look at them. Row groups of 512 bytes make even
    // the batches of 7 rows cross group borders.
    auto r = FileReader::Open("own.parquet", OwnFile(codec, 60, 512));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_GT((*r)->metadata().row_groups.size(), 2u);
    std::vector<std::string> names;
    for (const auto& f : (*r)->fields()) names.push_back(f.name);
    // Members of a group are named with a dot after the group's name, and the map appears once
    // under its own name, without its key and value leaves.
    EXPECT_EQ(names, (std::vector<std::string>{"ts", "n32", "flag", "f32", "f64", "text", "bin",
                                               "grp.a", "grp.b", "attrs"}));
    EXPECT_EQ((*r)->leaves()[0].unit, TimeUnit::kMillis);
    const auto rows = ReadAll(**r, All(**r), 7);
    ASSERT_EQ(rows.size(), 60u);
    for (int i = 0; i < 60; ++i) {
      const auto& row = rows[static_cast<size_t>(i)];
      // Ten cells for eleven leaves, since the map's two leaves meet in one cell.
      ASSERT_EQ(row.size(), 10u);
      EXPECT_EQ(row[0].i, 1700000000000 + i);
      EXPECT_EQ(row[1].i, -i);
      EXPECT_EQ(row[2].i, i % 3 == 0 ? 1 : 0);
      EXPECT_EQ(row[3].d, i + 0.5);
      EXPECT_EQ(row[4].d, i * 0.25);
      // Only the text leaf is repaired: in row 1 the single byte 0xff comes back as the three
      // bytes of U+FFFD.
      EXPECT_EQ(row[5].bytes, i == 1 ? "bad \xef\xbf\xbd byte" : Text(i));
      EXPECT_EQ(row[6].bytes, Sprintf("bin-%d", i));
      EXPECT_EQ(row[7].bytes, Sprintf("a-%d", i));
      EXPECT_EQ(row[8].i, i * 1000);
      // An empty map is present and has no entries, which is not the same as a null. Rows 0, 5, 10
      // and so on test that.
      EXPECT_TRUE(row[9].present);
      ASSERT_EQ(row[9].entries.size(), static_cast<size_t>(i % 5));
      for (int k = 0; k < i % 5; ++k) {
        EXPECT_EQ(row[9].entries[static_cast<size_t>(k)],
                  std::make_pair(Sprintf("k%d", k), Sprintf("v%d", i + k)));
      }
    }
  }
}

// Text leaves hold valid UTF-8 whatever the length and wherever a byte outside ASCII stands
// (in the first sixteen bytes, in a later block, in the last bytes); byte leaves keep every
// byte.
TEST(ParquetReader, TextComesBackValidAndBytesAsGiven) {
  // U+FFFD in UTF-8. It takes three bytes where the bad byte took one, so repaired text is longer
  // than the text given: 16 x, 0xff and 3 y go in as 20 bytes and come back as 22.
  const std::string fffd = "\xef\xbf\xbd";
  struct Case {
    std::string given;
    std::string text;  // what the text leaf reads back
  };
  // Lengths 15, 16 and 17 lie around the first sixteen-byte block. Valid two-byte characters stand
  // among the cases so that a repair which strikes at any byte outside ASCII would fail.
  const std::vector<Case> cases = {
      {"", ""},
      {"a", "a"},
      {std::string(15, 'x'), std::string(15, 'x')},
      {std::string(16, 'x'), std::string(16, 'x')},
      {std::string(17, 'x'), std::string(17, 'x')},
      {std::string(40, 'x'), std::string(40, 'x')},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {std::string(18, 'x') + "\xc3\xa9", std::string(18, 'x') + "\xc3\xa9"},
      {"\xff", fffd},
      {"\xff" + std::string(15, 'x'), fffd + std::string(15, 'x')},
      {std::string(16, 'x') + "\xff" + std::string(3, 'y'),
       std::string(16, 'x') + fffd + std::string(3, 'y')},
      {std::string(32, 'x') + "\xff", std::string(32, 'x') + fffd},
      {std::string(5, 'x') + "\xff", std::string(5, 'x') + fffd},
  };
  Schema schema;
  schema.Text("text").Binary("bin");
  std::string bytes;
  StringSink sink(&bytes);
  auto w = FileWriter::Open(&sink, schema, {.codec = Codec::kSnappy});
  ASSERT_TRUE(w);
  // Both columns get the same bytes, so any difference between them on reading comes from the
  // leaf's type.
  for (const auto& c : cases) {
    (*w)->Bytes(c.given);
    (*w)->Bytes(c.given);
    ASSERT_TRUE((*w)->EndRow());
  }
  ASSERT_TRUE((*w)->Close());
  auto r = FileReader::Open("text.parquet", bytes);
  ASSERT_TRUE(r) << r.error().message();
  const auto rows = ReadAll(**r, All(**r), 100);
  ASSERT_EQ(rows.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i][0].bytes, cases[i].text);
    EXPECT_EQ(rows[i][1].bytes, cases[i].given);
  }
}

TEST(ParquetReader, BatchesAndFieldChoices) {
  auto r = FileReader::Open("own.parquet", OwnFile(Codec::kSnappy, 2500, 16 * 1024));
  ASSERT_TRUE(r);
  std::vector<size_t> sizes;
  // FieldIndex gives an empty result for an unknown name, as checked below, so it may be
  // dereferenced only for names known to be in the file.
  const auto text = *(*r)->FieldIndex("text");
  const auto attrs = *(*r)->FieldIndex("attrs");
  // Fields may change between batches: the reader picks up where it stood.
  auto first = (*r)->ReadRows({text}, 1000);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1000u);
  EXPECT_EQ((*first)[999][0].bytes, "text-999");
  // `text` goes on after the 1,000 rows already read, while `attrs` has not been read yet and must
  // skip its first 1,000 rows to stay in step. The 1,500 rows left come as 1,000 and 500.
  const auto rest = ReadAll(**r, {attrs, text}, 1000, &sizes);
  EXPECT_EQ(sizes, (std::vector<size_t>{1000, 500}));
  EXPECT_EQ(rest[0][1].bytes, "text-1000");
  // Cells come in the order asked for, so 0 is attrs here and 1 is text. rest[0] is row 1000 of
  // the file, whose map is empty since 1000 % 5 = 0.
  EXPECT_EQ(rest[0][0].entries.size(), 0u);
  EXPECT_EQ(rest[1499][1].bytes, "text-2499");
  EXPECT_FALSE((*r)->FieldIndex("nope"));
  // Reading past the last row is no error: the result is a success with no rows.
  auto none = (*r)->ReadRows({text}, 10);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto empty = FileReader::Open("empty.parquet", OwnFile(Codec::kSnappy, 0, 0));
  // A file without rows is still a valid file and opens as one.
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ((*empty)->num_rows(), 0);
  EXPECT_EQ((*empty)->rows_left(), 0);
}

TEST(ParquetReader, FilesOnDisk) {
  test::TempDir dir("parquet-mapped");
  const std::string own = dir.Path("own.parquet");
  test::WriteFile(own, OwnFile(Codec::kSnappy, 2500, 16 * 1024));
  test::WriteFile(dir.Path("empty"), "");
  test::WriteFile(dir.Path("text"), "not parquet at all");
  // A file read from disk gives what its bytes give in memory.
  auto r = FileReader::OpenFile(own, 1 << 26);
  ASSERT_TRUE(r) << r.error().message();
  const auto rows = ReadAll(**r, {*(*r)->FieldIndex("text")}, 1000);
  ASSERT_EQ(rows.size(), 2500u);
  EXPECT_EQ(rows[2499][0].bytes, "text-2499");

  const struct {
    std::string path;
    // The largest file size OpenFile accepts, in bytes. The last case gives a good file with a
    // limit of 100, so its size alone gets it refused.
    int64_t max;
    std::string error;
  } cases[] = {
      {dir.Path("missing"), 1 << 26, "cannot open the file"},
      {dir.Path("empty"), 1 << 26, "not a Parquet file"},
      {dir.Path("text"), 1 << 26, "not a Parquet file"},
      {own, 100, "bytes is above 100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto bad = FileReader::OpenFile(c.path, c.max);
    ASSERT_FALSE(bad);
    EXPECT_THAT(bad.error().message(), ::testing::HasSubstr(c.error));
    // The message has to name the path as well as the cause, which holds for a missing file just
    // as for a bad one.
    EXPECT_THAT(bad.error().message(), ::testing::HasSubstr(c.path));
  }
}

// A file of one INT64 column "x" (OPTIONAL when `optional`) whose only page is given.
std::string OneColumnFile(const PageHeader& h, std::string_view body, int64_t rows,
                          bool optional = false, int64_t file_rows = -1) {
  // The layout is the opening magic, page header, page body, footer, footer length in four bytes,
  // closing magic. The opening magic takes 4 bytes, hence the offsets of 4 further down.
  std::string file(kMagic);
  auto header = Serialize(h);
  EXPECT_TRUE(header);
  file += *header;
  file += body;
  FileMetaData m;
  SchemaElement root;
  root.name = "schema";
  root.num_children = 1;
  SchemaElement x;
  x.name = "x";
  x.type = Type::kInt64;
  x.repetition_type = optional ? Repetition::kOptional : Repetition::kRequired;
  m.schema = {root, x};
  // A `file_rows` of -1 means the same count as the row group's; another value makes the footer
  // contradict its own row group.
  m.num_rows = file_rows >= 0 ? file_rows : rows;
  RowGroup g;
  g.num_rows = rows;
  ColumnChunk c;
  c.file_offset = 4;
  ColumnMetaData cm;
  cm.type = Type::kInt64;
  cm.encodings = {Encoding::kPlain};
  cm.path_in_schema = {"x"};
  cm.num_values = rows;
  // The chunk's size counts the page header along with the body. The body is stored uncompressed,
  // so both totals are the same.
  cm.total_compressed_size = static_cast<int64_t>(header->size() + body.size());
  cm.total_uncompressed_size = cm.total_compressed_size;
  cm.data_page_offset = 4;
  c.meta_data = cm;
  g.columns = {c};
  m.row_groups = {g};
  auto footer = Serialize(m);
  EXPECT_TRUE(footer);
  file += *footer;
  const auto n = static_cast<uint32_t>(footer->size());
  // The length goes out lowest byte first: 300, which is 0x12c, becomes 2c 01 00 00.
  for (int i = 0; i < 4; ++i) file.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  file += kMagic;
  return file;
}

// The PLAIN form of INT64 values: eight bytes each, lowest first, with nothing between them. The
// cast to unsigned keeps the shifts free of the sign; -9 becomes f7 and seven times ff.
std::string Int64s(std::initializer_list<int64_t> values) {
  std::string out;
  for (int64_t v : values) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xff));
  }
  return out;
}

TEST(ParquetReader, DataPageVersionTwoWithNulls) {
  // Three entries, the middle one null: definition levels 1, 0, 1 bit-packed (one group).
  const std::string levels("\x03\x05", 2);
  // Only the entries that are present have a stored value, so three entries need two values.
  const std::string values = Int64s({7, -9});
  PageHeader h;
  h.type = PageType::kDataPageV2;
  h.uncompressed_page_size = static_cast<int32_t>(levels.size() + values.size());
  h.compressed_page_size = h.uncompressed_page_size;
  DataPageHeaderV2 v2;
  // The value count includes the null; the reader has to take the nulls off to know how many
  // values follow.
  v2.num_values = 3;
  v2.num_nulls = 1;
  v2.num_rows = 3;
  v2.encoding = Encoding::kPlain;
  // In version 2 the header carries the levels' length and no length stands before the levels
  // themselves. The column is not repeated, so it has no repetition levels.
  v2.definition_levels_byte_length = static_cast<int32_t>(levels.size());
  v2.repetition_levels_byte_length = 0;
  v2.is_compressed = false;
  h.data_page_header_v2 = v2;
  auto r = FileReader::Open("v2.parquet", OneColumnFile(h, levels + values, 3, true));
  ASSERT_TRUE(r) << r.error().message();
  const auto rows = ReadAll(**r, {0}, 10);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_TRUE(rows[0][0].present);
  EXPECT_EQ(rows[0][0].i, 7);
  EXPECT_FALSE(rows[1][0].present);
  // The null must use up no stored value, or -9 would land in row 1.
  EXPECT_EQ(rows[2][0].i, -9);
}

// The file with the first byte of its footer made an unknown field type.
std::string Garbled(std::string file) {
  // Only the two low bytes of the footer's length are read, so the footer has to be shorter than
  // 65,536 bytes. In a file of 1,000 bytes with a footer of 300, the length stands at 992 and the
  // footer begins at 692.
  const uint32_t n = static_cast<uint8_t>(file[file.size() - 8]) |
                     static_cast<uint32_t>(static_cast<uint8_t>(file[file.size() - 7])) << 8;
  file[file.size() - 8 - n] = '\x1f';
  return file;
}

// A footer whose schema list holds `n` empty elements: one byte each in the file.
std::string ManyEmptySchemaElements(uint32_t n) {
  std::string meta = "\x29\xfc";  // field 2 (schema), a list of structs with its size after
  // The count is a varint: seven bits a byte, lowest first, with the high bit set while more
  // follow. 4,000,001 becomes 81 92 f4 01.
  for (uint32_t v = n; ; v >>= 7) {
    if (v < 0x80) {
      meta.push_back(static_cast<char>(v));
      break;
    }
    meta.push_back(static_cast<char>((v & 0x7f) | 0x80));
  }
  // A zero byte ends a struct in Thrift's compact form, so each one here is a whole element
  // without fields. The single zero after them ends the metadata itself.
  meta.append(n, '\0');
  meta.push_back('\0');
  const auto len = static_cast<uint32_t>(meta.size());
  std::string file = "PAR1" + meta;
  for (int i = 0; i < 4; ++i) file.push_back(static_cast<char>((len >> (8 * i)) & 0xff));
  return file + "PAR1";
}

TEST(ParquetReader, BrokenFilesGiveErrorsNamingThem) {
  const std::string good = OwnFile(Codec::kSnappy, 5, 0);
  PageHeader big;
  big.type = PageType::kDataPage;
  // 68,157,440 bytes, above the limit of 67,108,864. The body is just 8 bytes, so the claim in the
  // header has to be enough for a refusal.
  big.uncompressed_page_size = 65 << 20;
  big.compressed_page_size = 8;
  big.data_page_header = DataPageHeader{.num_values = 1};
  // A sound page of one value. What is wrong in the cases that use it is the metadata around it: a
  // file said to hold 5 rows over a group of 1, or a column said to hold 2 values.
  PageHeader short_page;
  short_page.type = PageType::kDataPage;
  short_page.uncompressed_page_size = 8;
  short_page.compressed_page_size = 8;
  short_page.data_page_header = DataPageHeader{.num_values = 1};
  const struct Case {
    const char* name;
    std::string file;
    const char* error;
    // True when the footer alone shows the fault, so Open refuses the file; false when it lies in
    // a page, which is looked at only when rows are read.
    bool at_open;
  } cases[] = {
      {"empty", "", "not a Parquet file", true},
      {"truncated", good.substr(0, good.size() - 3), "not a Parquet file", true},
      {"wrong magic", "PAR0" + good.substr(4), "not a Parquet file", true},
      {"footer beyond the file",
       good.substr(0, good.size() - 8) + std::string("\xff\xff\x00\x00", 4) + "PAR1",
       "a footer of 65535 bytes", true},
      {"footer garbled", Garbled(good), "bad file metadata", true},
      {"millions of empty schema elements", ManyEmptySchemaElements(4'000'001),
       "more than the 4000000 records a reader takes", true},
      {"more rows than the groups hold", OneColumnFile(short_page, Int64s({1}), 1, false, 5),
       "the row groups hold 1 rows, the file says 5", true},
      {"values beyond the data", OneColumnFile(short_page, Int64s({1}), 2), "ends before its values",
       false},
      {"a page above 64 MiB", OneColumnFile(big, Int64s({1}), 1), "is beyond 67108864", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = FileReader::Open("broken.parquet", c.file);
    if (c.at_open) {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().message(), HasSubstr("broken.parquet: "));
      EXPECT_THAT(r.error().message(), HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    auto rows = (*r)->ReadRows({0}, 10);
    ASSERT_FALSE(rows);
    EXPECT_THAT(rows.error().message(), HasSubstr("broken.parquet: "));
    EXPECT_THAT(rows.error().message(), HasSubstr(c.error));
    EXPECT_EQ((*r)->rows_left(), (*r)->num_rows()) << "a failed read moves nothing";
  }
}

// DuckDB's files: 2,500 rows in row groups of 1,000, dictionary-encoded text, nulls, a struct
// and a map, under each codec.
TEST(ParquetReader, ReadsDuckdbFiles) {
  FQ_REQUIRE_PEER(test::FindNodePeer("@duckdb/node-api"), "node with @duckdb/node-api (tests/peers)");
  test::TempDir dir("parquet-read");
  auto w = test::RunNodeScript(R"JS(
const duckdb = require('@duckdb/node-api');
(async () => {
  const db = await duckdb.DuckDBInstance.create(':memory:');
  const con = await db.connect();
  for (const codec of ['uncompressed', 'snappy', 'gzip', 'zstd']) {
    await con.run(`COPY (
      SELECT make_timestamp(1700000000000000 + i * 1000) AS timestamp,
             'tag-' || (i % 3) AS tag,
             CASE WHEN i % 5 = 0 THEN NULL ELSE 'raw ' || i END AS raw,
             i::BIGINT AS length,
             {'ecs_cluster': 'c' || (i % 2), 'k8s_pod_name': 'p' || i} AS custom_source_tags,
             CASE WHEN i % 4 = 0 THEN MAP {}::MAP(VARCHAR, VARCHAR)
                  ELSE MAP {'a': 'x' || i, 'b': 'y'} END AS other_tags
      FROM range(2500) t(i))
      TO '${process.argv[2]}/${codec}.parquet'
      (FORMAT PARQUET, COMPRESSION ${codec}, ROW_GROUP_SIZE 1000)`);
  }
})().catch((e) => { console.error(e); process.exit(1); });
)JS",
                               dir.path().string());
  // The script exits with 1 on any exception, so a failed COPY stops the test here with DuckDB's
  // message instead of as a missing file later.
  ASSERT_EQ(w.exit_code, 0) << w.output;
  for (const char* codec : {"uncompressed", "snappy", "gzip", "zstd"}) {
    SCOPED_TRACE(codec);
    auto r = FileReader::OpenFile(dir.Path(std::string(codec) + ".parquet"), 1 << 26);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)->num_rows(), 2500);
    // Just a lower bound, since the exact cuts between row groups are DuckDB's to make.
    EXPECT_GE((*r)->metadata().row_groups.size(), 2u);
    std::vector<size_t> fields;
    for (const char* name : {"timestamp", "tag", "raw", "length", "custom_source_tags.ecs_cluster",
                             "custom_source_tags.k8s_pod_name", "other_tags"}) {
      // Looking fields up by name frees the test from the file's column order; the cell numbers
      // below follow this list.
      auto f = (*r)->FieldIndex(name);
      ASSERT_TRUE(f) << name;
      fields.push_back(*f);
    }
    // A field points to its leaf by number, and the time unit is kept on the leaf.
    EXPECT_EQ((*r)->leaves()[(*r)->fields()[fields[0]].leaf].unit, TimeUnit::kMicros);
    std::vector<size_t> sizes;
    const auto rows = ReadAll(**r, fields, 1000, &sizes);
    EXPECT_EQ(sizes, (std::vector<size_t>{1000, 1000, 500}));
    // Dictionary pages, nulls and maps by views too.
    const std::string path = dir.Path(std::string(codec) + ".parquet");
    ExpectViewsGiveTheRows([&] { return FileReader::OpenFile(path, 1 << 26); }, fields, 300);
    ASSERT_EQ(rows.size(), 2500u);
    // Rows 0, 5 and 1000 have a null `raw`, rows 0, 4 and 1000 have an empty map, 999 and 1000 lie
    // on either side of a batch border, and 2499 is the last row.
    for (int i : {0, 1, 4, 5, 999, 1000, 2499}) {
      const auto& row = rows[static_cast<size_t>(i)];
      EXPECT_EQ(row[0].i, 1700000000000000 + int64_t{i} * 1000) << i;
      EXPECT_EQ(row[1].bytes, Sprintf("tag-%d", i % 3)) << i;
      EXPECT_EQ(row[2].present, i % 5 != 0) << i;
      if (i % 5 != 0) {
        EXPECT_EQ(row[2].bytes, Sprintf("raw %d", i)) << i;
      }
      EXPECT_EQ(row[3].i, i);
      EXPECT_EQ(row[4].bytes, Sprintf("c%d", i % 2));
      EXPECT_EQ(row[5].bytes, Sprintf("p%d", i));
      if (i % 4 == 0) {
        EXPECT_TRUE(row[6].entries.empty()) << i;
      } else {
        EXPECT_EQ(row[6].entries,
                  (std::vector<std::pair<std::string, std::string>>{{"a", Sprintf("x%d", i)},
                                                                    {"b", "y"}}))
            << i;
      }
    }
  }
}

// hyparquet-writer writes data pages v2 and dictionary pages.
TEST(ParquetReader, ReadsHyparquetWriterFiles) {
  FQ_REQUIRE_PEER(test::FindNodePeer("hyparquet-writer"), "node with hyparquet-writer (tests/peers)");
  test::TempDir dir("parquet-read");
  const std::string path = dir.Path("h.parquet");
  auto w = test::RunNodeScript(R"JS(
(async () => {
  const { parquetWriteFile } = await import('hyparquet-writer');
  const n = 2500;
  const range = (f) => Array.from({ length: n }, (_, i) => f(i));
  parquetWriteFile({
    filename: process.argv[2],
    rowGroupSize: 1000,
    columnData: [
      { name: 'timestamp', data: range((i) => new Date(1700000000000 + i)), type: 'TIMESTAMP' },
      { name: 'tag', data: range((i) => 'tag-' + (i % 3)), type: 'STRING' },
      { name: 'raw', data: range((i) => (i % 7 === 0 ? null : 'line ' + i)), type: 'STRING' },
      { name: 'length', data: range((i) => BigInt(i * 2)), type: 'INT64' },
    ],
  });
})().catch((e) => { console.error(e); process.exit(1); });
)JS",
                               path);
  ASSERT_EQ(w.exit_code, 0) << w.output;
  auto r = FileReader::OpenFile(path, 1 << 26);
  ASSERT_TRUE(r) << r.error().message();
  const auto rows = ReadAll(**r, All(**r), 1000);
  ASSERT_EQ(rows.size(), 2500u);
  ExpectViewsGiveTheRows([&] { return FileReader::OpenFile(path, 1 << 26); }, All(**r), 300);
  // Rows 0, 7, 1001 and 2499 are multiples of 7, so their `raw` is null; row 6 holds text.
  for (int i : {0, 6, 7, 1001, 2499}) {
    const auto& row = rows[static_cast<size_t>(i)];
    EXPECT_EQ(row[0].i, 1700000000000 + i);
    EXPECT_EQ(row[1].bytes, Sprintf("tag-%d", i % 3));
    EXPECT_EQ(row[2].present, i % 7 != 0);
    if (i % 7 != 0) {
      EXPECT_EQ(row[2].bytes, Sprintf("line %d", i));
    }
    EXPECT_EQ(row[3].i, i * 2);
  }
}

}  // namespace
}  // namespace fq::codec::parquet
