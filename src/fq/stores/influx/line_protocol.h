// Points in the InfluxDB line protocol with nanosecond timestamps, and the annotated CSV that
// Flux queries answer with, decoded into typed cells.
//
//   std::string body;
//   influx::AppendLine(body, {.Measurement = "cpu.avg", .Tags = {{"host", "h 1"}},
//                            .Fields = {{"value", 0.5}}, .Time = ns});
//   // body: "cpu.avg,host=h\ 1 value=0.5 1700000000000000000\n"
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "fq/base/error.h"

namespace fq::stores::influx {

using FieldValue = std::variant<double, int64_t, uint64_t, bool, std::string>;

// Tags as (key, value) pairs. SetTag keeps a list sorted by key with unique keys; AppendLine
// writes any list in key order, the last of equal keys winning.
using TagList = std::vector<std::pair<std::string, std::string>>;

// Byte order of keys, written out for the short keys tags have.
inline bool KeyLess(std::string_view a, std::string_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

// The tag's value, or null.
const std::string* FindTag(const TagList& tags, std::string_view key);
// Sets the tag in a sorted list, replacing the value of an equal key.
void SetTag(TagList& tags, std::string_view key, std::string_view value);

struct Point {
  std::string Measurement;
  TagList Tags;
  std::vector<std::pair<std::string, FieldValue>> Fields;
  int64_t Time = 0;  // Unix nanoseconds
};

// A point whose texts belong to what it was made from (a data point being written), so that
// writing its line copies no text first. Float fields only.
struct PointView {
  std::string_view Measurement;
  std::vector<std::pair<std::string_view, std::string_view>> Tags;
  std::vector<std::pair<std::string_view, double>> Fields;
  int64_t Time = 0;  // Unix nanoseconds
};
// The same point with texts of its own.
Point ToPoint(const PointView& view);

// Appends one line. Tags with an empty key or value are left out (the protocol has no empty
// tag value); a float that is NaN or infinite has no line-protocol form, so such a field is left
// out, and a point left without fields is not written: false then, and nothing appended.
bool AppendLine(std::string& out, const Point& point);
// The same line as the Point with the same texts gives.
bool AppendLine(std::string& out, const PointView& point);

// A decoded CSV cell: null, a time, a float, a signed or unsigned integer, a bool or text.
using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
using Cell = std::variant<std::monostate, Time, double, int64_t, uint64_t, bool, std::string>;

struct FluxRecord {
  int table = 0;
  std::map<std::string, Cell> values;

  const Cell* Find(std::string_view column) const {
    auto it = values.find(std::string(column));
    return it == values.end() ? nullptr : &it->second;
  }
};

// Rows of an annotated CSV answer ("#datatype", "#group" and "#default" annotations, tables
// separated by blank lines). An error table (columns "error" and "reference") becomes an error.
class QueryTableResult {
 public:
  explicit QueryTableResult(std::string csv) : csv_(std::move(csv)) {}

  // The next row: true and the row in Record(), false at the end, an error naming the line
  // when a row or an annotation does not decode.
  Result<bool> Next();
  const FluxRecord& Record() const { return record_; }

 private:
  Result<std::optional<std::vector<std::string>>> ReadRow();
  std::string csv_;
  size_t pos_ = 0;
  size_t line_ = 0;
  std::vector<std::string> types_;
  std::vector<std::string> defaults_;
  std::vector<std::string> columns_;
  bool header_seen_ = false;
  FluxRecord record_;
};

}  // namespace fq::stores::influx
