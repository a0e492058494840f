/*
 * Implements the write side of the log store, the wait for bulk confirmations, the query
 * instruments and the building of metric documents. Send creates a SendState, hands its two
 * callbacks to a bulk write and then blocks in Wait; the callbacks count items down in a shared
 * block that stays alive as long as one of them does. The repo's writes pass through to the
 * Elasticsearch client, take their start time first and report duration and error to the tracker.
 * Repos should come from NewRepo, which registers the process-wide instruments before handing one
 * out.
 */
#include "fq/stores/logrepo/repo.h"

#include <mutex>

#include "fq/base/channel.h"
#include "fq/base/format.h"
#include "fq/base/multierr.h"
#include "fq/metrics/prom.h"
#include "fq/runtime/logger.h"
#include "fq/runtime/span.h"
#include "fq/stores/metric/flux.h"
#include "fq/stores/registry.h"

namespace fq::stores::logrepo {

namespace {

// The function-local static gives registration and recording the same family. Label values are
// matched by position, so callers must pass type, org_id, status in that order. The bounds are
// upper limits in milliseconds: a 700 ms query counts in the 1000 bucket and the larger ones, but
// not in 500.
std::shared_ptr<metrics::prom::HistogramVec> QueryDuration() {
  static const auto h = metrics::prom::NewHistogramVec(
      {"elastic", "", "query_duration_ms", "Latency of the elastic queries in milliseconds"},
      {250, 500, 1000, 2500, 5000, 10000, 30000}, {"type", "org_id", "status"});
  return h;
}

std::shared_ptr<metrics::prom::CounterVec> QueryStatus() {
  static const auto c = metrics::prom::NewCounterVec({"elastic", "", "query_status_counter", "Elastic query status counter"},
                                                     {"type", "org_id", "status"});
  return c;
}

std::shared_ptr<runtime::Logger> OrDefault(std::shared_ptr<runtime::Logger> logger) {
  if (logger) return logger;
  // The default logger is not owned here, so the empty deleter keeps the last shared_ptr from
  // destroying it. Callers can then use the result without a null check.
  return std::shared_ptr<runtime::Logger>(&runtime::GetDefaultLogger(), [](runtime::Logger*) {});
}

}  // namespace

// ---- Send ----

namespace internal {

// Holds the countdown for one bulk write. It relies on exactly one callback per item: a missing
// one leaves the wait to its time-out, an extra one would take the unsigned `pending` below zero.
struct SendState::Shared {
  explicit Shared(size_t n) : total(n), pending(n), done(1) {}
  const size_t total;
  std::mutex mu;
  std::vector<Error> failures;  // guarded by mu
  std::atomic<int32_t> successes{0};
  std::atomic<size_t> pending;
  Channel<int> done;

  // fetch_sub returns the old value, so only the call that takes the count from 1 to 0 signals.
  // With three items the values seen are 3, 2, 1, and the third call wakes the waiter. Outcomes
  // must be recorded before this call, since the waiter may read them right after it.
  void Settle() {
    if (pending.fetch_sub(1) == 1) (void)done.TrySend(1);
  }
};

SendState::SendState(size_t n) : shared_(std::make_shared<Shared>(n)) {
  // With no items no callback would ever signal, so the token is placed up front.
  if (n == 0) (void)shared_->done.TrySend(1);
}

elastic::FailureCallback SendState::OnFailure() {
  // Capturing the shared block rather than `this` lets a late confirmation arrive safely after
  // Send has timed out and its SendState is gone.
  return [s = shared_](const elastic::BulkResponseItem& item, const std::optional<Error>& err) {
    {
      std::lock_guard lock(s->mu);
      if (err) {
        // An error passed by the client takes precedence; the item's own error fields are read
        // only when there is none.
        s->failures.push_back(*err);
      } else {
        s->failures.push_back(Errorf("elastic bulk write error type: %s, reason: %s, caused type: %s, cause reason: %s",
                                     item.Error.Type, item.Error.Reason, item.Error.Cause.Type,
                                     item.Error.Cause.Reason));
      }
    }
    s->Settle();
  };
}

elastic::SuccessCallback SendState::OnSuccess() {
  return [s = shared_] {
    s->successes.fetch_add(1);
    s->Settle();
  };
}

// Checks the count before and after blocking. The first check also lets a repeated call return at
// once, although the single token in `done` was already consumed.
SendOutcome SendState::Await(const Context& ctx, Duration timeout) {
  auto [waiting, cancel] = WithTimeout(ctx, timeout);
  std::optional<int> got;
  // Settled documents win over a context that ended at the same moment: their outcome is known.
  const bool settled = shared_->pending.load() == 0 ||
                       Select({RecvCase(shared_->done, got), DoneCase(waiting)}) == 0 || shared_->pending.load() == 0;
  cancel();
  SendOutcome out;
  out.total = shared_->total;
  // Asks the caller's context, not `waiting`: the derived one has ended in both cases and could
  // not tell a time-out from a cancelled caller.
  if (!settled) out.end = ctx.Err() ? SendOutcome::End::kCallerDone : SendOutcome::End::kTimedOut;
  multierr::Error errs;
  {
    std::lock_guard lock(shared_->mu);
    // Counted even when the wait was cut short, because Wait puts it in its message. The refusals
    // themselves are listed only once settled, as later callbacks could still add to them.
    out.failed = shared_->failures.size();
    if (settled) {
      for (const auto& e : shared_->failures) errs.Append(e);
    }
  }
  out.successes = shared_->successes.load();
  out.refusals = errs.AsResult();
  return out;
}

Result<void> SendState::Wait(const Context& ctx, Duration timeout) {
  SendOutcome out = Await(ctx, timeout);
  // Both unsettled ends give the same message, so a caller that must tell them apart needs Await.
  if (out.end != SendOutcome::End::kSettled) {
    return Errorf(
        "failed to finish flushing of raw data to Elastic within %v. success/total=%d/%d, async "
        "write error count: %d",
        timeout, out.successes, out.total, out.failed);
  }
  if (runtime::log::TraceOn()) {
    runtime::log::TraceC(ctx, "successfully indexed %d items", out.successes);
  }
  return std::move(out.refusals);
}

}  // namespace internal

// ---- instruments ----

void recordLatency(const Context& ctx, std::string_view type, std::string_view org_id, std::string_view status,
                   MonoTime start) {
  if (auto c = QueryStatus()->WithLabelValues({type, org_id, status})) c->Inc();
  // The cast truncates: 1999 microseconds are observed as 1 ms. `start` must come from the same
  // context clock's monotonic reading.
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.clock().MonotonicNow() - start);
  if (auto* h = QueryDuration()->WithLabelValues({type, org_id, status})) {
    h->Observe(static_cast<double>(elapsed.count()));
  }
}

// ---- metric documents ----

elastic::Metric GenerateMetric(std::string_view org_id, std::string_view metric_name, int64_t time_ns,
                               std::string_view tag, std::string_view host, std::string_view conf_id,
                               std::string_view source_name, double value,
                               const std::map<std::string, std::string>* attributes) {
  static const std::map<std::string, std::string> kNone;
  // A null map is read as the empty one, so the lookups below need no further check.
  const auto& attrs = attributes != nullptr ? *attributes : kNone;
  auto get = [&](const char* key) {
    auto it = attrs.find(key);
    return it == attrs.end() ? std::string() : it->second;
  };
  elastic::Metric m;
  // Nanoseconds to milliseconds, dropping the remainder: 1,234,567,890 becomes 1234.
  m.Timestamp = time_ns / 1'000'000;
  m.OrgID = org_id;
  m.ConfID = conf_id;
  m.Tag = tag;
  m.Host = host;
  m.SourceType = get("sourceType");
  auto source = attrs.find("source");
  // The attribute wins over the argument whenever the key is present, even with an empty value.
  m.SourceName = source != attrs.end() ? source->second : std::string(source_name);
  m.ParentSourceType = get("parent_src_type");
  m.ParentSourceName = get("parent_src");
  m.Value = value;
  m.StatType = get("statType");
  m.MetricName = metric_name;
  m.Reason = get("reason");
  m.BuildVersion = get("buildVersion");
  m.EnvID = get("envid");
  m.LogicalSource = get("logicalSource");
  // Assigns the whole struct, so it must precede the three fields set below, and it needs
  // SourceType filled in already.
  m.CustomSourceTags = model::MapToSourceTags(m.SourceType, &attrs);
  m.CustomSourceTags.Target = get("target");
  m.CustomSourceTags.IntegrationName = get("integrationName");
  m.CustomSourceTags.DataType = get("data_type");
  const auto& known = metric::DefaultAttributeKeys();
  for (const auto& [k, v] : attrs) {
    // Only attributes outside the default key set become custom labels; "source" is excluded by
    // name because it already went into SourceName.
    if (k == "source" || known.contains(k)) continue;
    m.CustomLabels[k] = v;
  }
  m.Environment = get("environment");
  m.App = get("app");
  m.Region = get("region");
  return m;
}

// ---- the store ----

DefaultRepo::DefaultRepo(std::string name, std::shared_ptr<ElasticClient> client, RepoOptions options)
    : name_(std::move(name)), cl_(std::move(client)), logger_(OrDefault(std::move(options.logger))) {}

// Registration runs once per process, however many repos are made and from whichever threads;
// call_once makes concurrent callers wait for it.
std::shared_ptr<DefaultRepo> NewRepo(std::string name, std::shared_ptr<ElasticClient> client, RepoOptions options) {
  static std::once_flag once;
  std::call_once(once, [] {
    // Both are made here once; a second family of the same name would be a programming error.
    if (auto r = StoreRegistry().Register(QueryDuration()); !r) {
      runtime::log::Fatal("unable to register the elastic query histogram, err: %v", r.error());
    }
    if (auto r = StoreRegistry().Register(QueryStatus()); !r) {
      runtime::log::Fatal("unable to register the elastic query counter, err: %v", r.error());
    }
  });
  return std::make_shared<DefaultRepo>(std::move(name), std::move(client), std::move(options));
}

Result<void> DefaultRepo::Stop() { return cl_->Stop(); }

namespace {

// The write has finished by the time this runs, since it is evaluated as an argument; hence
// `start` is taken by the caller. For bulk writes the span covers the queueing, not the later
// confirmations. The result is returned unchanged.
Result<void> Tracked(const Context& ctx, runtime::SpanName span, MonoTime start, Result<void> r) {
  std::optional<Error> err;
  if (!r) err = r.error();
  runtime::TrackWithError(ctx, span, start, &err);
  return r;
}

}  // namespace

Result<void> DefaultRepo::WriteLogs(const Context& ctx, const std::vector<elastic::Log>& docs,
                                    elastic::FailureCallback on_failure, elastic::SuccessCallback on_success) {
  const MonoTime start = ctx.clock().MonotonicNow();
  return Tracked(ctx, "LogRepo.WriteLogs", start,
                 cl_->BulkWriteLogEntries(ctx, docs, std::move(on_failure), std::move(on_success)));
}

Result<void> DefaultRepo::WriteCustomEntries(const Context& ctx, const std::vector<elastic::CustomEntryRef>& entries,
                                             elastic::FailureCallback on_failure,
                                             elastic::SuccessCallback on_success) {
  const MonoTime start = ctx.clock().MonotonicNow();
  return Tracked(ctx, "LogRepo.WriteCustomEntries", start,
                 cl_->BulkWriteCustomEntries(ctx, entries, std::move(on_failure), std::move(on_success)));
}

Result<void> DefaultRepo::WriteMetrics(const Context& ctx, const std::vector<elastic::Metric>& docs,
                                       elastic::FailureCallback on_failure, elastic::SuccessCallback on_success) {
  const MonoTime start = ctx.clock().MonotonicNow();
  // The callbacks are copied, not moved, because the fallback below may still need them.
  auto r = cl_->BulkWriteMetricEntries(ctx, docs, on_failure, on_success);
  if (!r && r.error().Is(elastic::ErrMetricBulkIndexerDisabled())) {
    logger_->DebugC(ctx, "Falling to synchronous version");
    // One by one; each document still reports its outcome, so a waiting Send ends.
    multierr::Error errs;
    for (const auto& doc : docs) {
      if (auto w = cl_->WriteMetric(ctx, doc); !w) {
        errs.Append(w.error());
        // There is no bulk response to pass on, so an empty item goes with the error, which
        // SendState's callback prefers.
        if (on_failure) on_failure(elastic::BulkResponseItem{}, w.error());
      } else if (on_success) {
        on_success();
      }
    }
    // Replaces the "disabled" error with the outcome of the single writes. If one was refused,
    // Send returns that error without waiting.
    r = errs.AsResult();
  }
  return Tracked(ctx, "LogRepo.WriteMetrics", start, std::move(r));
}

Result<void> DefaultRepo::WriteLogsSync(const Context& ctx, const std::vector<elastic::Log>& docs) {
  const MonoTime start = ctx.clock().MonotonicNow();
  multierr::Error errs;
  // A failed document does not stop the loop; the remaining ones are still written and the errors
  // are returned together.
  for (const auto& d : docs) errs.Append(cl_->WriteLog(ctx, d));
  return Tracked(ctx, "LogRepo.WriteLogsSync", start, errs.AsResult());
}

Result<void> DefaultRepo::WriteMetricsSync(const Context& ctx, const std::vector<elastic::Metric>& docs) {
  const MonoTime start = ctx.clock().MonotonicNow();
  multierr::Error errs;
  for (const auto& d : docs) errs.Append(cl_->WriteMetric(ctx, d));
  return Tracked(ctx, "LogRepo.WriteMetricsSync", start, errs.AsResult());
}

Result<void> DefaultRepo::UpdateLogsSync(const Context& ctx, const std::vector<elastic::LogUpdate>& updates,
                                         const std::vector<elastic::LogMetadata>& metas) {
  const MonoTime start = ctx.clock().MonotonicNow();
  // Checked before any update is sent, as the loop pairs both lists by index: 3 updates for 2
  // documents change nothing and return an error.
  if (metas.size() != updates.size()) {
    return Tracked(ctx, "LogRepo.UpdateLogsSync", start,
                   Errorf("unable to update logs: %d updates for %d documents", updates.size(), metas.size()));
  }
  multierr::Error errs;
  for (size_t i = 0; i < updates.size(); ++i) errs.Append(cl_->UpdateLog(ctx, metas[i], updates[i]));
  return Tracked(ctx, "LogRepo.UpdateLogsSync", start, errs.AsResult());
}

Result<bool> DefaultRepo::AreLogsFlushed(const Context& ctx) {
  const MonoTime start = ctx.clock().MonotonicNow();
  auto stats = cl_->BulkLogsStats();
  std::optional<Error> err;
  if (!stats) err = stats.error();
  runtime::TrackWithError(ctx, "LogRepo.AreLogsFlushed", start, &err);
  if (!stats) return std::unexpected(stats.error());
  return stats->Settled();
}

Result<bool> DefaultRepo::AreMetricsFlushed(const Context& ctx) {
  const MonoTime start = ctx.clock().MonotonicNow();
  auto stats = cl_->BulkMetricsStats();
  std::optional<Error> err;
  // A disabled metric indexer is an expected setup, so it is not tracked as an error. Leaving
  // `err` empty is also what marks this case below.
  if (!stats && !stats.error().Is(elastic::ErrMetricBulkIndexerDisabled())) err = stats.error();
  runtime::TrackWithError(ctx, "LogRepo.AreMetricsFlushed", start, &err);
  if (!stats) {
    if (!err) return true;  // nothing can be pending
    return std::unexpected(*err);
  }
  return stats->Settled();
}

}  // namespace fq::stores::logrepo
