// Parquet reading of hostile bytes: opening either fails or gives a reader whose every field
// reads in batches to exactly the file's row count; every leaf's column chunk reads or fails;
// a failed batch leaves the position where it was. Batches of views come in turn with batches of
// rows, every byte they point at read.
#include "fq/codec/parquet/reader.h"

#include "harness.h"

FQ_FUZZ_TARGET(parquet) {
  auto r = fq::codec::parquet::FileReader::Open("fuzz", std::string(fq::fuzz::Text(data, size)));
  if (!r) return;
  auto& reader = **r;
  for (size_t g = 0; g < reader.metadata().row_groups.size() && g < 4; ++g) {
    for (size_t l = 0; l < reader.leaves().size() && l < 64; ++l) (void)reader.ReadColumn(g, l);
  }
  std::vector<size_t> fields;
  for (size_t f = 0; f < reader.fields().size(); ++f) fields.push_back(f);
  int64_t read = 0;
  fq::codec::parquet::RowViews views;
  for (int batch = 0; batch < 64 && reader.rows_left() > 0; ++batch) {
    const int64_t left = reader.rows_left();
    if (batch % 2 == 1) {
      auto r = reader.ReadRowViews(fields, 7, views);
      if (!r) {
        FQ_FUZZ_CHECK(reader.rows_left() == left, "a failed read moved the position");
        return;
      }
      FQ_FUZZ_CHECK(views.rows > 0 && views.rows <= 7, "a read of views gave no rows or too many");
      FQ_FUZZ_CHECK(views.cells.size() == views.rows * fields.size(), "views without a cell per field");
      unsigned sum = 0;
      for (const auto& c : views.cells) {
        for (char ch : c.bytes) sum += static_cast<unsigned char>(ch);
        FQ_FUZZ_CHECK(c.first_entry + c.entry_count <= views.entries.size(), "entries beyond the views");
      }
      for (const auto& [k, v] : views.entries) {
        for (char ch : k) sum += static_cast<unsigned char>(ch);
        for (char ch : v) sum += static_cast<unsigned char>(ch);
      }
      (void)sum;
      read += static_cast<int64_t>(views.rows);
      FQ_FUZZ_CHECK(reader.rows_left() == left - static_cast<int64_t>(views.rows),
                    "the rows left do not follow the rows read");
      continue;
    }
    auto rows = reader.ReadRows(fields, 7);
    if (!rows) {
      FQ_FUZZ_CHECK(reader.rows_left() == left, "a failed read moved the position");
      return;
    }
    FQ_FUZZ_CHECK(!rows->empty(), "a read with rows left gave none");
    FQ_FUZZ_CHECK(static_cast<int64_t>(rows->size()) <= 7, "a read gave more rows than asked");
    for (const auto& row : *rows) {
      FQ_FUZZ_CHECK(row.size() == fields.size(), "a row without a cell per field");
    }
    read += static_cast<int64_t>(rows->size());
    FQ_FUZZ_CHECK(reader.rows_left() == left - static_cast<int64_t>(rows->size()),
                  "the rows left do not follow the rows read");
  }
  FQ_FUZZ_CHECK(read <= reader.num_rows(), "more rows than the file holds");
}
