#include "fq/backend/throttle/manager.h"

#include <algorithm>

#include "fq/backend/internal/diff.h"
#include "fq/base/channel.h"
#include "fq/base/format.h"
#include "fq/base/periodic.h"
#include "fq/codec/record.h"
#include "fq/model/org_settings.h"
#include "fq/runtime/logger.h"
#include "fq/runtime/start_task.h"

namespace fq::backend::throttle {

Manager::Manager(Context ctx, ThrottleView rt, std::string_view name)
    : name_(Sprintf("ThrottleManager-%s", name)),
      ctx_(std::move(ctx)),
      rt_(std::move(rt)),
      logger_(rt_.logger != nullptr ? *rt_.logger : runtime::GetDefaultLogger()),
      clock_(rt_.clock != nullptr ? *rt_.clock : SystemClock()) {
  if (!rt_.health) rt_.health = model::NoOpHealthManager();
}

Manager::~Manager() { (void)Stop(Background()); }

Result<void> Manager::Start(const Context&) {
  int32_t expected = 0;
  if (!running_.compare_exchange_strong(expected, 1)) return Ok();
  logger_.Debug("%s starting", name_);
  // The health manager holds the reporter only while it runs.
  rt_.health->Register(name_, std::shared_ptr<model::Reporter>(this, [](model::Reporter*) {}));
  Fetch();
  auto [stop_ctx, stop] = WithCancel(Background(clock_));
  stop_ = stop;
  task_ = runtime::StartTask(logger_, name_, [this, stop_ctx = stop_ctx] {
    auto ticker = clock_.NewTicker(kPollInterval);
    if (ticker) RunEvery(stop_ctx, **ticker, [this] { Fetch(); });
    logger_.Debug("Returning from ThrottleManager.run() of %s", name_);
  });
  return Ok();
}

Result<void> Manager::Stop(const Context&) {
  int32_t expected = 1;
  if (!running_.compare_exchange_strong(expected, 0)) return Ok();
  logger_.Debug("%s stopping", name_);
  if (stop_) stop_();
  if (task_.joinable()) task_.Join();
  rt_.health->Deregister(name_);
  logger_.Debug("%s stopped", name_);
  return Ok();
}

void Manager::Fetch() {
  // The request runs outside the lock, so slow answers never hold up the questions.
  auto got = rt_.admin->GetThrottleStatus(ctx_);
  std::unique_lock lock(status_mu_);
  if (!got || !*got) {
    logger_.Warn(
        "Failed to get throttle status so will assume no throttling to avoid data loss, err: %v",
        got ? Error("no throttle status") : got.error());
    status_.reset();
    return;
  }
  if (logger_.TraceOn()) logger_.Trace("Got throttle status from backend: %+v", **got);
  bool changed = !status_ || !codec::RecordEqual(*status_, **got);
  if (changed) {
    std::string diff =
        internal::DiffText(status_ ? Sprintf("%+v", *status_) : "<nil>", Sprintf("%+v", **got));
    std::replace(diff.begin(), diff.end(), '\n', '\t');
    logger_.Debug("Throttle status has changed (-old +new): %s", diff);
  }
  status_ = std::move(**got);
}

bool Manager::Throttled(std::string_view kind) {
  std::shared_lock lock(status_mu_);
  if (!status_) return false;
  auto it = status_->Throttles.find(std::string(kind));
  return it != status_->Throttles.end() && it->second.SampleRate == 0;
}

fq::Health Manager::Health() {
  fq::Health h;
  h.Status = std::string(running_.load() == 1 ? kHealthOK : kHealthNOK);
  h.Metrics["running"] = Value(running_.load() == 1);
  h.Metrics["component"] = Value(std::string("throttle_manager"));
  std::shared_lock lock(status_mu_);
  h.Metrics["last_throttle_status"] = status_ ? Value(Sprintf("%+v", *status_)) : Value();
  return h;
}

}  // namespace fq::backend::throttle
