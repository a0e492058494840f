/*
 * Produces synthetic access lines and passes them to an ingester through two tasks. Generate
 * writes normal lines and occasional error bursts into the bounded queue data_; Forward takes them
 * out, frames them with the separator and ingests them. Each task has its own context, so Stop can
 * end the producer before the consumer. A full queue makes Generate wait, so the ingester's pace
 * limits it.
 */
#include "fq/ingest/local/demo.h"

#include "fq/base/format.h"
#include "fq/ingest/local/fakelog/fakelog.h"
#include "fq/runtime/start_task.h"

namespace fq::ingest::local {

std::string NewErrorLog(WallTime t) {
  using namespace fakelog;
  return Sprintf("%s - %s [%s] \"%s %s %s\" %d %d \"%s\" \"%s\"", IPv4Address(), RandAuthUserID(),
                 ApacheNumericTime(LocalTime(t)), HTTPMethod(), RandAnyString(SimpleEndpoints()),
                 RandHTTPVersion(), 500, Number(0, 30000), URL(), UserAgent());
}

std::shared_ptr<DemoTailer> NewDemoTailer(std::shared_ptr<const LocalInputView> runtime,
                                          std::shared_ptr<model::Ingester> ingester,
                                          const model::SourceDef& source, DemoOptions options) {
  return std::make_shared<DemoTailer>(std::move(runtime), std::move(ingester), source, options);
}

DemoTailer::DemoTailer(std::shared_ptr<const LocalInputView> runtime,
                       std::shared_ptr<model::Ingester> ingester, const model::SourceDef& source,
                       DemoOptions options)
    : runtime_(std::move(runtime)),
      ingester_(std::move(ingester)),
      health_(runtime_->GetHealthManager()),
      def_(source),
      options_(options),
      logger_(runtime_->Logger()),
      src_name_(source.Name()),
      group_name_(source.GroupName()) {
  // Built in the body because it needs runtime_ and def_ in place. Only the forward task uses it
  // afterwards, so it has no lock.
  separator_ =
      framing::GetSeparator(*runtime_, def_.LinePattern, /*buffered=*/false,
                            /*buffering_allowed=*/false, /*cursor_tracking=*/false,
                            /*auto_detect=*/false, /*stack_traces=*/false, {}, std::nullopt);
}

DemoTailer::~DemoTailer() { (void)Stop(Context()); }

std::string DemoTailer::Name() const { return Sprintf("%s|%s", src_name_, "tailer"); }

Result<void> DemoTailer::Start(const Context&) {
  std::lock_guard lock(lifecycle_);
  bool expected = false;
  if (!running_.compare_exchange_strong(expected, true)) return Ok();
  auto [run_ctx, stop_run] = WithCancel(Background());
  auto [forward_ctx, stop_forward] = WithCancel(Background());
  stop_run_ = stop_run;
  stop_forward_ = stop_forward;
  run_task_ = runtime::StartTask(logger_, Name() + "-run", [this, c = run_ctx] { Generate(c); });
  forward_task_ =
      runtime::StartTask(logger_, Name() + "-forward", [this, c = forward_ctx] { Forward(c); });
  if (health_) health_->Register(Name(), shared_from_this());
  logger_.Info("Tailer started for demo %q", src_name_);
  return Ok();
}

Result<void> DemoTailer::Stop(const Context& deadline) {
  std::lock_guard lock(lifecycle_);
  bool expected = true;
  if (!running_.compare_exchange_strong(expected, false)) return Ok();
  // The generator is joined first, so nothing can refill the queue while it is emptied below. The
  // ingester is stopped only after the forward task, which calls it, has ended.
  stop_run_();
  if (run_task_.joinable()) run_task_.Join();
  stop_forward_();
  if (forward_task_.joinable()) forward_task_.Join();
  // Lines still queued are not ingested.
  while (data_.TryReceive()) {
  }
  if (ingester_) {
    if (auto stopped = ingester_->Stop(deadline); !stopped) {
      logger_.Error("Failed stopping ingester: %v", stopped.error());
    }
  }
  if (health_) health_->Deregister(Name());
  logger_.Info("Demo tailer %q stopped.", src_name_);
  return Ok();
}

fq::Health DemoTailer::Health() {
  fq::Health h{std::string(running_.load() ? kHealthOK : kHealthNOK), {}};
  h.Metrics["running"] = Value(running_.load());
  h.Metrics["component"] = Value("tailer");
  return h;
}

void DemoTailer::Generate(Context stop) {
  Clock& clock = runtime_->GetClock();
  // A given seed repeats the random draws, but the timestamps still follow the clock.
  fakelog::Seed(options_.seed
                    ? *options_.seed
                    : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                clock.Now().time_since_epoch())
                                                .count()));
  const auto interval =
      std::chrono::duration_cast<std::chrono::nanoseconds>(def_.DemoErrorInterval).count();
  const int64_t count = def_.DemoErrorCount;
  // The draws below need positive bounds: without them there are no bursts.
  const bool bursts = interval >= 1 && count >= 1;
  const int64_t half = interval / 2;
  auto next_error_time = [&] {
    // Spreads bursts around the configured interval: with 60 s, half is 30 s and the draw adds
    // from 0 to just under 60 s, so the next burst falls due 30 to 90 s from now.
    return clock.Now() + std::chrono::nanoseconds(half + fakelog::Number(0, interval - 1));
  };
  WallTime next_error = bursts ? next_error_time() : WallTime::max();
  for (;;) {
    if (stop.IsDone()) return;
    // With a zero or negative speed there is no pause, and only a full queue slows the loop.
    if (def_.DemoSpeed > Duration(0)) {
      if (!clock.Sleep(stop, def_.DemoSpeed)) return;
    }
    if (bursts && clock.Now() > next_error) {
      int64_t written = 0;
      for (;;) {
        // Drawn again on each pass, which favours short bursts. With a count of 3, r is 0, 1 or 2:
        // after 3 lines the burst ends if r is 0, after 4 if r is at most 1, and after 5 in any
        // case.
        const int64_t r = fakelog::Number(0, count - 1);
        if (written >= count + r) break;
        if (!data_.Send(stop, NewErrorLog(clock.Now()) + "\n")) return;
        ++written;
      }
      // Counted from the end of the burst, so time spent waiting on a full queue does not bring
      // the next one closer.
      next_error = next_error_time();
    }
    std::string line = fakelog::NewLog(kDemoFormat, fakelog::LocalTime(clock.Now()));
    if (!data_.Send(stop, line + "\n")) return;
  }
}

void DemoTailer::Forward(Context stop) {
  for (;;) {
    std::optional<std::string> chunk;
    // The stop case comes first here, so index 0 means stop; an empty chunk ends the task too.
    int fired = Select({DoneCase(stop), RecvCase(data_, chunk)});
    if (fired == 0 || !chunk) return;
    auto framed = separator_->Process(*chunk);
    if (ingester_) IngestLines(*ingester_, group_name_, framed);
  }
}

}  // namespace fq::ingest::local
