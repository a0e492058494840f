// The sparkline of a series: sums per time, the first and last times dropped, drawn as line
// elements in a 10-second by 0..100 frame scaled to the requested size.
#include <algorithm>
#include <map>

#include "fq/base/format.h"
#include "fq/runtime/span.h"
#include "fq/stores/metric/repo.h"

namespace fq::stores::metric {

// Appends one whole document to `out` and leaves its earlier text alone. Points with equal times
// become one sample, and as both ends are dropped, a line needs at least four different times.
void DefaultRepo::GenerateSVG(const Context& ctx, std::string& out,
                              const std::vector<model::DataPoint>& points, int width, int height) {
  const MonoTime start = ctx.clock().MonotonicNow();
  std::map<int64_t, double> sums;  // ordered by time
  for (const auto& p : points) sums[p.Nanosec] += p.Val;
  std::vector<std::pair<int64_t, double>> samples(sums.begin(), sums.end());
  if (samples.size() >= 2) {
    samples.erase(samples.begin());
    samples.pop_back();
  } else {
    samples.clear();
  }
  // Starting from zero makes samples without any positive sum count as no data.
  double max = 0;
  for (const auto& [t, v] : samples) max = std::max(max, v);

  out += "<?xml version=\"1.0\"?>\n";
  out += Sprintf("<svg width=\"%d\" height=\"%d\" xmlns=\"http://www.w3.org/2000/svg\" "
                 "xmlns:xlink=\"http://www.w3.org/1999/xlink\">\n",
                 width, height);
  // Returns before two divisions by zero: by max in y, and by last - first, which is zero for a
  // single sample.
  if (max == 0 || samples.size() < 2) {
    out += "<title>no data</title>\n</svg>\n";
    runtime::Track(ctx, "MetricRepo.GenerateSVG", start);
    return;
  }
  const double first = static_cast<double>(samples.front().first) / 1e10;
  const double last = static_cast<double>(samples.back().first) / 1e10;
  // Samples spanning 60 seconds cover 6 units, so a width of 300 gives a scale of 50.
  const double sx = width / (last - first);
  const double sy = height / 100.0;
  out += Sprintf("<g transform=\"scale(%s,%s)\">\n", FormatFloatShortest(sx), FormatFloatShortest(sy));
  auto x = [&](int64_t t) { return static_cast<int64_t>(static_cast<double>(t) / 1e10 - first); };
  // SVG's y axis grows downward: the largest sum lands at 0, a quarter of it at 75 and zero at
  // 100. Both functions cut to whole units, so 25 seconds after the first sample is x 2.
  auto y = [&](double v) { return static_cast<int64_t>(100 - v / max * 100); };
  for (size_t k = 0; k + 1 < samples.size(); ++k) {
    out += Sprintf("<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" "
                   "style=\"fill:none;stroke:#00db63;stroke-width:8px;\"></line>",
                   x(samples[k].first), y(samples[k].second), x(samples[k + 1].first),
                   y(samples[k + 1].second));
  }
  out += "</g>\n</svg>\n";
  runtime::Track(ctx, "MetricRepo.GenerateSVG", start);
}

}  // namespace fq::stores::metric
