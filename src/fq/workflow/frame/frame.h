// What every first-generation log processor (filters, transformers, rule processors) shares: the
// two common results, the name rule, the running flag, the counter families and their health
// keys, the error-tracking forms and member mode.
//
//   class Upper final : public frame::Processor {
//    public:
//     Upper(std::shared_ptr<const frame::LogProcessorView> rt, std::string_view name)
//         : Processor(std::move(rt), name, {.suffix = "-upper", .component = "upper"}) {}
//     LogProcessResult Process(model::Log& log) override { ...; Hit(); return ContinueResult; }
//   };
//   auto p = frame::Make<Upper>(rt, "pipe-f1");   // Result<shared_ptr<LogProcessor>>
//
// Start and Stop are idempotent through a compare-and-swap of the running flag; Stop stops the
// counters (a windowed counter's ticking task ends with it).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fq/base/clock.h"
#include "fq/base/component.h"
#include "fq/metrics/instruments.h"
#include "fq/model/log.h"
#include "fq/runtime/logger.h"
#include "fq/workflow/ptypes/contracts.h"

namespace fq::workflow::frame {

using model::LogProcessResult;

// One of the two common results, made where it is returned: a kept record would be copied with
// its error and its list of lines, on every line.
struct PlainResult {
  bool stop;
  operator LogProcessResult() const {  // NOLINT(google-explicit-constructor)
    LogProcessResult r;
    r.StopProcessing = stop;
    return r;
  }
};
// The line goes on to the next processor.
inline constexpr PlainResult ContinueResult{false};
// The line is dropped from this pipe and its successors.
inline constexpr PlainResult StopResult{true};

inline LogProcessResult ErrorResult(fq::Error err, bool stop) {
  LogProcessResult r;
  r.Error = std::move(err);
  r.StopProcessing = stop;
  return r;
}

// Lines as trace output shows them: "[<record> <record> ...]", each record's String().
std::string LogsText(const std::vector<model::Log>& logs);

// What the frame takes from the run.
class LogProcessorView {
 public:
  virtual ~LogProcessorView() = default;
  virtual runtime::Logger& Logger() const = 0;
  virtual Clock& GetClock() const = 0;
  // The agent's tag, the first part of every counter's source.
  virtual std::string GetTag() const = 0;
  virtual std::string Host() const = 0;
};

// The counters a processor keeps.
enum class Family {
  kNone,           // no counters (the regex parser)
  kHitMiss,        // "<name>.hit_count.one_hour", "<name>.miss_count.one_hour"
  kHitOnly,        // "<name>.hit_count.one_hour" (the mask filter)
  kErrors,         // "success.count", "error.count", "error.count.ten_minutes" and "last_error"
  kBoth,           // hit and miss, and the error family
  kHitMissErrors,  // hit and miss, "error.count", "error.count.ten_minutes" and "last_error"
};

struct Spec {
  std::string_view suffix;     // appended to the given name: "-regex-filter"
  std::string_view component;  // the health record's "component"
  Family family = Family::kHitMiss;
  bool stop_line = false;  // Stop writes "%s stopped"
  bool ratio = true;       // the hit-and-miss families report "hit_ratio_last_one_hour"
  // The hit and miss counters carry the given name, not the processor's (so two such
  // processors of one given name share their labels).
  bool given_name_counters = false;
  // The error counters' labels begin with the processor's name ("<name>.error.count").
  bool named_error_counters = false;
};

class Processor : public ptypes::LogProcessor {
 public:
  // `member`: the processor is part of a combination filter; it keeps no counters, counts
  // nothing and reports an empty health record.
  Processor(std::shared_ptr<const LogProcessorView> rt, std::string_view given_name, const Spec& spec,
            bool member = false);
  ~Processor() override;

  std::string Name() const final { return name_; }
  fq::Health Health() override;
  Result<void> Start(ptypes::LogPipeHead& head) final;
  Result<void> Stop(const Context& deadline) final;

  // Set when a counter could not be built; Make reports it.
  const std::optional<fq::Error>& InitError() const { return init_error_; }
  bool IsRunning() const { return running_.load(std::memory_order_acquire) == 1; }
  bool IsMember() const { return member_; }

 protected:
  // The debug line Start writes; "%s started" unless a processor names its settings too (or
  // writes none: an empty text).
  virtual std::string StartLine() const;
  // Runs after the flag moved to running; an error moves it back.
  virtual Result<void> OnStart(ptypes::LogPipeHead&) { return Ok(); }
  // Runs after the flag moved to stopped, while the counters still count: what a processor
  // judges or sends on its way out is counted; the health it then reads is kept for Health().
  virtual Result<void> OnStop(const Context&) { return Ok(); }
  // Adds a processor's own keys to the standard ones.
  virtual void AddHealth(ValueMap&) {}

  // A further counter with the agent attributes, stopped with the others; for constructors.
  metrics::Counter* AddCounter(std::vector<std::string> labels, metrics::RateType rate);

  // Counted straight into the hit and miss counters' windows.
  void Hit() {
    if (hit_window_ != nullptr) {
      hit_window_->Incr(1);
    } else if (hit_) {
      hit_->Add(1);
    }
  }
  void Miss() {
    if (miss_window_ != nullptr) {
      miss_window_->Incr(1);
    } else if (miss_) {
      miss_->Add(1);
    }
  }
  void Success();
  double Hits() const;
  double Misses() const;
  double TenMinuteErrors() const;
  // Counts the error, keeps it as the last one and writes it while fewer than ten errors fell
  // in the last ten minutes.
  void TrackErr(const fq::Error& err);
  // Writes the error line first, always; then records and counts it.
  void TrackErrLogged(const fq::Error& err);
  // Records and counts without a line (the caller answers the line with the error itself).
  void TrackErrSilent(const fq::Error& err);

  runtime::Logger& logger() const { return *logger_; }
  Clock& clock() const { return *clock_; }
  const LogProcessorView& rt() const { return *rt_; }
  std::string LastError() const;

 private:
  void Record(const fq::Error& err);
  std::shared_ptr<metrics::Counter> NewCounter(std::vector<std::string> labels,
                                               metrics::RateType rate);
  void StopCounters();
  fq::Health Measure();

  const std::shared_ptr<const LogProcessorView> rt_;
  const std::string name_;
  const Spec spec_;
  const bool member_;
  runtime::Logger* logger_;
  Clock* clock_;
  std::atomic<int32_t> running_{0};
  std::shared_ptr<metrics::Counter> hit_, miss_, success_, error_, error_ten_;
  // The windows hit_ and miss_ count in (CountingWindow), null for counters of another kind.
  metrics::RateWindow* hit_window_ = nullptr;
  metrics::RateWindow* miss_window_ = nullptr;
  std::vector<std::shared_ptr<metrics::Counter>> extra_;
  mutable std::shared_mutex last_error_mu_;
  std::optional<fq::Error> last_error_;
  std::optional<fq::Error> init_error_;
  std::mutex stopped_health_mu_;
  std::optional<fq::Health> stopped_health_;
};

// Builds a processor and reports a counter that could not be built.
template <class P, class... A>
Result<std::shared_ptr<ptypes::LogProcessor>> Make(A&&... args) {
  auto p = std::make_shared<P>(std::forward<A>(args)...);
  if (p->InitError()) return std::unexpected(*p->InitError());
  return std::shared_ptr<ptypes::LogProcessor>(std::move(p));
}

// A head that takes nothing: what a processor started outside a pipe hands lines to. Its run
// context is the one given (the background context by default).
class NoOpHead final : public ptypes::LogPipeHead {
 public:
  NoOpHead() = default;
  explicit NoOpHead(Context run_ctx) : run_ctx_(std::move(run_ctx)) {}
  void Add(ptypes::LogPtr) override {}
  int Position() const override { return 0; }
  Context RunContext() const override { return run_ctx_; }

 private:
  Context run_ctx_;
};

}  // namespace fq::workflow::frame
