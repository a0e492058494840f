// The archive writer of a destination configured with a path prefix: every record goes to the
// archive pair of its path template, so each template gets its own files, flushed by its own
// reporter. Pairs that received nothing for 30 minutes are flushed and forgotten.
//
//   auto w = NewPathPrefixSplitWriter(rt, {.Encoding = "json", .Compression = "gzip"},
//                                     "%s/%s", {"Tag", "LogFields.app"}, pusher);
//   w->Start(ctx);  w->WritePayload(record, size);  ...  w->Stop(deadline);
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fq/archive/pairs.h"
#include "fq/base/component.h"
#include "fq/base/task.h"

namespace fq::archive {

inline constexpr Duration kPairCleanupInterval = std::chrono::seconds(60);
inline constexpr Duration kPairIdleLimit = std::chrono::minutes(30);

class PathPrefixSplitWriter final : public ArchiveWriter, public Component {
 public:
  ~PathPrefixSplitWriter() override;

  // "path-prefix-split-writer-<encoding>-<compression>-<native>".
  std::string Name() const override { return name_; }
  // Starts the idle-pair cleanup.
  Result<void> Start(const Context& ctx) override;
  // Ends the cleanup, then stops every pair's reporter (each pushes what it holds). The pairs
  // stay. A second call does nothing.
  Result<void> Stop(const Context& deadline) override;
  fq::Health Health() override;

  // A record of another type is ignored.
  Result<void> WriteRaw(const Value& value, int64_t size) override;
  Result<void> WriteRaw(const Value& value, int64_t size, const model::CompletionRef& ack) override;
  Result<void> WritePayload(const model::ArchiveLogPayload& record, int64_t size) override;
  Result<void> WritePayload(const model::ArchiveLogPayload& record, int64_t size,
                            const model::CompletionRef& ack) override;
  // The archives of the pairs that flushed, in one batch, with their records'
  // acknowledgements. A pair whose flush failed is logged and counted and keeps its content for
  // the next flush.
  Result<std::optional<model::Observations>> GetDataAsObservationsAndReset() override;
  Result<void> Reset() override;
  int64_t Len() const override;
  int64_t Count() const override;

  // One cleanup pass (the task runs it every minute).
  void CleanupIdlePairs();
  size_t PairCount() const;
  std::vector<std::string> PairNames() const;

 private:
  friend std::shared_ptr<PathPrefixSplitWriter> NewPathPrefixSplitWriter(
      const WriterView&, ArchiveSettings, std::string, const std::vector<std::string>&,
      std::shared_ptr<model::Pusher>);
  PathPrefixSplitWriter(const WriterView& rt, ArchiveSettings settings, std::string format,
                        const std::vector<std::string>& names,
                        std::shared_ptr<model::Pusher> pusher);
  void Run();

  WriterView rt_;
  std::string name_;
  ArchiveSettings settings_;
  std::string format_;
  std::vector<OrderFn> funcs_;
  std::shared_ptr<model::Pusher> pusher_;
  mutable std::mutex mu_;
  ArchivePairs pairs_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<int64_t> flush_errors_{0};
  std::mutex err_mu_;
  std::optional<Error> last_err_;
  std::unique_ptr<Ticker> ticker_;
  CancelFunc cancel_;
  Context own_ctx_;
  // Start's context, under mu_: the pairs made later start their reporters with it.
  Context run_ctx_;
  Task task_;
};

// Never fails. Names the order functions do not know are logged once, with a warning.
std::shared_ptr<PathPrefixSplitWriter> NewPathPrefixSplitWriter(
    const WriterView& rt, ArchiveSettings settings, std::string format,
    const std::vector<std::string>& names, std::shared_ptr<model::Pusher> pusher);

}  // namespace fq::archive
