// The send queue in front of every destination: a bounded queue, worker tasks, exponential
// retry, outgoing statistics, and (when enabled) a persistent output buffer for items that still
// fail, with a task that retries them.
//
//   auto streamer = NewStreamer(rt, "DataDog", "dd-prod", 1000, 2, batch_push,
//                               {WithOutputBuffer(rt, dir, 10min, 0, 5s, {submitter})});
//   (*streamer)->Start(ctx);
//   (*streamer)->Push(binding.Queue(std::move(entries), options));   // output/send_binding.h
//   (*streamer)->Stop(deadline);   // queued items are stored or sent, never lost silently
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "fq/base/channel.h"
#include "fq/base/clock.h"
#include "fq/base/component.h"
#include "fq/base/context.h"
#include "fq/base/duration.h"
#include "fq/base/error.h"
#include "fq/base/task.h"
#include "fq/metrics/instruments.h"
#include "fq/model/contracts.h"
#include "fq/model/health.h"
#include "fq/model/observation.h"
#include "fq/model/store_records.h"
#include "fq/output/loss_log.h"
#include "fq/output/outputbuffer/client.h"
#include "fq/output/sender.h"
#include "fq/output/streamer_fwd.h"
#include "fq/runtime/logger.h"

namespace fq::net {
class HttpServer;
}
namespace fq::runtime {
class Vars;
}

namespace fq::output {

// What the output framework's components take from the run.
struct StreamerView {
  std::shared_ptr<runtime::Logger> logger;
  std::shared_ptr<model::HealthManager> health_manager;
  // The backend-side report period; a fixed 60s one when absent.
  std::shared_ptr<model::MetricReportIntervalConfigurator> report_interval;
  // The process-wide backend pusher the outgoing statistics go to; none drops them.
  std::shared_ptr<model::Pusher> fq_pusher;
  std::string tag;
  std::string config_id;
  std::string org_id;
  std::string agent_mode;
  bool running_config_test = false;
  std::string host_name;  // runtime::Hostname() when empty
  // The backend API endpoint the agent reports to; links in alerts name its web application.
  std::string api_endpoint;
  Clock* clock = &SystemClock();
  // Archiver mode: the server the run's archive destinations serve their upload endpoints on;
  // none in other modes.
  net::HttpServer* archiver_server = nullptr;
  // The environment table the destinations read; the process's when absent.
  const runtime::Vars* vars = nullptr;
  // The run's archive flush interval and byte limit, which archive writers made by a
  // destination follow; zero leaves the archive defaults.
  Duration archive_flush_interval{0};
  int64_t archive_max_byte_limit = 0;

  const std::string& HostName() const;
  // The view the counter builders take.
  const metrics::GaugeRuntime& Gauges() const;

 private:
  mutable std::shared_ptr<metrics::GaugeRuntime> gauges_;
};

// One unit of work; owned by the streamer once pushed.
struct Item {
  std::string ID;  // output-buffer identifier; empty until first stored
  std::shared_ptr<const Payload> Data;
  // How the payload is sent: a typed sender's send, which reads it back as its own request.
  SendFn Send;
  ProcessCompletedFn ProcessingCompleted;
  Duration RetryInterval{0};  // <= 0: one attempt
  Duration TimeoutLimit{0};   // 0: retry until success, a permanent error or stop
  model::PushOptions PushOptions;
  WallTime FirstAttempt{};
  WallTime LastAttempt{};
  std::string EncodedData;
  // Optional: consecutive queued items of one attempt each that share this function are sent
  // together by one worker (a single write for all), each item still counted, tracked and kept
  // on failure as its own.
  std::shared_ptr<const BatchSendFn> BatchSend;
  // The payload's lines by data type ("log", "metric" ...): what is counted as dropped when the
  // item can be neither sent nor kept. Empty: the item counts as one line of no data type.
  std::map<std::string, int64_t> Lines;
  // A restored item being sent again: the bytes its record still holds in the output buffer
  // until it is replaced, which the size limit does not count against it.
  int64_t StoredSize = 0;
  // Set when a restored item failed again and its new record could not be written: the record
  // it came from stays in the output buffer, and it is not counted as dropped.
  bool KeptInPlace = false;
  // The output-buffer identifier it was first kept under: a restored item kept again under a
  // newer one keeps it, so a damaged copy of a record still kept is not counted as lost.
  std::string Origin;
};

// A queued send of `payload` with a typed sender's `send`; `batch`, when set, may send it with
// other queued payloads, and `lines` (by data type) is what is counted if it is given up on.
Item TypedSendItem(std::shared_ptr<const Payload> payload, SendFn send,
                   const model::PushOptions& options, std::shared_ptr<const BatchSendFn> batch,
                   std::map<std::string, int64_t> lines);

// How a payload type is sent, and written to and read back from the output buffer.
struct Submitter {
  std::string TypeName;
  std::type_index Type = typeid(void);
  // Sends a payload read back.
  SendFn Send;
  // Of a payload type kept under several names: the name a payload is kept under, which is
  // the name of the submitter that reads it back. TypeName when unset.
  std::function<std::string_view(const Payload&)> NameOf;
  std::function<Result<std::string>(const Payload&)> Encode;
  std::function<Result<std::shared_ptr<const Payload>>(std::string_view)> Decode;
};

// A submitter for payloads of type T with T's own encoding.
template <class T>
Submitter MakeSubmitter(std::string type_name, SendFn send,
                        std::function<Result<std::string>(const T&)> encode,
                        std::function<Result<T>(std::string_view)> decode) {
  Submitter s;
  s.TypeName = std::move(type_name);
  s.Type = typeid(T);
  s.Send = std::move(send);
  s.Encode = [encode = std::move(encode)](const Payload& p) -> Result<std::string> {
    auto v = p.As<T>();
    if (!v) return v.error();
    return encode(**v);
  };
  s.Decode = [decode = std::move(decode)](
                 std::string_view bytes) -> Result<std::shared_ptr<const Payload>> {
    auto v = decode(bytes);
    if (!v) return std::unexpected(v.error());
    return MakePayload<T>(std::move(*v));
  };
  return s;
}

// Lists of byte strings (raw lines), the most common payload.
Submitter BytesListSubmitter(SendFn send);
// The codec of a list of byte strings as BytesListSubmitter keeps it ("[]string").
Result<std::string> EncodeBytesList(const std::vector<std::string>& list);
Result<std::vector<std::string>> DecodeBytesList(std::string_view bytes);

using OutgoingStatsManagerFn = std::function<std::shared_ptr<model::StreamerOutgoingStatsManager>(
    std::string_view streamer_name, std::string_view integration_name)>;

// Keeps failed items on disk under `path`/<name> and retries them every `check_interval`.
Option WithOutputBuffer(const StreamerView& runtime, std::string path, Duration ttl, int64_t max_size,
                        Duration check_interval, std::vector<Submitter> submitters);
// Queued items are run before the workers end at Stop.
Option WithDrainOnStop(bool drain);
Option WithOutgoingStatsManagerFn(OutgoingStatsManagerFn fn);

// How often losses and send failures are logged at most: the first at once, the rest counted
// and logged together.
inline constexpr Duration kLossLogInterval = std::chrono::seconds(10);

// The separator of output-buffer identifiers.
inline constexpr std::string_view kIDSeparator = "#";

class Streamer final : public Component {
 public:
  ~Streamer() override;

  std::string Name() const override { return name_; }
  Result<void> Start(const Context& ctx) override;
  // Stops taking items; items still queued go to the output buffer when there is one, otherwise
  // they are sent within the deadline. A send still blocked at the deadline is given up (its
  // context ends) and its item kept or dropped like any failed one. What can be neither sent
  // nor kept is counted and logged as dropped.
  Result<void> Stop(const Context& deadline) override;
  fq::Health Health() override;

  // Sync items run at once in the caller's task and return their error; others are queued
  // (waiting for room when the queue is full). Fails after Stop.
  Result<void> Push(Item item);
  int64_t TotalBytes() const { return total_bytes_.load(); }
  // Items queued at Stop that could be neither stored nor sent.
  int64_t DroppedCount() const { return dropped_.load(); }
  // Lines of every item given up on (failed and not kept, refused after Stop, left at Stop), by
  // data type.
  std::map<std::string, int64_t> DroppedLines() const;
  bool running() const { return state_.load() == kRunning; }
  // The identifier of an item of `type_name` stored at `t` (without the uniqueness bump).
  std::string FormatID(WallTime t, std::string_view type_name) const;
  std::string IDPrefix() const;
  const outputbuffer::Client* output_buffer() const { return output_buffer_.get(); }

 private:
  friend Result<std::unique_ptr<Streamer>> NewStreamer(const StreamerView&, std::string_view,
                                                       std::string_view, int, int,
                                                       model::BatchPushFn, std::vector<Option>);
  friend Option WithOutputBuffer(const StreamerView&, std::string, Duration, int64_t, Duration,
                                 std::vector<Submitter>);
  friend Option WithDrainOnStop(bool);
  friend Option WithOutgoingStatsManagerFn(OutgoingStatsManagerFn);
  class HealthReporter;
  struct Counters;

  Streamer(const StreamerView& runtime, size_t queue_size);
  Result<void> Do(const Context& ctx, Item& item);
  // The bookkeeping after an item's send: tracking, completion, counters, and the output buffer
  // on failure.
  Result<void> Finish(const Context& ctx, Item& item, MonoTime start, SendOutcome outcome);
  // One attempt at sending the item.
  SendOutcome Attempt(const Context& ctx, const Item& item) const;
  // Sends `items` (all batchable with the same function) and finishes each; items the batch did
  // not reach run one by one.
  void DoBatch(const Context& ctx, std::span<const std::shared_ptr<Item>> items);
  void KeepTrack(const SendOutcome& outcome);
  // What reached the receiver: the bytes and lines sent.
  void CountSent(const model::StreamStats& stats);
  // A failure that left only some of the item's payload: the item becomes what is left, and what
  // did reach the receiver is counted as sent.
  void TakeRest(Item& item, SendOutcome& outcome);
  // Counts the lines of an item given up on, and logs the count once per interval.
  void CountDropped(const Item& item, const Error& why);
  // Logs the drops and failures counted since the last report; `force` logs them whatever the
  // time since.
  void ReportLosses(bool force);
  // True when the item was stored.
  bool PersistItem(Item& item);
  void DrainQueue(const Context& deadline);
  void KeepTrackOfOutputBufferStats(const std::optional<Error>& err);
  void RunWorker(int index);
  void ReportOutgoingMetrics();
  void PushOutgoingMetrics(model::StreamStats& acc, bool final, bool backend);
  void RetryFailuresFromBuffer();
  void RetryTick();
  // Notes the pause a failed send's error asks for (a RetryAfterDetail), at most the buffer's
  // time-to-live (a longer one would outlast every record it holds back; 10 minutes without a
  // buffer).
  void NoteRetryAfter(const Error& err);
  // True while the destination's asked-for pause lasts.
  bool HoldingRetries();
  // Waits until the destination's asked-for pause is over: the next batch is not sent sooner
  // than the retries of the refused one. False when the stop (or `ctx`) ends the wait first.
  bool WaitOutRetryAfter(const Context& ctx);
  // The outcome of a send the stop came to while it waited out such a pause.
  SendOutcome StoppedInPause() const;
  std::string NextStoreTime();
  const Submitter* SubmitterFor(const Payload* data) const;

  enum State : int { kMade = 0, kRunning = 1, kStopped = 2 };

  StreamerView runtime_;
  Clock& clock_;
  std::shared_ptr<runtime::Logger> logger_;
  std::string streamer_name_;
  std::string integration_name_;
  std::string destination_;
  std::string name_;
  std::string stream_span_;  // "<name>.stream()"
  Channel<std::shared_ptr<Item>> queue_;
  // The workers take items until ctx_ ends (at Stop); their sends run under send_ctx_, which
  // ends at the stop deadline as a passed deadline, so a send in flight at Stop may still finish
  // until then, and no longer.
  Context ctx_;
  CancelFunc cancel_;
  Context send_ctx_;
  CancelFunc send_cancel_;
  std::unique_ptr<Channel<bool>> workers_done_;
  std::atomic<int> state_{kMade};
  int parallelization_ = 1;
  bool drain_on_stop_ = false;
  std::atomic<int64_t> total_bytes_{0};
  std::atomic<int64_t> dropped_{0};

  OutgoingStatsManagerFn outgoing_stats_manager_fn_;
  std::shared_ptr<model::StreamerOutgoingStatsManager> outgoing_stats_manager_;
  std::mutex outgoing_stats_mu_;
  model::StreamStats internal_outgoing_stats_;
  model::StreamStats outgoing_stats_;
  Duration outgoing_bytes_report_interval_{0};
  Duration internal_outgoing_bytes_report_interval_{0};
  std::shared_ptr<model::MetricReportIntervalConfigurator> ric_;
  model::BatchPushFn batch_push_;

  // Output buffer; absent when not enabled or when it failed to start.
  std::optional<outputbuffer::Config> output_buffer_cfg_;
  std::map<std::string, Submitter> submitters_;
  std::unique_ptr<outputbuffer::Client> output_buffer_;
  Duration failed_items_buffer_check_interval_{0};
  // The destination asked (an answer's "Retry-After") not to be sent to before this time: the
  // retry task leaves the kept records where they are until then, and the workers hold the
  // next sends.
  std::mutex retry_after_mu_;
  WallTime retry_not_before_{};
  std::mutex id_mu_;
  WallTime last_store_time_{};

  // Guards the errors and, against a Health() during Start, the output buffer's presence.
  std::mutex err_mu_;
  std::optional<Error> last_err_;
  std::optional<Error> output_buffer_last_err_;
  std::unique_ptr<Counters> counters_;

  // Losses and failures, logged once per interval rather than once per item.
  std::unique_ptr<LossLog> losses_;
  mutable std::mutex loss_mu_;
  int64_t unlogged_failures_ = 0;
  int64_t unlogged_buffer_failures_ = 0;
  std::optional<Error> last_buffer_failure_err_;
  std::optional<MonoTime> last_buffer_failure_log_;
  std::optional<Error> last_failure_err_;
  std::optional<MonoTime> last_failure_log_;

  std::shared_ptr<HealthReporter> reporter_;
  std::vector<Task> workers_;
  Task reporter_task_;
  Task retry_task_;
  Channel<bool> stop_reporter_{1};
  Channel<bool> stop_retries_{1};
};

// Builds a streamer; starts nothing. `batch_push` receives the destination-side outgoing
// statistics (none discards them).
Result<std::unique_ptr<Streamer>> NewStreamer(const StreamerView& runtime,
                                              std::string_view streamer_name,
                                              std::string_view integration_name, int queue_size,
                                              int parallelization, model::BatchPushFn batch_push,
                                              std::vector<Option> options = {});

}  // namespace fq::output
