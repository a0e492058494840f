// One line of the Prometheus text exposition: a metric name, an optional label block, a value
// and an optional timestamp in milliseconds.
//
//   auto m = ParsePrometheusLine(R"(up{job="a,b",path="C:\\x"} 1 1700000000000)", Split::kRuns);
//   // m->Name "up", m->Attributes {job: "a,b", path: "C:\x"}, m->Value 1, m->Timestamp ...
//
// Label values are read by a tokenizer that honours quotes: commas, escaped quotes and
// backslashes inside a value stay in it (escapes are resolved as the exposition format
// defines them: \\ \" \n).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "fq/base/error.h"

namespace fq::graph::inputs::k8smetrics {

struct PrometheusMetric {
  std::string Name;
  double Value = 0;
  int64_t Timestamp = 0;  // Unix milliseconds; 0 when the line has none
  std::map<std::string, std::string> Attributes;
};

// How the parts after the label block are separated: every single blank (two blanks make an
// empty part, which fails to parse) or runs of white space.
enum class Split { kSingleSpace, kRuns };

// `skipped` hears of every label piece without "=" ("Skipping pair: %s" at trace level).
// `label_end`, when given, is set to where the label block ends (the name's end without one).
Result<PrometheusMetric> ParsePrometheusLine(
    std::string_view line, Split split,
    const std::function<void(std::string_view piece)>& skipped = nullptr,
    size_t* label_end = nullptr);

// The value and optional timestamp after a line's name and label block (`rest` starts at the
// block's end), with the errors ParsePrometheusLine gives for them.
Result<void> ParseSampleParts(std::string_view rest, Split split, double& value,
                              int64_t& timestamp);

// ParseSampleParts for the lines of one reader, which mostly carry the same timestamp (a scrape
// writes a container's lines at once): the timestamp's digits of the last line of the integer
// shape are kept, and a line of that shape with the same digits is read by comparing them.
class SampleReader {
 public:
  Result<void> Read(std::string_view rest, Split split, double& value, int64_t& timestamp);
  // Read for a reader that has not looked for the line's end: `text` starts where the label
  // block ends and runs at least to the line's end. When the line's parts are
  // " <value digits>" or " <value digits> <timestamp digits>" (value up to 15 digits,
  // timestamp up to 18), reads them as Read reads the line and gives where its line feed
  // stands in `text`; npos for any other shape or no line feed, with `value` and `timestamp`
  // untouched.
  size_t ReadToLineEnd(std::string_view text, double& value, int64_t& timestamp);

 private:
  static constexpr size_t kMaxDigits = 18;
  char digits_[kMaxDigits];
  size_t size_ = 0;  // 0: none kept
  int64_t timestamp_ = 0;
};

// The metric name of a line: the text before "{" or the first blank.
std::string_view MetricNameOf(std::string_view line);

}  // namespace fq::graph::inputs::k8smetrics
