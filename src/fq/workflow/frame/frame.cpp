/*
 * Carries the life cycle, counters, error tracking and health record that log processors inherit.
 * The constructor builds the counters its family asks for, Start and Stop move one atomic flag
 * around the subclass hooks, and the hit, success and error calls in between feed what Health
 * reports. Stop takes a last health record before the counters end, and Health answers from that
 * record while the processor is stopped. Member processors skip the counters and report an empty
 * record.
 */
#include "fq/workflow/frame/frame.h"

#include <mutex>

#include "fq/base/format.h"

namespace fq::workflow::frame {
namespace {

// kHitOnly is not matched here: the constructor adds its hit counter by a separate test, and it
// gets no miss counter.
bool HasHitMiss(Family f) {
  return f == Family::kHitMiss || f == Family::kBoth || f == Family::kHitMissErrors;
}
bool HasSuccess(Family f) { return f == Family::kErrors || f == Family::kBoth; }
bool HasErrors(Family f) { return HasSuccess(f) || f == Family::kHitMissErrors; }

}  // namespace

std::string LogsText(const std::vector<model::Log>& logs) {
  std::string out = "[";
  for (size_t i = 0; i < logs.size(); ++i) {
    if (i > 0) out += ' ';
    out += logs[i].String();
  }
  out += ']';
  return out;
}

Processor::Processor(std::shared_ptr<const LogProcessorView> rt, std::string_view given_name,
                     const Spec& spec, bool member)
    : rt_(std::move(rt)),
      name_(Sprintf("%s%s", given_name, spec.suffix)),
      spec_(spec),
      member_(member),
      logger_(&rt_->Logger()),
      clock_(&rt_->GetClock()) {
  // A member leaves with its counter pointers null, and the counting calls test for null, so they
  // do nothing.
  if (member_) return;
  auto build = [&](std::vector<std::string> labels, metrics::RateType rate,
                   std::shared_ptr<metrics::Counter>& out) {
    out = NewCounter(std::move(labels), rate);
  };
  // The given name "pipe-f1" with the suffix "-regex-filter" counts under "pipe-f1-regex-filter",
  // or under "pipe-f1" when given_name_counters is set.
  const std::string counted = spec_.given_name_counters ? std::string(given_name) : name_;
  if (HasHitMiss(spec_.family) || spec_.family == Family::kHitOnly) {
    build({counted, "hit_count"}, metrics::kOneHour, hit_);
  }
  if (HasHitMiss(spec_.family)) build({counted, "miss_count"}, metrics::kOneHour, miss_);
  if (HasSuccess(spec_.family)) build({"success", "count"}, metrics::kNoRate, success_);
  if (HasErrors(spec_.family)) {
    auto labels = [&]() -> std::vector<std::string> {
      if (spec_.named_error_counters) return {name_, "error", "count"};
      return {"error", "count"};
    };
    build(labels(), metrics::kNoRate, error_);
    build(labels(), metrics::kTenMinutes, error_ten_);
  }
  // The windows are plain pointers that belong to counters this object owns, so hit_ and miss_
  // must not be replaced while the windows are in use.
  if (hit_) hit_window_ = metrics::CountingWindow(*hit_);
  if (miss_) miss_window_ = metrics::CountingWindow(*miss_);
}

std::shared_ptr<metrics::Counter> Processor::NewCounter(std::vector<std::string> labels,
                                                        metrics::RateType rate) {
  // Only the first failure is kept; once it is set, later counters are not attempted and stay
  // null.
  if (init_error_) return nullptr;
  const metrics::FixedTagGauges tags(rt_->GetTag());
  auto builder = metrics::BuildCounter(tags, std::move(labels));
  if (rate != metrics::kNoRate) builder.WithRate(rate).WithClock(*clock_);
  auto c = builder.Build();
  if (!c) {
    init_error_ = Errorf("%s: %v", name_, c.error());
    return nullptr;
  }
  return std::move(*c);
}

metrics::Counter* Processor::AddCounter(std::vector<std::string> labels, metrics::RateType rate) {
  if (member_) return nullptr;
  auto c = NewCounter(std::move(labels), rate);
  if (!c) return nullptr;
  extra_.push_back(c);
  return c.get();
}

// Runs from Stop and again from the destructor, so a counter can be stopped twice. The pointers
// stay set, so the counters can still be read afterwards.
void Processor::StopCounters() {
  for (auto* c : {&hit_, &miss_, &success_, &error_, &error_ten_}) {
    if (*c) (*c)->Stop();
  }
  for (auto& c : extra_) c->Stop();
}

// A processor dropped without Stop still ends its counters' ticking tasks.
Processor::~Processor() { StopCounters(); }

std::string Processor::StartLine() const { return Sprintf("%s started", name_); }

Result<void> Processor::Start(ptypes::LogPipeHead& head) {
  int32_t expected = 0;
  // Only the caller that moves the flag from 0 to 1 runs the hook; a concurrent or repeated Start
  // returns success at once, perhaps before OnStart has finished.
  if (!running_.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) return Ok();
  {
    std::lock_guard lock(stopped_health_mu_);
    stopped_health_.reset();
  }
  if (auto line = StartLine(); !line.empty()) logger_->Debug("%s", line);
  if (auto r = OnStart(head); !r) {
    running_.store(0, std::memory_order_release);
    return r;
  }
  return Ok();
}

Result<void> Processor::Stop(const Context& deadline) {
  int32_t expected = 1;
  if (!running_.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) return Ok();
  // The processor's own stop may still judge and count what it holds: its counters stop after
  // it, and a stopped processor reports the counts it ended with.
  auto r = OnStop(deadline);
  {
    // The flag is already 0 here, so the kept record says that running is false. Measuring happens
    // outside the lock, as it calls the subclass's AddHealth.
    auto last = Measure();
    std::lock_guard lock(stopped_health_mu_);
    stopped_health_ = std::move(last);
  }
  StopCounters();
  if (spec_.stop_line) logger_->Debug("%s stopped", name_);
  return r;
}

fq::Health Processor::Health() {
  if (member_) return fq::Health{};
  if (!IsRunning()) {
    // Before the first Stop, and while Stop is still inside OnStop, no record is kept and the live
    // counters are read instead.
    std::lock_guard lock(stopped_health_mu_);
    if (stopped_health_) return *stopped_health_;
  }
  return Measure();
}

fq::Health Processor::Measure() {
  fq::Health h;
  h.Status = std::string(kHealthOK);
  h.Metrics.Set("running", Value(IsRunning()));
  h.Metrics.Set("component", Value(spec_.component));
  if (hit_) {
    const double hits = Hits();
    const double misses = Misses();
    // With 3 hits and 1 miss the ratio is 0.75; with no lines it is 0 rather than a division by
    // zero. A hit-only family has no miss_ and reports no ratio.
    if (miss_ && spec_.ratio) {
      h.Metrics.Set("hit_ratio_last_one_hour",
                    Value(hits + misses == 0 ? 0.0 : hits / (hits + misses)));
    }
    h.Metrics.Set("num_logs_processed_count", Value(hits + misses));
  } else if (success_) {
    h.Metrics.Set("num_logs_processed_count", Value(success_->Get() + error_->Get()));
  }
  if (error_) {
    h.Metrics.Set("last_error", Value(LastError()));
    if (success_) h.Metrics.Set(success_->Label(), Value(success_->Get()));
    h.Metrics.Set(error_->Label(), Value(error_->Get()));
    h.Metrics.Set(error_ten_->Label(), Value(error_ten_->Get()));
  }
  AddHealth(h.Metrics);
  return h;
}

void Processor::Success() {
  if (success_) success_->Add(1);
}
double Processor::Hits() const { return hit_ ? hit_->Get() : 0; }
double Processor::Misses() const { return miss_ ? miss_->Get() : 0; }
double Processor::TenMinuteErrors() const { return error_ten_ ? error_ten_->Get() : 0; }

std::string Processor::LastError() const {
  std::shared_lock lock(last_error_mu_);
  return last_error_ ? last_error_->message() : std::string("<nil>");
}

void Processor::Record(const fq::Error& err) {
  if (error_) error_->Add(1);
  if (error_ten_) error_ten_->Add(1);
  std::unique_lock lock(last_error_mu_);
  last_error_ = err;
}

void Processor::TrackErr(const fq::Error& err) {
  if (member_) return;
  Record(err);
  // The count already includes this error: with nine in the window the line is written, with ten
  // it is not.
  if (error_ten_ && error_ten_->Get() < 10) logger_->Error("%s", err.message());
}

void Processor::TrackErrLogged(const fq::Error& err) {
  // A member writes this line too, since its test comes only after the logging.
  logger_->Error("%v", err.message());
  if (member_) return;
  Record(err);
}

void Processor::TrackErrSilent(const fq::Error& err) {
  if (member_) return;
  Record(err);
}

}  // namespace fq::workflow::frame
