/*
 * Runs a periodic round over the staged entries on a task of its own. Start makes the ticker and
 * the task, each tick calls CheckEntriesOnce, and Stop cancels the loop and joins the task.
 */
#include "fq/archive/archiver/entry_loop.h"

#include "fq/base/channel.h"
#include "fq/base/format.h"
#include "fq/base/multierr.h"
#include "fq/base/periodic.h"
#include "fq/runtime/start_task.h"

namespace fq::archive::archiver {

void CheckEntriesOnce(PersistenceLayer& layer, runtime::Logger& log) {
  std::vector<std::string> entries;
  // A failed listing is logged and leaves the list empty, so the round ends without work and the
  // next tick tries again.
  if (auto got = layer.GetEntries(); !got) {
    log.Error("Failed to get entries, err: %v", got.error());
  } else {
    entries = std::move(*got);
  }
  multierr::Error errs;
  for (const auto& name : entries) {
    // A failed entry does not hold up those after it.
    if (auto done = layer.ProcessEntry(name); !done) {
      errs.Append(Errorf("failed to process entry %q, err: %v", name, done.error()));
    }
  }
  if (errs.Len() > 0) {
    log.Error("Failed to handle some entries (%d out of %d), err: %v", errs.Len(), entries.size(),
              *errs.ErrorOrNil());
  }
}

EntryLoop::EntryLoop(const WriterView& rt, std::shared_ptr<PersistenceLayer> layer, Duration interval)
    : rt_(rt), layer_(std::move(layer)), interval_(interval) {
  // Built on Background(), so the loop ends by Stop and not with the context given to Start.
  std::tie(ctx_, cancel_) = WithCancel(Background());
}

EntryLoop::~EntryLoop() { (void)Stop(Background()); }

Result<void> EntryLoop::Start(const Context&) {
  if (started_) return Ok();
  started_ = true;
  auto t = rt_.clock->NewTicker(interval_);
  if (!t) return t.error();
  ticker_ = std::move(*t);
  task_ = runtime::StartTask(*rt_.logger, "CheckEntriesAndFlushAsNeeded", [this] {
    RunEvery(ctx_, *ticker_, [this] { CheckEntriesOnce(*layer_, *rt_.logger); });
    rt_.logger->Debug("Stopping CheckEntriesAndFlushAsNeeded()");
  });
  return Ok();
}

Result<void> EntryLoop::Stop(const Context&) {
  // The order matters: cancel ends the loop, Join waits for the round under way, and then nothing
  // uses the ticker any more. The destructor runs this again after an explicit Stop.
  cancel_();
  if (task_.joinable()) task_.Join();
  if (ticker_) ticker_->Stop();
  return Ok();
}

}  // namespace fq::archive::archiver
