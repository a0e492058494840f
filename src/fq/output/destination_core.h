// The one body of every destination that sends through a streamer, in either generation: the
// streamer (made here and nowhere else), the HTTP clients, the health report, the error counters,
// the refusal texts and the stop sequence. A generation's destination base holds a core and says
// how its destinations differ with a DestinationTraits record.
//
//   output::DestinationCore core(view, "Loggly-Pusher:a", "a", traits);
//   core.Prepare();              // the streamer made, nothing started
//   core.Start(ctx);             // its workers run
//   core.Queue(item);            // a queued send (output/send_binding.h)
//   core.Stop(deadline, hooks);  // the stop sequence
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/component.h"
#include "fq/base/context.h"
#include "fq/base/error.h"
#include "fq/base/multierr.h"
#include "fq/base/utils.h"
#include "fq/metrics/instruments.h"
#include "fq/model/health.h"
#include "fq/model/observation.h"
#include "fq/net/client.h"
#include "fq/output/send_binding.h"
#include "fq/output/sender.h"
#include "fq/output/streamer.h"

namespace fq::output {

// How the destinations of one generation differ in the body they share.
struct DestinationTraits {
  // Whether the destination sends through a streamer at all, and the streamer's name. The
  // streamer is made by Prepare when the destination is made, never by Start (a Start without it
  // fails with "%s has no streamer to start").
  bool has_streamer = true;
  std::string streamer_name;
  int queue_size = 1000;
  // The streamer's workers; `default_workers` for 0 or less.
  int workers = 0;
  int default_workers = 5;
  // Where the streamer's outgoing statistics go: into `stats_push` (a destination that takes its
  // own statistics as observations) when set, else to the manager `stats_manager` makes, else
  // nowhere.
  model::BatchPushFn stats_push;
  OutgoingStatsManagerFn stats_manager;
  // The health report's component. With `keeps_error_report` the report carries the error
  // counters and the last error and is registered with the health manager from Start to Stop;
  // without, it is the component's running state only.
  std::string health_component = "push_strategy";
  bool keeps_error_report = true;
  // Whether a stopped destination starts again. One that does not fails a later Start with
  // "%s was stopped and does not start again", gives up a start that fails, and releases what it
  // holds at a Stop before Start.
  bool starts_again = true;
  // A batch after Stop is refused (before Start always) with "%s is not running so cannot process
  // BatchPush" over `not_running_name` (the destination's name when empty).
  bool refuses_when_stopped = true;
  std::string not_running_name;
  // The debug lines of Start and Stop over the destination's name; empty: not logged.
  std::string started_format = "%s is started";
  std::string stopping_format = "%s is stopping";
  std::string stopped_format = "%s stopped";
};

class DestinationCore {
 public:
  // The steps a destination adds to the stop sequence: `before_clients` after the streamer has
  // stopped, `after_clients` once the clients have. Their errors are the stop's.
  struct StopSteps {
    std::function<Result<void>()> before_clients;
    std::function<Result<void>()> after_clients;
  };

  DestinationCore(const StreamerView& view, std::string name, std::string integration_name,
                  DestinationTraits traits);
  ~DestinationCore();
  DestinationCore(const DestinationCore&) = delete;
  DestinationCore& operator=(const DestinationCore&) = delete;

  // The one place a destination's streamer is made: `traits` give its name, queue, workers and
  // where its outgoing statistics go, `options` the rest (an output buffer).
  static Result<std::unique_ptr<Streamer>> MakeStreamer(const StreamerView& view,
                                                        std::string_view integration_name,
                                                        const DestinationTraits& traits,
                                                        std::vector<Option> options);

  // Makes the streamer with `streamer_opts` once (a later call does nothing); without a streamer,
  // nothing. A failure leaves the core without one.
  Result<void> Prepare();
  // Starts the streamer Prepare made. A second Start of a running core is nothing; a failed
  // start leaves the core as made, its health not registered.
  // `started` is called once the streamer of a core that was not running has started.
  Result<void> Start(const Context& ctx, const std::function<void()>& started = {});
  // The stop sequence: the streamer, `steps.before_clients`, the clients, `steps.after_clients`,
  // the health registration and the counters; the errors of each step gathered. A core that is
  // not running (and for a core that starts again, one that never ran) does nothing.
  multierr::Error Stop(const Context& deadline, const StopSteps& steps = {});

  // Ok while a batch may be queued; else its refusal.
  Result<void> Admit() const;
  // Hands a queued send (output/send_binding.h) to the streamer; an error when there is none
  // (before it is made).
  Result<void> Queue(Item item);
  // Converts a batch of either generation (`In`: item::ItemSpan, const model::Observations&)
  // once with `sender` and queues each request it makes with `binding`'s send; the errors of the
  // queueing gathered, one alone as it is.
  template <class T, class In>
  Result<void> QueueBatch(Sender<T, In>& sender, const SendBinding<T>& binding, In batch,
                          const model::PushOptions& options) {
    auto converted = sender.Convert(batch, options);
    if (!converted) return converted.error();
    if (converted->size() == 1) return QueueConverted(binding, converted->front(), options);
    multierr::Error errs;
    for (auto& c : *converted) errs.Append(QueueConverted(binding, c, options));
    if (errs.Len() == 1) return std::unexpected(errs.Errors().front());
    return errs.AsResult();
  }
  // Queues one request with `binding`'s send, under its own options or else `options`.
  template <class T>
  Result<void> QueueConverted(const SendBinding<T>& binding, Converted<T>& c,
                              const model::PushOptions& options) {
    return Queue(
        binding.Queue(std::move(c.Payload), c.Options ? *c.Options : options, std::move(c.Lines)));
  }

  bool running() const { return state_.load() == kRunning; }
  bool made() const { return state_.load() == kMade; }
  const std::string& name() const { return name_; }
  const std::string& integration_name() const { return integration_name_; }
  const DestinationTraits& traits() const { return traits_; }
  const StreamerView& view() const { return view_; }
  // Null before the streamer is made (and for a destination without one).
  const Streamer* streamer() const;
  // The streamer's byte total; 0 without a streamer.
  int64_t TotalBytes() const;

  // The health report: with the error report, status "ok" always (failures show in its
  // entries) and `health_hook` called on it; else the component's running state.
  fq::Health Health() const;
  // Counts a failure and remembers it; a success never clears the last error.
  void KeepTrack(const std::optional<Error>& err);

  // Set by a destination before its streamer is made: the client the stop sequence stops (and
  // more of them), and the options of the streamer.
  std::shared_ptr<net::Client> client;
  std::vector<std::shared_ptr<net::Client>> extra_clients;
  std::vector<Option> streamer_opts;
  // Adds the destination's own entries to the error report.
  std::function<void(fq::Health&)> health_hook;

 private:
  class Reporter;
  enum State : int { kMade = 0, kRunning = 1, kStopped = 2 };

  void StopCounters();

  StreamerView view_;
  std::string name_;
  std::string integration_name_;
  DestinationTraits traits_;
  std::unique_ptr<Streamer> streamer_;
  mutable std::mutex streamer_mu_;
  std::atomic<int> state_{kMade};
  utils::AtomicError last_err_;
  std::shared_ptr<metrics::Counter> err_count_;
  std::shared_ptr<metrics::Counter> err_count_ten_minutes_;
  std::shared_ptr<Reporter> reporter_;
};

}  // namespace fq::output
