/*
 * Makes the capture flush watcher over the holder's reporter view, starts it, and shares it
 * between the caller and the stop register, which reaches it through a small adapter that forwards
 * the name and the stop.
 */
#include "fq/agent/workflow_run/capture_flush.h"

#include "fq/holders/process_runtime.h"
#include "fq/holders/workflow_views.h"
#include "fq/workflow/reporters/reporters.h"

namespace fq::agent {

namespace {
class WatcherStopper final : public runtime::Stopper {
 public:
  explicit WatcherStopper(std::shared_ptr<workflow::reporters::CaptureFlushWatcher> w)
      : w_(std::move(w)) {}
  std::string Name() const override { return w_->Name(); }
  Result<void> Stop(const Context& deadline) override { return w_->Stop(deadline); }

 private:
  std::shared_ptr<workflow::reporters::CaptureFlushWatcher> w_;
};
}  // namespace

Result<std::shared_ptr<workflow::reporters::CaptureFlushWatcher>> StartCaptureFlushWatcher(
    holders::ProcessRuntime& holder, const Context& ctx, runtime::StopRegister& stoppers) {
  auto watcher = workflow::reporters::NewCaptureFlushWatcher(holders::WorkflowReporterRuntime(holder));
  // Registration waits for a successful start, so a watcher that fails here is dropped and the
  // register is left untouched.
  if (auto r = watcher->Start(ctx); !r) return std::unexpected(r.error());
  stoppers.Add(std::make_shared<WatcherStopper>(watcher));
  return watcher;
}

}  // namespace fq::agent
