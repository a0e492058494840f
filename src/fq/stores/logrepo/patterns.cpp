// Pattern statistics: per-window counts, the top patterns, and per-pattern comparisons of the
// current window with past ones (share, change, sentiment, anomaly score), or of patterns found
// by clustering given log messages.
#include <cmath>
#include <set>

#include "fq/base/clock.h"
#include "fq/clustering/distance.h"
#include "fq/clustering/preprocess.h"
#include "fq/metrics/histogram/layer.h"
#include "fq/metrics/names.h"
#include "fq/runtime/logger.h"
#include "fq/stores/logrepo/frame.h"
#include "fq/stores/logrepo/repo.h"

namespace fq::stores::logrepo {

using internal::Frame;

namespace {

// Series with fewer values rate 0 without being calculated. Past and current windows of 7 points
// each trim to 5 + 5 = 10 and rate 0; with 8 points each, 6 + 6 = 12 reach the calculation.
constexpr size_t kMinAnomalyValues = 12;
constexpr double kAnomalyTolerance = 0.01;
constexpr double kAnomalyCoefficient = 10;

// The throw-away layer that rates a series needs no agent around it.
class ScratchRuntime final : public metrics::histogram::HistogramRuntime {
 public:
  // Tag and agent mode are empty, and the client, provider and managers are null, so a calculation
  // run with this runtime must not rely on them; logger and clock are real.
  std::string GetTag() const override { return ""; }
  std::shared_ptr<model::AdminClient> FQClient() const override { return nullptr; }
  model::AgentMode GetAgentMode() const override { return ""; }
  std::shared_ptr<model::AttributeProvider> GetAttributeProvider() const override { return nullptr; }
  std::shared_ptr<model::EventManager> GetEventManager() const override { return nullptr; }
  std::shared_ptr<model::HealthManager> GetHealthManager() const override { return nullptr; }
  bool GetRunningConfigTest() const override { return false; }
  // The no-op deleter keeps the shared pointer from destroying the default logger, which it does
  // not own.
  std::shared_ptr<runtime::Logger> Logger() const override {
    return std::shared_ptr<runtime::Logger>(&runtime::GetDefaultLogger(), [](runtime::Logger*) {});
  }
  Clock& GetClock() const override { return SystemClock(); }
};

std::vector<double> Counts(const std::vector<model::Data>& points) {
  std::vector<double> v;
  v.reserve(points.size());
  for (const auto& p : points) v.push_back(p.Count);
  return v;
}

// Without the first and last point, which cover partial windows, when there are two or more.
std::vector<model::Data> Trimmed(const std::vector<model::Data>& points) {
  // A lone point is returned as it is, while two points leave nothing.
  if (points.size() < 2) return points;
  return std::vector<model::Data>(points.begin() + 1, points.end() - 1);
}

// Figures keyed by pattern name. past has one map per offset after the first, in their order.
// names holds each pattern with a nonzero sum in some window, and a pattern without a score has no
// entry in anomalies.
struct PatternFigures {
  std::map<std::string, double> current;
  std::vector<std::map<std::string, double>> past;
  std::map<std::string, double> sentiments;
  std::map<std::string, double> anomalies;
  std::set<std::string> names;
};

std::string NameOf(const model::SumHistory& h) {
  auto it = h.Attributes.find("name");
  return it == h.Attributes.end() ? std::string() : it->second;
}

// Takes offsets[0] as the current window and the rest as past ones. The first pass gathers counts
// and sentiments per window; the second rates each current series against each past window, so a
// single offset yields no anomalies. An offset missing from the map counts as having no series.
PatternFigures getPatternStats(const Context& ctx, runtime::Logger& logger, const std::string& org,
                               const std::vector<Duration>& offsets, const OffsetMap& m) {
  static const std::map<std::string, model::SumHistory> kEmpty;
  auto series_of = [&](Duration o) -> const std::map<std::string, model::SumHistory>& {
    auto it = m.find(o);
    return it == m.end() ? kEmpty : it->second;
  };
  PatternFigures out;
  for (size_t k = 0; k < offsets.size(); ++k) {
    std::map<std::string, double> counts;
    for (const auto& [item, h] : series_of(offsets[k])) {
      double sum = 0;
      for (const auto& p : h.Data) sum += p.Count;
      // A series that sums to zero adds no name, count or sentiment, so calculateDelta gets no
      // zero counts from here.
      if (sum == 0) continue;
      const std::string name = NameOf(h);
      out.names.insert(name);
      counts[name] = sum;
      // The current window is read first and takes precedence; a past sentiment is used only for a
      // pattern that no earlier window gave one.
      if (k == 0 || !out.sentiments.contains(name)) out.sentiments[name] = h.Sentiment;
      if (logger.TraceOn()) {
        logger.TraceC(ctx, "Got pattern counts and sentiments org: %s, offset: %v, pattern: %s, count: %d", org,
                      offsets[k], name, static_cast<int64_t>(sum));
      }
    }
    if (k == 0) {
      out.current = std::move(counts);
    } else {
      out.past.push_back(std::move(counts));
    }
  }
  if (offsets.empty()) return out;
  for (const auto& [item, h] : series_of(offsets[0])) {
    const std::string name = NameOf(h);
    // 101 marks that no score was found yet; the closing trace prints anything above 100 as 0. The
    // lowest score of a series wins: 40, 15 and 30 leave 15 in anomalies.
    double lowest = 101;
    const std::vector<model::Data> current = Trimmed(h.Data);
    for (size_t k = 1; k < offsets.size(); ++k) {
      // A past series stands for the same pattern when its item (name and score) matches.
      const auto& past = series_of(offsets[k]);
      std::vector<double> values;
      if (auto it = past.find(item); it != past.end()) {
        // Past points go in front of the current ones. Each side is trimmed before joining, or the
        // partial edge windows would sit in the middle of the merged values.
        values = Counts(Trimmed(it->second.Data));
        const auto now = Counts(current);
        values.insert(values.end(), now.begin(), now.end());
        logger.TraceC(ctx, "merge data points: old: %d, new: %d, merged and trimmed: %d", it->second.Data.size(),
                      h.Data.size(), values.size());
      } else {
        values = Counts(current);
        logger.TraceC(ctx, "use only current data points: new: %d, trimmed: %d", h.Data.size(), values.size());
      }
      // A failed rating is logged and skipped. If none succeeds for a pattern, it has no anomaly
      // entry and GetClusterStats reads it as 0.
      auto score = calculatePatternAnomalyScore(values);
      if (!score) {
        logger.ErrorC(ctx, "PatternAnomaly.process pattern: %s, err: %v", name, score.error());
        continue;
      }
      if (*score < lowest) {
        lowest = *score;
        out.anomalies[name] = *score;
        logger.TraceC(ctx, "calculatePatternAnomalyScore pattern: %s offset: %v score: %v counts: %v", name,
                      offsets[k], *score, values);
      }
      if (logger.TraceOn()) {
        logger.TraceC(ctx, "Final anomaly score: %v pattern: %s offset: %v counts: %v", lowest > 100 ? 0.0 : lowest,
                      name, offsets[k], values);
      }
    }
  }
  return out;
}

}  // namespace

// Rounds toward positive infinity: 1.231 becomes 1.24 and -1.239 becomes -1.23. An infinity, a NaN
// or a value whose scaling overflows comes back unchanged.
double RoundUp2(double x) {
  // Past 2^53 every double is whole: nothing to round, and dividing back could change it (the
  // largest float marks a pattern missing from a past window and must stay as it is).
  const double scaled = x * 100;
  if (!std::isfinite(scaled) || std::fabs(scaled) >= 9007199254740992.0) return x;
  return std::ceil(scaled) / 100;
}

// A percentage rounded up to two places: 1 of 3 is 3333.33 before rounding and 3334 after, so
// 33.34. Shares can therefore add up to more than 100; three equal ones give 100.02. A total of
// zero gives 0.
double Share(double part, double total) {
  const double fraction = total == 0 ? 0 : part / total;
  return std::ceil(fraction * 100 * 100) / 100;
}

// Averages the kAnomaly1 column over the returned rows. A row without it adds 0 but still counts:
// 30, missing and 60 average to 30. No rows give 0 rather than a division by zero.
Result<double> calculatePatternAnomalyScore(const std::vector<double>& values) {
  if (values.size() < kMinAnomalyValues) return 0.0;
  static const ScratchRuntime runtime;
  auto rows = metrics::histogram::CalculateForAll(runtime, {metrics::kAnomaly1}, values, true, kAnomalyTolerance,
                                                  kAnomalyCoefficient);
  if (!rows) return Errorf("unable to calculate pattern anomaly err: %v, counts: %v", rows.error(), values);
  if (rows->empty()) return 0.0;
  double sum = 0;
  for (const auto& row : *rows) {
    auto it = row.find(metrics::kAnomaly1);
    sum += it == row.end() ? 0 : it->second;
  }
  return sum / static_cast<double>(rows->size());
}

// Percent change of each pattern against each past window: 30 now and 20 then give 50, 30 and 40
// give -25. The result has one map per entry of past in the same order, which lets GetClusterStats
// use one index for both.
std::vector<std::map<std::string, double>> calculateDelta(const std::map<std::string, double>& current,
                                                          const std::vector<std::map<std::string, double>>& past) {
  std::vector<std::map<std::string, double>> out;
  for (const auto& p : past) {
    std::map<std::string, double> d;
    for (const auto& [name, c] : current) {
      auto it = p.find(name);
      if (it == p.end()) {
        d[name] = kAbsentFromPast;
      } else {
        d[name] = it->second == 0 ? 0 : (c - it->second) * 100 / it->second;
      }
    }
    for (const auto& [name, count] : p) {
      // A pattern only the past window has fell to nothing, a full drop.
      if (!current.contains(name)) d[name] = -100;
    }
    out.push_back(std::move(d));
  }
  return out;
}

Result<std::vector<model::PatternStat>> DefaultRepo::GetPatternStats(const Context& ctx, const std::string& index,
                                                                     const model::LogQuery& query,
                                                                     const std::string& interval) {
  Frame f(ctx, "LogRepo.GetPatternStats", "GetPatternStats", query.OrgID);
  auto req = elastic::NewSearchRequest(query, {elastic::WithSumHistogram(query.From, query.To, interval, false)});
  f.Built(req);
  auto body = req.Reader();
  if (!body) return f.Fail<std::vector<model::PatternStat>>(body.error());
  return f.Finish(cl_->GetPatternStats(ctx, index, *body));
}

Result<std::vector<std::string>> DefaultRepo::GetTopPatterns(const Context& ctx, const std::string& index,
                                                             const model::LogQuery& query, int64_t count) {
  // The latency is filed under the fixed name "batchjob", not under query.OrgID as in
  // GetPatternStats.
  Frame f(ctx, "LogRepo.GetTopPatterns", "GetTopPatterns", "batchjob");
  auto req = elastic::NewSearchRequest(query, {elastic::WithTermAndSumAgg("name", count < 1 ? 1000 : count)});
  f.Built(req);
  auto body = req.Reader();
  if (!body) return f.Fail<std::vector<std::string>>(body.error());
  return f.Finish(cl_->GetTopPatterns(ctx, index, *body));
}

// Loads the current and past windows together, condenses them to figures per pattern name and
// returns one entry for each name, in name order. With a null trace name the frame records only
// the latency.
Result<std::vector<model::ClusterStat>> DefaultRepo::GetClusterStats(const Context& ctx, const std::string& index,
                                                                     const model::LogQuery& query,
                                                                     const std::vector<Duration>& offsets,
                                                                     const std::string& window, bool partitioned) {
  using Out = std::vector<model::ClusterStat>;
  Frame f(ctx, nullptr, "GetClusterStats", query.OrgID);
  logger_->DebugC(ctx, "Fetching pattern stats with on demand anomaly scores.");
  // The zero offset must be first: getPatternStats takes the first entry as the current window.
  std::vector<Duration> all{Duration::zero()};
  all.insert(all.end(), offsets.begin(), offsets.end());
  auto m = getSumHistoryOffsetMap(ctx, index, &query, all, window, partitioned);
  // The map may hold windows that did load, but one failure rejects them all, so no pattern is
  // compared with a window that could not be read.
  if (m.err) return f.Fail<Out>(Errorf("unable to get getSumHistoryOffsetMap err: %v", *m.err));
  const PatternFigures figs = getPatternStats(ctx, *logger_, query.OrgID, all, m.value);
  if (logger_->TraceOn()) {
    for (const auto& [name, count] : figs.current) {
      auto s = figs.sentiments.find(name);
      logger_->TraceC(ctx, "Pattern name: %s, sentiment: %v, count: %v", name,
                      s == figs.sentiments.end() ? 0.0 : s->second, count);
    }
  }
  std::vector<std::string> past_sizes;
  for (size_t k = 0; k < figs.past.size(); ++k) past_sizes.push_back(Sprintf("past-%d: %d", k, figs.past[k].size()));
  logger_->DebugC(ctx, "Got pattern stats current: %d, anomaly: %d, %s", figs.current.size(), figs.anomalies.size(),
                  past_sizes);
  const auto deltas = calculateDelta(figs.current, figs.past);
  // Empty when no offsets were given. Past this check each pattern has at least one past window,
  // which the front() calls below need.
  if (deltas.empty()) return f.Fail<Out>(Error("no delta to calculate cluster stats need at least 1"));
  auto total_of = [](const std::map<std::string, double>& counts) {
    double t = 0;
    for (const auto& [n, c] : counts) t += c;
    return t;
  };
  const double current_total = total_of(figs.current);
  std::vector<double> past_totals;
  for (const auto& p : figs.past) past_totals.push_back(total_of(p));
  auto lookup = [](const std::map<std::string, double>& m, const std::string& k) {
    auto it = m.find(k);
    return it == m.end() ? 0.0 : it->second;
  };
  Out out;
  // Names found only in past windows count too: with one offset, a pattern seen 20 times then and
  // not now gets count 0, proportion 0 and delta -100.
  for (const auto& name : figs.names) {
    model::ClusterStat s;
    s.Pattern = name;
    const double count = lookup(figs.current, name);
    s.Count = static_cast<int64_t>(count);
    s.Proportion = Share(count, current_total);
    s.AnomalyScore = RoundUp2(lookup(figs.anomalies, name));
    s.Sentiment = lookup(figs.sentiments, name);
    for (size_t t = 0; t < figs.past.size(); ++t) {
      const double past = lookup(figs.past[t], name);
      s.OffsetCounts.push_back(static_cast<int64_t>(past));
      s.OffsetProportions.push_back(Share(past, past_totals[t]));
      // A name in neither the current window nor this past one has no delta entry and reads as 0.
      s.OffsetDeltas.push_back(RoundUp2(lookup(deltas[t], name)));
    }
    s.Delta = s.OffsetDeltas.front();
    s.PastProportion = s.OffsetProportions.front();
    s.PastCount = s.OffsetCounts.front();
    out.push_back(std::move(s));
  }
  f.Done(std::nullopt);
  return out;
}

// Groups the given messages by pattern without a query. A message PreprocessV2Ragel does not
// accept is left out of both clusters and total. Shares need the final counts, so they are worked
// out after the last message: clusters of 3 and 1 give 75 and 25.
std::vector<model::ClusterStat> DefaultRepo::GetContextStats(const Context&, const std::vector<elastic::Log>& docs) {
  std::vector<clustering::ClusterRef> clusters;
  for (const auto& d : docs) {
    auto [pattern, ok] = clustering::PreprocessV2Ragel(d.Message);
    if (!ok) continue;
    auto [cluster, fresh] = clustering::update(clusters, pattern);
    if (fresh) clusters.push_back(cluster);
  }
  double total = 0;
  for (const auto& c : clusters) total += static_cast<double>(c->Count);
  std::vector<model::ClusterStat> out;
  for (const auto& c : clusters) {
    model::ClusterStat s;
    s.Pattern = c->Pattern;
    s.Count = c->Count;
    s.Proportion = Share(static_cast<double>(c->Count), total);
    // There is no series to rate here, so the score is -1, unlike the 0 GetClusterStats gives when
    // a score is missing.
    s.AnomalyScore = -1;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace fq::stores::logrepo
