// Sum histories: nested and partitioned term aggregations, paged composite aggregations padded
// with zero points, the ranged sum, and the same history over several past windows.
#include <algorithm>
#include <cmath>
#include <mutex>

#include "fq/base/duration.h"
#include "fq/base/multierr.h"
#include "fq/base/pools.h"
#include "fq/codec/json.h"
#include "fq/stores/logrepo/frame.h"
#include "fq/stores/logrepo/repo.h"

namespace fq::stores::logrepo {

using elastic::SearchRequest;
using internal::Frame;

// Pads a series with zero points, all times in milliseconds. With start 0, end 50 and step 10, an
// empty series gives zeros at 0, 10, 20, 30 and 40; a single point at 0 is kept and followed by
// zeros at 10 to 40. Points are taken in the order given, and none is dropped or sorted.
Result<std::vector<model::Data>> fillGaps(const std::vector<model::Data>& points, int64_t start, int64_t end,
                                          int64_t step) {
  // The cursor only moves forward by whole steps: without one it would never reach the end.
  if (step <= 0) return Errorf("the gap step %d ms is not positive", step);
  std::vector<model::Data> out;
  int64_t cursor = start;
  size_t i = 0;
  // Runs only while a whole step fits: for an empty series, end 45 instead of 50 puts the last
  // zero at 30.
  while (cursor + step <= end) {
    if (i < points.size() && points[i].Timestamp <= cursor + step) {
      out.push_back(points[i]);
      cursor = i + 1 < points.size() ? step + std::max(cursor, points[i + 1].Timestamp) : cursor + step;
      ++i;
    } else {
      out.push_back(model::Data{cursor, 0});
      cursor += step;
    }
  }
  // Points the loop did not reach are kept as they are, for instance all of them when the range is
  // shorter than one step.
  for (; i < points.size(); ++i) out.push_back(points[i]);
  return out;
}

// Sends one aggregation for all terms, as partition 0 of 1. The frame exists before the check, so
// an empty group_by counts as a failure in the latency metric, yet leaves no trace line because
// nothing was built.
Result<std::vector<model::SumHistory>> DefaultRepo::GetNestedSumHistory(
    const Context& ctx, const std::string& index, const std::string& interval, const model::LogQuery& query,
    bool skip_empty, const std::vector<std::string>& group_by, const std::vector<int64_t>& sizes,
    const std::string& distinct_field) {
  using Out = std::vector<model::SumHistory>;
  Frame f(ctx, "LogRepo.GetNestedSumHistory", "GetNestedSumHistory", query.OrgID);
  if (group_by.empty()) return f.Fail<Out>(Error("specify at least one groupby field"));
  auto req = elastic::NewSearchRequest(query, {elastic::WithNestedSumHistory(group_by, sizes, query.From, query.To,
                                                                             interval, distinct_field, 0, 1,
                                                                             skip_empty)});
  f.Built(req);
  auto body = req.Reader();
  if (!body) return f.Fail<Out>(body.error());
  return f.Finish(cl_->GetNestedSumHistory(ctx, index, group_by, *body));
}

// Reads one of num_partitions slices. The null latency name keeps single slices out of the latency
// metric, so the frame only writes their trace lines. An empty group_by is refused before the
// frame exists and is not traced.
Result<std::vector<model::SumHistory>> DefaultRepo::GetPartitionedNestedSumHistory(
    const Context& ctx, const std::string& index, const std::string& interval, const model::LogQuery& query,
    int64_t partition, const std::vector<std::string>& group_by, const std::vector<int64_t>& sizes,
    const std::string& distinct_field, int64_t num_partitions) {
  if (group_by.empty()) return Errorf("specify at least one groupby field");
  Frame f(ctx, "LogRepo.GetPartitionedNestedSumHistory", nullptr, "");
  auto req = elastic::NewSearchRequest(query, {elastic::WithNestedSumHistory(group_by, sizes, query.From, query.To,
                                                                             interval, distinct_field, partition,
                                                                             num_partitions, false)});
  f.Built(req);
  auto body = req.Reader();
  if (!body) return f.Fail<std::vector<model::SumHistory>>(body.error());
  return f.Finish(cl_->GetNestedSumHistory(ctx, index, group_by, *body));
}

// Reads the partitions through a pool and appends their series as they finish, so the order can
// differ from run to run. A failed partition does not stop the others: value then holds what
// succeeded next to the collected errors, and a caller must look at err before taking value as
// complete. Zero partitions give an empty result without error.
Partial<std::vector<model::SumHistory>> DefaultRepo::GetPartitionedNestedSumHistoryParallel(
    const Context& ctx, const model::LogQuery& query, const std::string& index, const std::string& distinct_field,
    int64_t num_partitions, const std::vector<std::string>& group_by, const std::vector<int64_t>& sizes,
    const std::string& interval) {
  const MonoTime start = ctx.clock().MonotonicNow();
  const std::string span = Sprintf("logRepo.getPartitionedPatterns: %d", num_partitions);
  Partial<std::vector<model::SumHistory>> out;
  auto finish = [&] {
    runtime::TrackWithError(ctx, span, start, &out.err);
    return out;
  };
  if (num_partitions < 0) {
    out.err = Errorf("the number of partitions %d is negative", num_partitions);
    return finish();
  }
  if (num_partitions == 0) return finish();
  // At most ten requests at a time: 3 partitions get 3 workers, 25 share 10.
  auto pool = workerpool::Pool::NewWorkerPool(static_cast<int>(std::min<int64_t>(num_partitions, 10)));
  if (!pool) {
    out.err = pool.error();
    return finish();
  }
  // Workers write both out.value and errs, so each has its own lock. The tasks hold references to
  // these locals, which is why Wait must come before errs is read and before the function returns.
  std::mutex result_mu, err_mu;
  multierr::Error errs;
  for (int64_t p = 0; p < num_partitions; ++p) {
    (*pool)->Execute([&, p] {
      auto got = GetPartitionedNestedSumHistory(ctx, index, interval, query, p, group_by, sizes, distinct_field,
                                                num_partitions);
      if (!got) {
        logger_->DebugC(ctx, "get pattern nested sum history for partition %d err: %v", p, got.error());
        std::lock_guard lock(err_mu);
        errs.Append(Errorf("get pattern nested sum history for partition %d err: %v", p, got.error()));
        return;
      }
      if (got->empty()) return;
      std::lock_guard lock(result_mu);
      for (auto& h : *got) out.value.push_back(std::move(h));
    });
  }
  (*pool)->Wait();
  out.err = errs.ErrorOrNil();
  return finish();
}

// Fetches page after page until one has no series or no key to go on from, then joins the parts of
// each item. Pages with 2, 1 and 0 series, the first two with a key, take three requests. An error
// on a later page discards the earlier ones.
Result<std::vector<model::SumHistory>> DefaultRepo::getCompositeSumHistory(const Context& ctx,
                                                                          const std::string& index,
                                                                          SearchRequest body) {
  using Out = std::vector<model::SumHistory>;
  Out all;
  std::optional<elastic::Key> after;
  int page = 1;
  for (;;) {
    // After is null for the first page and then the key of the page before; a body without a
    // composite aggregation is sent unchanged.
    if (body.Aggs && body.Aggs->CompositeResult && body.Aggs->CompositeResult->Composite) {
      body.Aggs->CompositeResult->Composite->After = after ? std::make_shared<elastic::Key>(*after) : nullptr;
    }
    auto text = internal::Marshal(body);
    if (!text) return std::unexpected(text.error());
    logger_->Debug("getCompositeSumHistory count: %d, query: %s", page, *text);
    auto got = cl_->GetCompositeSumHistory(ctx, index, *text);
    if (!got) return Errorf("failed to getCompositeSumHistory results, client req: %s err: %v", *text, got.error());
    auto& [series, next] = *got;
    {
      std::string key = "<nil>";
      if (next) {
        key.clear();
        codec::JsonWriter w(key);
        elastic::WriteKey(w, *next);
      }
      logger_->Debug("after_key: %+v", key);
    }
    const size_t buckets = series.size();
    for (auto& s : series) all.push_back(std::move(s));
    if (logger_->TraceOn()) {
      logger_->Trace("getSumHistory is executed for %d times and %d records retrieved and current total records size "
                     "is %d",
                     page, buckets, all.size());
    }
    ++page;
    if (buckets == 0 || !next) break;
    after = *next;
  }
  // One series per item, in the order items first came, with the points of every page.
  Out merged;
  // Maps an item to its place in merged. merged.size() is the index the following push_back fills,
  // so items A, B, A get places 0, 1 and 0: the third series only adds its points to A, whose
  // other fields stay those of the first.
  std::map<std::string, size_t> at;
  for (auto& s : all) {
    auto [it, fresh] = at.try_emplace(s.Item, merged.size());
    if (fresh) {
      merged.push_back(std::move(s));
    } else {
      auto& into = merged[it->second].Data;
      into.insert(into.end(), s.Data.begin(), s.Data.end());
    }
  }
  if (logger_->TraceOn()) {
    logger_->Trace("getPatternsHistory is executed for %d times and current total records size after grouping is %d",
                   page - 1, merged.size());
  }
  return merged;
}

// Pads each series only after all pages are joined; padding page by page would put zeros between,
// or in place of, points that a later page brings.
Result<std::vector<model::SumHistory>> DefaultRepo::GetCompositeSumHistory(const Context& ctx,
                                                                           const std::string& index,
                                                                           const std::string& window,
                                                                           const model::LogQuery& query,
                                                                           const std::vector<std::string>& group_by) {
  using Out = std::vector<model::SumHistory>;
  Frame f(ctx, "LogRepo.GetCompositeSumHistory", "GetCompositeSumHistory", query.OrgID);
  auto req = elastic::NewSearchRequest(query, {elastic::WithCompositeSumHistory(group_by, window, std::nullopt)});
  f.Built(req);
  auto series = getCompositeSumHistory(ctx, index, req);
  if (!series) return f.Fail<Out>(Errorf("failed to retrieve patterns history err: %v", series.error()));
  const int64_t from = elastic::UnixMillis(query.From);
  const int64_t to = elastic::UnixMillis(query.To);
  auto step = ParseDuration(window);
  if (logger_->TraceOn()) {
    logger_->TraceC(ctx, "from: %d, to: %d, windows: %s, interval: %d", from, to, window,
                    step ? step->count() : int64_t{0});
  }
  if (!step) return f.Fail<Out>(Errorf("unable to parse window err: %v", step.error()));
  // Nanoseconds to milliseconds, the unit of from and to: "1m" gives 60,000. A window below one
  // millisecond becomes 0 and is refused by fillGaps.
  const int64_t step_ms = step->count() / 1'000'000;
  for (auto& s : *series) {
    auto filled = fillGaps(s.Data, from, to, step_ms);
    if (!filled) return f.Fail<Out>(Errorf("unable to parse window err: %v", filled.error()));
    s.Data = std::move(*filled);
  }
  f.Done(std::nullopt);
  return series;
}

Result<std::pair<double, double>> DefaultRepo::GetRangedSumVal(const Context& ctx, const std::string& index,
                                                               const model::LogQuery& query) {
  Frame f(ctx, "LogRepo.GetRangedSumVal", "GetRangedSumVal", query.OrgID);
  auto req = elastic::NewSearchRequest(query, {elastic::WithScoreRangeSumVal()});
  f.Built(req);
  auto body = req.Reader();
  if (!body) return f.Fail<std::pair<double, double>>(body.error());
  return f.Finish(cl_->GetRangedSumVal(ctx, index, *body));
}

// Reads the history of one window moved back by offset. query is a copy, so the shift does not
// reach the caller, and an offset of zero reads the current window.
Result<std::vector<model::SumHistory>> DefaultRepo::getOffsetSumHistories(const Context& ctx,
                                                                          const std::string& index,
                                                                          const std::string& window, Duration offset,
                                                                          bool partitioned, model::LogQuery query,
                                                                          const std::vector<std::string>& group_by) {
  query.From -= std::chrono::duration_cast<model::TimePoint::duration>(offset);
  query.To -= std::chrono::duration_cast<model::TimePoint::duration>(offset);
  Result<std::vector<model::SumHistory>> got = std::vector<model::SumHistory>{};
  if (partitioned) {
    auto patterns = GetCardinality(ctx, query, index, "name");
    if (!patterns) return Errorf("get cardinality for unique pattern counts, err: %v", patterns.error());
    auto w = ParseDuration(window);
    // A window of zero or less is refused here because the next line divides by it.
    if (!w || *w <= Duration::zero()) return Errorf("invalid bucket window duration %s", window);
    const int64_t windows = (query.To - query.From) / *w;
    // One hour in 5m windows is 12. With 99 patterns the estimate is 99 * 12 * 50 = 59,400: one
    // partition with sizes 1200 and 50. With 101 it is 60,600: two partitions with the single size
    // 65000. A range shorter than the window counts 0 windows and stays with one partition.
    const int64_t estimate = *patterns * windows * 50;
    int64_t partitions = 1;
    std::vector<int64_t> sizes{1200, 50};
    if (estimate >= 60000) {
      partitions = static_cast<int64_t>(std::ceil(static_cast<double>(estimate) / 60000.0));
      sizes = {65000};
    }
    auto parallel = GetPartitionedNestedSumHistoryParallel(ctx, query, index, "", partitions, group_by, sizes, window);
    // The partial value is given up here: one failed partition fails the whole offset.
    if (parallel.err) {
      got = std::unexpected(*parallel.err);
    } else {
      got = std::move(parallel.value);
    }
  } else {
    got = GetNestedSumHistory(ctx, index, window, query, false, group_by, {}, "");
  }
  if (!got) return Errorf("unable to get past offset: %v pattern counts, err: %v", offset, got.error());
  logger_->DebugC(ctx, "Fetched %d patterns with offset: %v, groupByFields: %v", got->size(), offset, group_by);
  return got;
}

// Runs getOffsetSumHistories for the offsets side by side and files the series under offset and
// item. As with the partitions, series that were read stay in value even when err is set. A null
// query is refused before timing starts and is not traced.
Partial<OffsetMap> DefaultRepo::getSumHistoryOffsetMap(const Context& ctx, const std::string& index,
                                                       const model::LogQuery* query,
                                                       const std::vector<Duration>& offsets,
                                                       const std::string& window, bool partitioned) {
  Partial<OffsetMap> out;
  if (query == nullptr) {
    out.err = Error("query param should not be nil");
    return out;
  }
  const MonoTime start = ctx.clock().MonotonicNow();
  const std::string span = Sprintf("LogRepo.getSumHistoryGroup(%s)", query->OrgID);
  // Gives each offset an entry up front, so one whose read fails or finds nothing is present with
  // an empty map.
  for (const auto& o : offsets) out.value[o];
  if (!offsets.empty()) {
    // One worker per offset. A partitioned read opens its own pool inside its task, so waiting
    // there does not hold workers its partitions need; three offsets can have up to 30 partition
    // requests running.
    auto pool = workerpool::Pool::NewWorkerPool(static_cast<int>(offsets.size()));
    if (!pool) {
      out.err = pool.error();
      runtime::TrackWithError(ctx, span, start, &out.err);
      return out;
    }
    std::mutex result_mu, err_mu;
    multierr::Error errs;
    for (const auto& offset : offsets) {
      (*pool)->Execute([&, offset, copy = *query] {
        auto got = getOffsetSumHistories(ctx, index, window, offset, partitioned, copy, {"name", "score"});
        if (!got) {
          std::lock_guard lock(err_mu);
          errs.Append(Errorf("failed to get sum history, err: %v", got.error()));
          return;
        }
        std::lock_guard lock(result_mu);
        auto& inner = out.value[offset];
        // h.Item is read before the move takes place, as std::move is only a cast. A later series
        // with the same item replaces the earlier one.
        for (auto& h : *got) inner[h.Item] = std::move(h);
      });
    }
    (*pool)->Wait();
    out.err = errs.ErrorOrNil();
  }
  runtime::TrackWithError(ctx, span, start, &out.err);
  return out;
}

}  // namespace fq::stores::logrepo
