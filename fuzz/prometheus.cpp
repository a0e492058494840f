// The Prometheus text the Kubernetes metrics input scrapes, line by line in both splitting
// modes: the sample readers' shortcuts (the kept timestamp digits, the read up to the line
// feed) give exactly what the general parse of the same line gives.
#include <cmath>
#include <cstring>
#include <string>

#include "fq/graph/inputs/k8smetrics/prometheus.h"
#include "harness.h"

namespace {

namespace k8smetrics = fq::graph::inputs::k8smetrics;

// NaN differs from itself under ==, so two NaN samples count as equal here; otherwise a line whose
// value is NaN would fail the check although both readers agree.
bool Same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// What one read gave. The error text counts only while ok is false, the value and timestamp only
// while it is true.
struct Sample {
  bool ok = false;
  std::string error;
  double value = 0;
  int64_t timestamp = 0;
};

// Runs any reader that fills a value and a timestamp through references and turns its outcome into
// a Sample, so different readers can be compared as a whole.
template <class F>
Sample Take(F&& read) {
  Sample s;
  auto r = read(s.value, s.timestamp);
  s.ok = r.has_value();
  if (!r) s.error = r.error().message();
  return s;
}

// Two failures match only with the same message, and the numbers they left behind are ignored; two
// successes must match in both value and timestamp.
bool Same(const Sample& a, const Sample& b) {
  if (a.ok != b.ok) return false;
  if (!a.ok) return a.error == b.error;
  return Same(a.value, b.value) && a.timestamp == b.timestamp;
}

}  // namespace

FQ_FUZZ_TARGET(prometheus) {
  std::string_view text = fq::fuzz::Text(data, size);
  // One reader per split mode lives across all lines of the input, so whatever a reader keeps from
  // earlier lines is tested against later ones, and the modes never share it.
  k8smetrics::SampleReader readers[2];
  int lines = 0;
  while (!text.empty() && lines++ < 256) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    (void)k8smetrics::MetricNameOf(line);
    for (auto split : {k8smetrics::Split::kRuns, k8smetrics::Split::kSingleSpace}) {
      // Still npos after the call means the parser reported no end of the label block, so there is
      // no sample text to compare.
      size_t label_end = std::string_view::npos;
      auto m = k8smetrics::ParsePrometheusLine(line, split, nullptr, &label_end);
      if (label_end == std::string_view::npos) continue;
      // Must hold before the substr below, which throws when the start lies past the end of the
      // line.
      FQ_FUZZ_CHECK(label_end <= line.size(), "the label block ends past the line");
      std::string_view rest = line.substr(label_end);
      const Sample plain = Take([&](double& v, int64_t& ts) {
        return k8smetrics::ParseSampleParts(rest, split, v, ts);
      });
      // The check runs one way: a line that fails as a whole may still have a sample part that
      // parses.
      if (m) {
        FQ_FUZZ_CHECK(plain.ok && Same(plain.value, m->Value) && plain.timestamp == m->Timestamp,
                      "the line's sample differs from its parts'");
      }
      auto& reader = readers[split == k8smetrics::Split::kRuns ? 0 : 1];
      const Sample kept = Take([&](double& v, int64_t& ts) { return reader.Read(rest, split, v, ts); });
      FQ_FUZZ_CHECK(Same(kept, plain), "the sample reader differs from the plain parse");

      // Up to the line feed: the text runs on past it, as in a scraped body.
      std::string body = std::string(rest) + "\nnext 1 2\n";
      // Both start at -1 so that a write by a refused read shows up.
      double value = -1;
      int64_t timestamp = -1;
      const size_t at = reader.ReadToLineEnd(body, value, timestamp);
      if (at == std::string::npos) {
        FQ_FUZZ_CHECK(value == -1 && timestamp == -1, "a refused line changed the sample");
        continue;
      }
      FQ_FUZZ_CHECK(at < body.size() && body[at] == '\n', "the line end is not a line feed");
      std::string_view to_end = std::string_view(body).substr(0, at);
      // For "5 7\r\n" the returned position is that of the line feed, 4, so the carriage return at
      // 3 is cut before the plain parse sees "5 7".
      if (to_end.ends_with('\r')) to_end.remove_suffix(1);
      const Sample whole = Take([&](double& v, int64_t& ts) {
        return k8smetrics::ParseSampleParts(to_end, split, v, ts);
      });
      FQ_FUZZ_CHECK(whole.ok && Same(whole.value, value) && whole.timestamp == timestamp,
                    "the read to the line end differs from the plain parse");
    }
  }
}
