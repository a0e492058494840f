#include "fq/output/streaming_destination.h"

#include "fq/base/format.h"
#include "fq/base/multierr.h"
#include "fq/base/short_text.h"
#include "fq/output/outgoing_stats_events.h"
#include "fq/output/streamer.h"
#include "fq/runtime/user_error.h"

namespace fq::output {
namespace {

constexpr int kDefaultWorkers = 5;
constexpr int kQueueSize = 1000;

std::shared_ptr<metrics::Counter> ErrorCounter(const DestinationView& rt, metrics::RateType rate) {
  const std::string& host = rt.HostName();
  auto attr = std::make_shared<model::ObservationAttributes>();
  attr->Source = Sprintf("%s|stat|%s|agent|%s", rt.tag, host, host);
  attr->SourceType = "agent";
  attr->SourceName = host;
  metrics::FixedTagGauges gauges(rt.tag);
  auto b = metrics::BuildCounter(gauges, {"error", "count"});
  b.WithAttr(std::move(attr)).WithClock(*rt.clock);
  if (rate != metrics::kNoRate) b.WithRate(rate);
  auto built = b.Build();
  // Only a rate outside the known windows fails, and both rates here are known.
  return built ? *built : nullptr;
}

}  // namespace

// Registered with the health manager; outlives the strategy safely.
class StreamingDestination::Reporter final : public model::Reporter {
 public:
  explicit Reporter(const StreamingDestination* s) : s_(s) {}
  model::Health Health() override {
    std::lock_guard lock(mu_);
    return s_ ? s_->Report() : LifecycleHealth("push_strategy", false);
  }
  void Detach() {
    std::lock_guard lock(mu_);
    s_ = nullptr;
  }

 private:
  std::mutex mu_;
  const StreamingDestination* s_;
};

StreamingDestination::StreamingDestination(const DestinationView& runtime, model::Features features,
                                           std::string name, std::string integration_name,
                                           std::string streamer_name)
    : runtime_(runtime),
      name_(std::move(name)),
      integration_name_(std::move(integration_name)),
      streamer_name_(std::move(streamer_name)),
      tag_(runtime.tag),
      features_(std::move(features)),
      err_count_(ErrorCounter(runtime, metrics::kNoRate)),
      err_count_ten_minutes_(ErrorCounter(runtime, metrics::kTenMinutes)),
      reporter_(std::make_shared<Reporter>(this)) {}

StreamingDestination::~StreamingDestination() {
  reporter_->Detach();
  if (running_.load() && runtime_.health_manager) runtime_.health_manager->Deregister(name_);
  if (streamer_) (void)streamer_->Stop(Context());
  // A destination that never ran (its node refused, its graph never built) still lets go of
  // its client: its name, and the statistics it keeps running.
  if (client_) client_->Stop();
  if (err_count_) err_count_->Stop();
  if (err_count_ten_minutes_) err_count_ten_minutes_->Stop();
}

std::string StreamingDestination::HostName(const model::PushOptions* options,
                                           const item::DefaultItem& item) const {
  if (options != nullptr && options->PreserveOriginalHost) {
    if (auto host = item.GetHost(); !host.empty()) return std::string(host);
    logger().Warn(
        "PreserveOriginalHost is set in PushOptions, but hostname in observation group's "
        "attributes is empty. Will use the default hostname %s as hostname for this group's "
        "observations.",
        runtime_.HostName());
  }
  return runtime_.HostName();
}

Result<void> StreamingDestination::Start(const Context& ctx) {
  int workers = workers_;
  bool expected = false;
  if (!running_.compare_exchange_strong(expected, true)) return Ok();
  if (runtime_.health_manager) runtime_.health_manager->Register(name_, reporter_);
  if (streamer_name_.empty() || integration_name_.empty()) return Ok();
  std::lock_guard lock(streamer_mu_);
  if (!streamer_) {
    if (workers <= 0) workers = kDefaultWorkers;
    std::vector<output::Option> options = streamer_opts_;
    DestinationView rt = runtime_;
    options.push_back(output::WithOutgoingStatsManagerFn(
        [rt](std::string_view streamer_name, std::string_view integration_name)
            -> std::shared_ptr<model::StreamerOutgoingStatsManager> {
          return std::make_shared<OutgoingStatsEvents>(rt, integration_name, streamer_name);
        }));
    auto made = output::NewStreamer(runtime_.ForStreamer(), streamer_name_, integration_name_,
                                    kQueueSize, workers, nullptr, std::move(options));
    if (!made) return made.error();
    streamer_ = std::move(*made);
  }
  if (auto started = streamer_->Start(ctx); !started) return started.error();
  logger().Debug("%s is started", name_);
  return Ok();
}

Result<void> StreamingDestination::Stop(const Context& deadline) {
  bool expected = true;
  if (!running_.compare_exchange_strong(expected, false)) return Ok();
  logger().Debug("%s is stopping", name_);
  multierr::Error errs;
  {
    std::lock_guard lock(streamer_mu_);
    if (streamer_) errs.Append(streamer_->Stop(deadline));
  }
  if (client_) client_->Stop();
  if (stop_hook_) errs.Append(stop_hook_());
  if (runtime_.health_manager) runtime_.health_manager->Deregister(name_);
  if (err_count_) err_count_->Stop();
  if (err_count_ten_minutes_) err_count_ten_minutes_->Stop();
  logger().Debug("%s stopped", name_);
  return errs.AsResult();
}

int64_t StreamingDestination::TotalBytes() const {
  std::lock_guard lock(streamer_mu_);
  return streamer_ ? streamer_->TotalBytes() : 0;
}

fq::Health StreamingDestination::Health() { return Report(); }

fq::Health StreamingDestination::Report() const {
  fq::Health h;
  h.Status = std::string(kHealthOK);
  h.Metrics["running"] = Value(running_.load());
  h.Metrics["component"] = Value("push_strategy");
  auto last = last_err_.Get();
  h.Metrics["last_error"] = Value(last ? Sprintf("%v", *last) : std::string("<nil>"));
  std::string message;
  if (last) {
    if (const auto* user = last->Find<runtime::UserErrorDetail>(); user && user->user()) {
      message = user->user()->Message();
    }
  }
  h.Metrics["last_message"] = Value(message);
  h.Metrics["error.count"] = Value::Float64(err_count_ ? err_count_->Get() : 0);
  h.Metrics["error.count.ten_minutes"] =
      Value::Float64(err_count_ten_minutes_ ? err_count_ten_minutes_->Get() : 0);
  if (!integration_name_.empty()) h.Metrics["integration_name"] = Value(integration_name_);
  if (health_hook_) health_hook_(h);
  return h;
}

void StreamingDestination::KeepTrack(const std::optional<Error>& err) {
  if (!err) return;
  if (err_count_) err_count_->Add(1);
  if (err_count_ten_minutes_) err_count_ten_minutes_->Add(1);
  last_err_.Store(*err);
}

Result<void> StreamingDestination::Queue(output::Item item) {
  output::Streamer* s = nullptr;
  {
    std::lock_guard lock(streamer_mu_);
    s = streamer_.get();
  }
  if (s == nullptr) return Errorf("%s has no streamer to send with", name_);
  return s->Push(std::move(item));
}

std::map<std::string, int64_t> LinesByType(item::ItemSpan items) {
  bool found = false;
  return LinesByType(items, {}, found);
}

std::map<std::string, int64_t> LinesByType(item::ItemSpan items, std::string_view type,
                                           bool& found) {
  std::map<std::string, int64_t> out;
  found = false;
  // A batch is mostly of one type: each run of one type is added to the map once, and its type
  // compared with `type` once.
  std::string_view run;
  int64_t count = 0;
  for (const item::Item* it : items) {
    if (it == nullptr) continue;
    const std::string_view t = it->DataType().Name;
    if (count > 0 && SameShortText(t, run)) {
      ++count;
      continue;
    }
    if (count > 0) out[std::string(run)] += count;
    run = t;
    count = 1;
    found = found || (!type.empty() && t == type);
  }
  if (count > 0) out[std::string(run)] += count;
  return out;
}

}  // namespace fq::output
