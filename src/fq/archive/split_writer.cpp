/*
 * Spreads archive records over a map of writer and reporter pairs, pairs_, which mu_ guards. A
 * write goes through WritePayload to CreateOrUseArchivePair, which gets the map, the mutex and the
 * context Start stored, so Start belongs before the first write. Flush, reset and the totals walk
 * the same map under mu_. A background task started by Start runs the idle cleanup until Stop or
 * the destructor cancels own_ctx_ and joins it.
 */
#include "fq/archive/split_writer.h"

#include "fq/archive/payload.h"
#include "fq/base/format.h"
#include "fq/base/multierr.h"
#include "fq/base/periodic.h"
#include "fq/runtime/start_task.h"

namespace fq::archive {

std::shared_ptr<PathPrefixSplitWriter> NewPathPrefixSplitWriter(
    const WriterView& rt, ArchiveSettings settings, std::string format,
    const std::vector<std::string>& names, std::shared_ptr<model::Pusher> pusher) {
  // The constructor is private and open to this friend, but not to std::make_shared, hence the
  // plain new.
  return std::shared_ptr<PathPrefixSplitWriter>(new PathPrefixSplitWriter(
      rt, std::move(settings), std::move(format), names, std::move(pusher)));
}

PathPrefixSplitWriter::PathPrefixSplitWriter(const WriterView& rt, ArchiveSettings settings,
                                             std::string format,
                                             const std::vector<std::string>& names,
                                             std::shared_ptr<model::Pusher> pusher)
    : rt_(rt),
      name_(Sprintf("path-prefix-split-writer-%s-%s-%v", settings.Encoding, settings.Compression,
                    settings.UseNativeCompression)),
      settings_(std::move(settings)),
      format_(std::move(format)),
      pusher_(std::move(pusher)) {
  auto prepared = PrepareOrderingFuncs(names);
  funcs_ = std::move(prepared.Funcs);
  if (!prepared.Unknown.empty() && rt_.logger) {
    rt_.logger->Warn("%s skips the path prefix parameters it does not know: %v", name_,
                     prepared.Unknown);
  }
  // The cleanup runs on a context of its own, rooted in Background, so the end of Start's context
  // does not end it; cancel_ does.
  auto [ctx, cancel] = WithCancel(Background());
  own_ctx_ = ctx;
  cancel_ = cancel;
}

PathPrefixSplitWriter::~PathPrefixSplitWriter() {
  // The task's closure holds this, so it must have ended before the members it uses are destroyed,
  // also when Stop was never called.
  cancel_();
  if (task_.joinable()) task_.Join();
}

Result<void> PathPrefixSplitWriter::Start(const Context& ctx) {
  bool expected = false;
  // Of several callers only one gets past this; the others return Ok and leave the context, ticker
  // and task as they are.
  if (!running_.compare_exchange_strong(expected, true)) return Ok();
  {
    std::lock_guard lock(mu_);
    run_ctx_ = ctx;
  }
  // Set before the task starts, because Run reads ticker_ without a lock. With no ticker Start
  // still succeeds, and Run ends at once without a cleanup pass.
  auto t = rt_.clock->NewTicker(kPairCleanupInterval);
  if (t) ticker_ = std::move(*t);
  auto run = [this] { Run(); };
  task_ = rt_.logger ? runtime::StartTask(*rt_.logger, name_, run) : StartNamedTask(name_, run);
  return Ok();
}

void PathPrefixSplitWriter::Run() {
  if (ticker_) RunEvery(own_ctx_, *ticker_, [this] { CleanupIdlePairs(); });
  if (rt_.logger) rt_.logger->Debug("Stopping PathPrefixCleanupCheck()");
}

void PathPrefixSplitWriter::CleanupIdlePairs() {
  // The namespace must be spelled out: the member of the same name hides the free function. mu_ is
  // handed over unlocked.
  archive::CleanupIdlePairs(own_ctx_, pairs_, mu_, rt_.clock->Now(), kPairIdleLimit,
                            rt_.logger.get());
}

Result<void> PathPrefixSplitWriter::Stop(const Context& deadline) {
  if (stopped_.exchange(true)) return Ok();
  running_.store(false);
  cancel_();
  // Joined before mu_ is taken: a cleanup pass is given that mutex, so waiting for it with the
  // lock held could deadlock.
  if (task_.joinable()) task_.Join();
  multierr::Error errs;
  {
    std::lock_guard lock(mu_);
    for (auto& [path, pair] : pairs_) {
      // One reporter's failure does not keep the rest from being stopped; the errors are gathered
      // and returned together.
      if (auto r = pair.Reporter->Stop(deadline); !r) {
        errs.Append(
            Errorf("failed to stop %s reporter, err: %v", pair.Reporter->Name(), r.error()));
      }
    }
  }
  if (rt_.logger) rt_.logger->Debug("%s stopped", name_);
  return errs.AsResult();
}

fq::Health PathPrefixSplitWriter::Health() {
  std::string last;
  {
    // err_mu_ is released before PairCount takes mu_. The flush takes err_mu_ while it holds mu_,
    // so nesting them the other way round here could deadlock.
    std::lock_guard lock(err_mu_);
    if (last_err_) last = last_err_->message();
  }
  fq::Health h = LifecycleHealth("path_prefix_split_writer", running_.load(), last);
  h.Metrics["num_pairs"] = Value::Int64(static_cast<int64_t>(PairCount()));
  h.Metrics["flush_errors"] = Value::Int64(flush_errors_.load());
  return h;
}

Result<void> PathPrefixSplitWriter::WriteRaw(const Value& value, int64_t size) {
  return WriteRaw(value, size, nullptr);
}

Result<void> PathPrefixSplitWriter::WriteRaw(const Value& value, int64_t size,
                                             const model::CompletionRef& ack) {
  const auto* p = AsPayload(value);
  if (p == nullptr) return Ok();
  return WritePayload(*p, size, ack);
}

Result<void> PathPrefixSplitWriter::WritePayload(const model::ArchiveLogPayload& record,
                                                 int64_t size) {
  return WritePayload(record, size, nullptr);
}

Result<void> PathPrefixSplitWriter::WritePayload(const model::ArchiveLogPayload& record, int64_t,
                                                 const model::CompletionRef& ack) {
  auto r = CreateOrUseArchivePair(run_ctx_, rt_, record, funcs_, format_, pairs_, mu_, name_,
                                  settings_, pusher_, ack);
  if (!r) return r.error();
  return Ok();
}

// Holds mu_ throughout and returns Ok even when pairs fail. With three pairs of one group each,
// where the second fails, the batch has two groups and flush_errors_ grows by one. With no pairs
// the batch is present but empty.
Result<std::optional<model::Observations>> PathPrefixSplitWriter::GetDataAsObservationsAndReset() {
  std::lock_guard lock(mu_);
  model::Observations all;
  for (auto& [path, pair] : pairs_) {
    auto batch = pair.Writer->GetDataAsObservationsAndReset();
    if (!batch) {
      ++flush_errors_;
      {
        std::lock_guard err(err_mu_);
        last_err_ = batch.error();
      }
      if (rt_.logger) {
        rt_.logger->Error("%s failed to flush the archive of %s, err: %v", name_, path,
                          batch.error());
      }
      continue;
    }
    // Success without a batch adds nothing and is not counted as an error.
    if (!batch->has_value()) continue;
    for (auto& g : (*batch)->Groups) all.Groups.push_back(std::move(g));
    // Acknowledgements travel with their groups, so those of a failed pair are not in this batch.
    for (auto& a : (*batch)->PushOptions.Acks) all.PushOptions.Acks.push_back(std::move(a));
  }
  return std::optional<model::Observations>(std::move(all));
}

Result<void> PathPrefixSplitWriter::Reset() {
  std::lock_guard lock(mu_);
  multierr::Error errs;
  // Each pair is reset even if an earlier one failed.
  for (auto& [path, pair] : pairs_) errs.Append(pair.Writer->Reset());
  return errs.AsResult();
}

int64_t PathPrefixSplitWriter::Len() const {
  std::lock_guard lock(mu_);
  int64_t n = 0;
  for (const auto& [path, pair] : pairs_) n += pair.Writer->Len();
  return n;
}

int64_t PathPrefixSplitWriter::Count() const {
  std::lock_guard lock(mu_);
  int64_t n = 0;
  for (const auto& [path, pair] : pairs_) n += pair.Writer->Count();
  return n;
}

// Takes mu_, which is not recursive, so it must not be called with that lock held.
size_t PathPrefixSplitWriter::PairCount() const {
  std::lock_guard lock(mu_);
  return pairs_.size();
}

std::vector<std::string> PathPrefixSplitWriter::PairNames() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  for (const auto& [path, pair] : pairs_) names.push_back(pair.Reporter->Name());
  return names;
}

}  // namespace fq::archive
