#include "fq/output/streamer.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <tuple>
#include <utility>

#include "fq/base/backoff.h"
#include "fq/base/format.h"
#include "fq/codec/msgpack.h"
#include "fq/codec/record.h"
#include "fq/metrics/promstats.h"
#include "fq/metrics/registry.h"
#include "fq/model/core.h"
#include "fq/model/noop.h"
#include "fq/output/outgoing_stats.h"
#include "fq/runtime/host.h"
#include "fq/runtime/span.h"
#include "fq/runtime/start_task.h"
#include "fq/runtime/user_error.h"

namespace fq::output {
namespace {

// The stored form of an item.
struct StoredItem {
  std::vector<uint8_t> ID;
  Duration RetryInterval{0};
  Duration TimeoutLimit{0};
  model::PushOptions PushOpts;
  std::chrono::system_clock::time_point FirstAttempt{};
  std::chrono::system_clock::time_point LastAttempt{};
  std::vector<uint8_t> Data;
  // The payload's lines by data type, so that a restored item that is given up on is counted
  // as what it holds.
  std::map<std::string, int64_t> Lines;
  // The identifier it was first kept under, which its later copies keep.
  std::vector<uint8_t> Origin;
};

const codec::Record<StoredItem>& DescribeRecord(const StoredItem*) {
  static const auto r =
      codec::Record<StoredItem>("Item")
          .Field("id", "ID", &StoredItem::ID)
          .Field("retry_interval", "RetryInterval", &StoredItem::RetryInterval)
          .Field("timeout_limit", "TimeoutLimit", &StoredItem::TimeoutLimit)
          .Field("push_opts", "PushOptions", &StoredItem::PushOpts, codec::kAlwaysWrite)
          .Field("first_attempt", "FirstAttempt", &StoredItem::FirstAttempt, codec::kAlwaysWrite)
          .Field("last_attempt", "LastAttempt", &StoredItem::LastAttempt, codec::kAlwaysWrite)
          .Field("data", "EncodedData", &StoredItem::Data)
          .Field("lines", "Lines", &StoredItem::Lines)
          .Field("origin", "Origin", &StoredItem::Origin)
          .Done();
  return r;
}

std::vector<uint8_t> ToBytes(std::string_view s) { return {s.begin(), s.end()}; }
std::string FromBytes(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

// "YYYY-MM-DDTHH:MM:SS.nnnnnnnnnZ": fixed width, so identifiers sort by storing time.
std::string FormatIDTime(WallTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return Sprintf("%04d-%02d-%02dT%02d:%02d:%02d.%09dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

std::string StripSeparator(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '#') out.push_back(c);
  }
  return out;
}

Result<std::string> TypeFromID(std::string_view id) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t pos = id.find('#', start);
    parts.push_back(
        id.substr(start, pos == std::string_view::npos ? id.size() - start : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  if (parts.size() != 4) {
    return Errorf("id %s does not have 4 parts separated by %q", id, kIDSeparator);
  }
  return std::string(parts[3]);
}

// A record's note in the output buffer: its lines by data type ("log=120,metric=4"), what is
// counted as dropped should the record be damaged on disk.
std::string LinesNote(const std::map<std::string, int64_t>& lines) {
  std::string out;
  for (const auto& [type, n] : lines) {
    if (type.find_first_of("=,") != std::string::npos) continue;
    if (!out.empty()) out += ',';
    out += Sprintf("%s=%d", type, n);
  }
  return out;
}

std::map<std::string, int64_t> LinesOfNote(std::string_view note) {
  std::map<std::string, int64_t> lines;
  while (!note.empty()) {
    const size_t comma = note.find(',');
    const std::string_view entry = note.substr(0, comma);
    note = comma == std::string_view::npos ? std::string_view() : note.substr(comma + 1);
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    int64_t n = 0;
    const std::string_view digits = entry.substr(eq + 1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
      continue;
    }
    for (char c : digits) n = n * 10 + (c - '0');
    lines[std::string(entry.substr(0, eq))] += n;
  }
  return lines;
}

}  // namespace

const std::string& StreamerView::HostName() const {
  return host_name.empty() ? runtime::Hostname() : host_name;
}

const metrics::GaugeRuntime& StreamerView::Gauges() const {
  if (!gauges_) gauges_ = std::make_shared<metrics::FixedTagGauges>(tag);
  return *gauges_;
}

Item TypedSendItem(std::shared_ptr<const Payload> payload, SendFn send,
                   const model::PushOptions& options, std::shared_ptr<const BatchSendFn> batch,
                   std::map<std::string, int64_t> lines) {
  Item item;
  item.Data = std::move(payload);
  item.Send = std::move(send);
  item.PushOptions = options;
  item.BatchSend = std::move(batch);
  item.Lines = std::move(lines);
  return item;
}

Result<std::string> EncodeBytesList(const std::vector<std::string>& lines) {
  ValueList list;
  list.reserve(lines.size());
  for (const auto& l : lines) list.push_back(Value::Bytes(l));
  return codec::EncodeMsgPack(Value::List(std::move(list)));
}

Result<std::vector<std::string>> DecodeBytesList(std::string_view bytes) {
  auto v = codec::DecodeMsgPack(bytes);
  if (!v) return std::unexpected(v.error());
  if (!v->IsList()) return Errorf("payload is not a list");
  std::vector<std::string> out;
  for (const auto& e : *v->AsList()) {
    if (auto b = e.AsBytesView()) {
      out.emplace_back(*b);
    } else if (auto t = e.AsText()) {
      out.emplace_back(*t);
    } else {
      return Errorf("payload entry is not bytes");
    }
  }
  return out;
}

Submitter BytesListSubmitter(SendFn send) {
  return MakeSubmitter<std::vector<std::string>>("[]string", std::move(send), EncodeBytesList,
                                                 DecodeBytesList);
}

struct Streamer::Counters {
  std::shared_ptr<metrics::Counter> err_count, success_count, err_count_ten_minutes,
      success_count_ten_minutes, filled_buffer_count, filled_buffer_count_ten_minutes,
      outgoing_bytes_total, outgoing_lines_total;
  std::shared_ptr<metrics::Counter> output_buffer_recent_success_count,
      output_buffer_recent_err_count;

  std::vector<std::shared_ptr<metrics::Counter>> Standard() const {
    return {err_count,
            success_count,
            err_count_ten_minutes,
            success_count_ten_minutes,
            filled_buffer_count,
            filled_buffer_count_ten_minutes,
            outgoing_bytes_total,
            outgoing_lines_total};
  }
};

class Streamer::HealthReporter final : public model::Reporter {
 public:
  explicit HealthReporter(Streamer* s) : s_(s) {}
  model::Health Health() override {
    std::lock_guard lock(mu_);
    if (s_ == nullptr) return LifecycleHealth("streamer", false);
    return s_->Health();
  }
  void Detach() {
    std::lock_guard lock(mu_);
    s_ = nullptr;
  }

 private:
  std::mutex mu_;
  Streamer* s_;
};

namespace {
Result<std::shared_ptr<metrics::Counter>> Build(const StreamerView& rt,
                                                std::vector<std::string> labels,
                                                metrics::RateType rate = metrics::kNoRate) {
  auto b = metrics::BuildCounter(rt.Gauges(), std::move(labels));
  b.WithClock(*rt.clock);
  if (rate != metrics::kNoRate) b.WithRate(rate);
  return b.Build();
}
}  // namespace

Streamer::Streamer(const StreamerView& runtime, size_t queue_size)
    : runtime_(runtime),
      clock_(*runtime.clock),
      logger_(runtime.logger),
      queue_(queue_size),
      counters_(std::make_unique<Counters>()) {
  auto [ctx, cancel] = WithCancel(Background(clock_));
  ctx_ = ctx;
  cancel_ = cancel;
  // The stop's deadline reaches the sends under way as a passed deadline, which also ends an
  // HTTP attempt in flight (a cancellation only stops further attempts).
  auto [send_ctx, send_cancel] = WithExpiry(Background(clock_));
  send_ctx_ = send_ctx;
  send_cancel_ = send_cancel;
}

Streamer::~Streamer() {
  (void)Stop(Context());
  if (output_buffer_) (void)output_buffer_->Stop();
}

Result<std::unique_ptr<Streamer>> NewStreamer(const StreamerView& runtime,
                                              std::string_view streamer_name,
                                              std::string_view integration_name, int queue_size,
                                              int parallelization, model::BatchPushFn batch_push,
                                              std::vector<Option> options) {
  if (!runtime.logger) return Errorf("streamer %s needs a logger", streamer_name);
  if (parallelization < 1) {
    return Errorf("streamer %s needs at least one worker, got %d", streamer_name, parallelization);
  }
  if (queue_size < 1) {
    return Errorf("streamer %s needs a queue of at least one item, got %d", streamer_name,
                  queue_size);
  }
  std::unique_ptr<Streamer> s(new Streamer(runtime, static_cast<size_t>(queue_size)));
  s->streamer_name_ = std::string(streamer_name);
  s->integration_name_ = std::string(integration_name);
  s->destination_ = integration_name.empty() ? s->streamer_name_
                                             : Sprintf("%s-%s", streamer_name, integration_name);
  s->name_ = Sprintf("%s-Streamer", streamer_name);
  if (!integration_name.empty()) s->name_ = Sprintf("%s-%s", s->name_, integration_name);
  s->stream_span_ = Sprintf("%s.stream()", s->name_);
  s->losses_ =
      std::make_unique<LossLog>(s->clock_, kLossLogInterval, s->destination_, s->integration_name_);
  s->parallelization_ = parallelization;
  s->batch_push_ = batch_push;

  auto& c = *s->counters_;
  struct Spec {
    std::shared_ptr<metrics::Counter>* out;
    std::vector<std::string> labels;
    metrics::RateType rate;
  };
  const Spec specs[] = {
      {&c.err_count, {"error", "count"}, metrics::kNoRate},
      {&c.success_count, {"success", "count"}, metrics::kNoRate},
      {&c.err_count_ten_minutes, {"error", "count"}, metrics::kTenMinutes},
      {&c.success_count_ten_minutes, {"success", "count"}, metrics::kTenMinutes},
      {&c.filled_buffer_count, {"filled_buffer", "count"}, metrics::kNoRate},
      {&c.filled_buffer_count_ten_minutes, {"filled_buffer", "count"}, metrics::kTenMinutes},
      {&c.outgoing_bytes_total, {"outgoing_bytes_total", s->name_}, metrics::kNoRate},
      {&c.outgoing_lines_total, {"outgoing_lines_total", s->name_}, metrics::kNoRate},
  };
  for (const auto& spec : specs) {
    auto built = Build(runtime, spec.labels, spec.rate);
    if (!built) return built.error();
    *spec.out = std::move(*built);
  }

  s->outgoing_bytes_report_interval_ =
      model::RecordingInterval(model::kDefaultRecordingInterval, model::kRecordingIntervalVar);
  s->ric_ = runtime.report_interval;
  if (!s->ric_) {
    s->ric_ =
        std::make_shared<model::NoOpReportIntervalConfigurator>(model::kDefaultRecordingInterval);
  }
  Streamer* raw = s.get();
  s->outgoing_stats_manager_fn_ = [raw, batch_push](std::string_view name,
                                                    std::string_view integration) {
    return std::make_shared<OutgoingStatsManager>(
        raw->logger_, raw->runtime_.tag, raw->runtime_.HostName(), raw->name_, integration, name,
        batch_push, raw->runtime_.fq_pusher, raw->clock_);
  };
  for (auto& option : options) {
    if (auto applied = option(*s); !applied) return applied.error();
  }
  if (runtime.running_config_test) {
    s->ric_ = std::make_shared<model::NoOpReportIntervalConfigurator>(std::chrono::seconds(2));
    s->outgoing_bytes_report_interval_ = std::chrono::seconds(2);
  }
  if (s->outgoing_bytes_report_interval_ <= Duration::zero()) {
    s->outgoing_bytes_report_interval_ = model::kDefaultRecordingInterval;
  }
  s->internal_outgoing_bytes_report_interval_ = s->ric_->InitialReportInterval();
  if (s->internal_outgoing_bytes_report_interval_ <= Duration::zero()) {
    s->internal_outgoing_bytes_report_interval_ = model::kDefaultRecordingInterval;
  }
  s->outgoing_stats_manager_ = s->outgoing_stats_manager_fn_(streamer_name, integration_name);
  s->reporter_ = std::make_shared<Streamer::HealthReporter>(raw);
  return s;
}

Option WithDrainOnStop(bool drain) {
  return [drain](Streamer& s) -> Result<void> {
    s.drain_on_stop_ = drain;
    return Ok();
  };
}

Option WithOutgoingStatsManagerFn(OutgoingStatsManagerFn fn) {
  return [fn = std::move(fn)](Streamer& s) -> Result<void> {
    s.outgoing_stats_manager_fn_ = fn;
    return Ok();
  };
}

Option WithOutputBuffer(const StreamerView& runtime, std::string path, Duration ttl,
                        int64_t max_size, Duration check_interval,
                        std::vector<Submitter> submitters) {
  return [=](Streamer& s) -> Result<void> {
    if (check_interval.count() == 0 && !runtime.running_config_test) {
      return Errorf(
          "while not in config test mode, cannot create output buffer with zero "
          "failedItemsBufferCheckInterval value");
    }
    if (check_interval < Duration::zero()) {
      return Errorf("output buffer check interval %v must be positive", check_interval);
    }
    s.failed_items_buffer_check_interval_ =
        runtime.running_config_test ? std::chrono::seconds(1) : check_interval;
    if (s.name_.find(kIDSeparator) != std::string::npos) {
      return Errorf(
          "streamer name %q cannot contain %q which is used as special delimiter for "
          "output buffering",
          s.name_, kIDSeparator);
    }
    outputbuffer::Config cfg;
    if (!path.empty()) {
      cfg.Path = (std::filesystem::path(path) / s.name_).string();
      // The cause names the folder that could not be made (the path asked for, or the one of
      // its parents in the way).
      try {
        std::filesystem::create_directories(cfg.Path);
        std::filesystem::permissions(cfg.Path, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
      } catch (const std::filesystem::filesystem_error& e) {
        return Errorf("error creating output buffer directory, err: mkdir %s: %s",
                      e.path1().empty() ? cfg.Path : e.path1().string(), e.code().message());
      }
    }
    cfg.TTL = ttl;
    cfg.MaxSize = max_size;
    for (const auto& sub : submitters) {
      if (sub.TypeName.find(kIDSeparator) != std::string::npos) {
        return Errorf("payload type name %q cannot contain %q", sub.TypeName, kIDSeparator);
      }
      s.submitters_[sub.TypeName] = sub;
    }
    auto client = outputbuffer::New(runtime.logger, s.name_, cfg, *runtime.clock);
    if (!client) return client.error();
    s.output_buffer_cfg_ = cfg;
    s.output_buffer_ = std::move(*client);
    // A record whose time-to-live ends in the store is given up on: its lines are dropped.
    Streamer* raw = &s;
    s.output_buffer_->OnExpired([raw](const std::string& key, const std::string& value) {
      Item item;
      if (auto stored = codec::DecodeJson<StoredItem>(value)) item.Lines = std::move(stored->Lines);
      raw->CountDropped(item,
                        Errorf("item %s expired so will not be put back in output buffer", key));
    });
    // A record found damaged on disk at start is lost: its lines, as its note gives them.
    s.output_buffer_->OnDamaged(
        [raw](const std::string&, const std::string& note, const Error& why) {
          Item item;
          item.Lines = LinesOfNote(note);
          raw->CountDropped(item, why);
        });
    auto ok = Build(runtime, {"outputbuffer", "success", "count"}, metrics::kFiveMinutes);
    if (!ok) return ok.error();
    auto err = Build(runtime, {"outputbuffer", "error", "count"}, metrics::kFiveMinutes);
    if (!err) return err.error();
    s.counters_->output_buffer_recent_success_count = std::move(*ok);
    s.counters_->output_buffer_recent_err_count = std::move(*err);
    return Ok();
  };
}

Result<void> Streamer::Start(const Context&) {
  int expected = kMade;
  if (!state_.compare_exchange_strong(expected, kRunning)) return Ok();
  // The buffer is settled before any worker can keep an item in it; Health() may run at any
  // time, so the buffer leaves under the lock it reads it with.
  if (output_buffer_) {
    if (auto started = output_buffer_->Start(); !started) {
      logger_->Error(
          "Streamer %s failed to start output buffer: %v. Output buffer will not be used", name_,
          started.error());
      std::unique_ptr<outputbuffer::Client> failed;
      {
        std::lock_guard lock(err_mu_);
        failed = std::move(output_buffer_);
      }
    }
  }
  workers_done_ = std::make_unique<Channel<bool>>(static_cast<size_t>(parallelization_));
  for (int i = 0; i < parallelization_; ++i) {
    workers_.push_back(
        runtime::StartTask(*logger_, Sprintf("%s.run#%d", name_, i), [this, i] { RunWorker(i); }));
  }
  reporter_task_ = runtime::StartTask(*logger_, Sprintf("%s.reportOutgoingMetrics", name_),
                                      [this] { ReportOutgoingMetrics(); });
  if (output_buffer_) {
    retry_task_ = runtime::StartTask(*logger_, Sprintf("%s.retryFailuresFromBuffer", name_),
                                     [this] { RetryFailuresFromBuffer(); });
  }
  if (runtime_.running_config_test) {
    metrics::DefaultRegistry()->Register(
        {counters_->outgoing_bytes_total, counters_->outgoing_lines_total});
  }
  if (runtime_.health_manager) runtime_.health_manager->Register(name_, reporter_);
  logger_->Debug("%s started with parallelization %d, persistent buffer settings: %+v", name_,
                 parallelization_,
                 output_buffer_cfg_
                     ? Sprintf("{Path:%s TTL:%v MaxSize:%d}", output_buffer_cfg_->Path,
                               output_buffer_cfg_->TTL, output_buffer_cfg_->MaxSize)
                     : std::string("<nil>"));
  return Ok();
}

Result<void> Streamer::Push(Item item) {
  if (state_.load() == kStopped) {
    Error stopped = Errorf("%s is stopped", name_);
    CountDropped(item, stopped);
    return stopped;
  }
  if (item.PushOptions.SyncMode) {
    if (!item.PushOptions.Until) return Do(send_ctx_, item);
    // The pusher's own stop bounds the send too: it ends with whichever ends first.
    const Context until = *item.PushOptions.Until;
    auto [ctx, cancel] = WithCancel(send_ctx_);
    Context bounded = ctx;
    CancelFunc cancel_deadline = [] {};
    if (auto dl = until.Deadline()) std::tie(bounded, cancel_deadline) = WithDeadline(ctx, *dl);
    const auto hook = until.OnDone([c = cancel] { c(); });
    auto sent = Do(bounded, item);
    (void)until.RemoveOnDone(hook);
    cancel_deadline();
    cancel();
    return sent;
  }
  auto shared = std::make_shared<Item>(std::move(item));
  if (queue_.TrySend(shared)) return Ok();
  if (queue_.closed()) {
    Error stopped = Errorf("%s is stopped", name_);
    CountDropped(*shared, stopped);
    return stopped;
  }
  if (counters_->filled_buffer_count_ten_minutes->Get() == 0) {
    logger_->Warn(
        "%q streamer's output queue of size %d is full; consider increasing worker_count "
        "(current: %d) for the destination",
        name_, queue_.size(), parallelization_);
  }
  counters_->filled_buffer_count->Add(1);
  counters_->filled_buffer_count_ten_minutes->Add(1);
  // Waits for room; Stop ends the wait (the context is cancelled, the queue closed).
  if (auto sent = queue_.Send(ctx_, shared); !sent) {
    Error stopped = Errorf("%s is stopped, err: %v", name_, sent.error());
    CountDropped(*shared, stopped);
    return stopped;
  }
  return Ok();
}

namespace {

// What an item queued without a payload is sent as: no submitter encodes it.
class NoPayload final : public Payload {
 public:
  const std::type_info& Type() const override { return typeid(void); }
};

const Payload& PayloadOf(const Item& item) {
  static const NoPayload none;
  return item.Data ? *item.Data : none;
}

}  // namespace

const Submitter* Streamer::SubmitterFor(const Payload* data) const {
  if (data == nullptr) return nullptr;
  for (const auto& [name, sub] : submitters_) {
    if (sub.Type == std::type_index(data->Type())) return &sub;
  }
  return nullptr;
}

SendOutcome Streamer::Attempt(const Context& ctx, const Item& item) const {
  if (item.Send) return item.Send(ctx, PayloadOf(item));
  return SendOutcome::Retry(Errorf("%s item has no submit function", name_));
}

Result<void> Streamer::Do(const Context& ctx, Item& item) {
  const auto start = clock_.MonotonicNow();
  if (item.RetryInterval <= Duration::zero()) return Finish(ctx, item, start, Attempt(ctx, item));
  std::optional<SendOutcome> last;
  // Stop ends the retries (ctx_); the attempt in flight runs under the send context.
  auto [retry_ctx, retry_cancel] = WithCancel(ctx);
  const auto stop_hook = ctx_.OnDone([c = retry_cancel] { c(); });
  auto retried = DoWithExpBackoffC(
      retry_ctx,
      [&]() -> Result<void> {
        last = Attempt(ctx, item);
        if (last->status != SendStatus::kRetryable) return Ok();  // sent, or permanent
        // The next attempt sends only what this one left.
        TakeRest(item, *last);
        // The pause the destination asks for (a RetryAfterDetail) travels with the error.
        return last->error ? *last->error : Errorf("%s send failed", name_);
      },
      item.RetryInterval, item.TimeoutLimit);
  (void)ctx_.RemoveOnDone(stop_hook);
  retry_cancel();
  if (!last) {
    // Not attempted at all: stopped first.
    last =
        SendOutcome::Retry(retried ? Errorf("%s send was not attempted", name_) : retried.error());
  }
  return Finish(ctx, item, start, std::move(*last));
}

void Streamer::TakeRest(Item& item, SendOutcome& outcome) {
  if (outcome.ok() || !outcome.rest) return;
  item.Data = std::move(outcome.rest);
  item.Lines = std::move(outcome.rest_lines);
  // Kept, it is the rest that is written, never the whole payload encoded before.
  item.EncodedData.clear();
  outcome.rest = nullptr;
  outcome.rest_lines.clear();
  if (outcome.stats) CountSent(*outcome.stats);
  outcome.stats.reset();
}

Result<void> Streamer::Finish(const Context& ctx, Item& item, MonoTime start, SendOutcome outcome) {
  if (!outcome.ok() && !outcome.error) outcome.error = Errorf("%s send failed", name_);
  TakeRest(item, outcome);
  std::optional<Error> err = outcome.error;
  if (outcome.ok()) err.reset();
  runtime::TrackWithError(ctx, stream_span_, start, &err);
  if (item.ProcessingCompleted) item.ProcessingCompleted();
  KeepTrack(outcome);
  if (err) {
    item.LastAttempt = clock_.Now();
    if (outcome.permanent()) {
      // Another attempt cannot cure it: neither kept nor retried.
      CountDropped(item, *err);
      return *err;
    }
    NoteRetryAfter(*err);
    if (PersistItem(item)) {
      ReportLosses(false);
    } else if (!item.KeptInPlace) {
      CountDropped(item, *err);
    }
    return *err;
  }
  return Ok();
}

std::map<std::string, int64_t> Streamer::DroppedLines() const { return losses_->Total(); }

void Streamer::CountDropped(const Item& item, const Error& why) {
  // Given up at a stop: the inputs keep their position before these lines, so the next run
  // sends them again. A loss while running (retries spent, no buffer) is final and counted.
  if (state_.load() == kStopped) model::AbandonAll(item.PushOptions.Acks);
  // An item that does not say what it holds counts as one line of no data type.
  losses_->Add(item.Lines.empty() ? std::map<std::string, int64_t>{{"", 1}} : item.Lines, why);
  ReportLosses(false);
}

void Streamer::ReportLosses(bool force) {
  int64_t failures = 0, buffer_failures = 0;
  std::optional<Error> failure_err, buffer_failure_err;
  {
    std::lock_guard lock(loss_mu_);
    const MonoTime now = clock_.MonotonicNow();
    auto due = [&](std::optional<MonoTime>& last, int64_t pending) {
      if (pending == 0) return false;
      if (!force && last && now - *last < kLossLogInterval) return false;
      last = now;
      return true;
    };
    if (due(last_buffer_failure_log_, unlogged_buffer_failures_)) {
      buffer_failures = std::exchange(unlogged_buffer_failures_, 0);
      buffer_failure_err = last_buffer_failure_err_;
    }
    if (due(last_failure_log_, unlogged_failures_)) {
      failures = std::exchange(unlogged_failures_, 0);
      failure_err = last_failure_err_;
    }
  }
  if (failures > 0 && failure_err) {
    if (failures == 1) {
      logger_->Error("%s streaming failure: %v", name_, *failure_err);
    } else {
      logger_->Error("%s streaming failure: %v (%d failed sends since the last report)", name_,
                     *failure_err, failures);
    }
  }
  if (buffer_failures > 0 && buffer_failure_err) {
    if (buffer_failures == 1) {
      logger_->Error("%s output buffer failure: %v", name_, *buffer_failure_err);
    } else {
      logger_->Error("%s output buffer failure: %v (%d failures since the last report)", name_,
                     *buffer_failure_err, buffer_failures);
    }
  }
  if (auto dropped = losses_->Take(force)) {
    logger_->Error(
        "%s dropped %d lines since the last report (%s): they could be neither sent nor kept in "
        "an output buffer, last error: %v",
        name_, dropped->lines, dropped->by_type, dropped->last);
  }
}

void Streamer::KeepTrack(const SendOutcome& outcome) {
  if (!outcome.ok()) {
    const Error& err = *outcome.error;
    {
      std::lock_guard lock(loss_mu_);
      ++unlogged_failures_;
      last_failure_err_ = err;
    }
    counters_->err_count->Add(1);
    counters_->err_count_ten_minutes->Add(1);
    metrics::promstats::AddOutgoingStatus(false, destination_, integration_name_);
    std::lock_guard lock(err_mu_);
    last_err_ = err;
    return;
  }
  counters_->success_count->Add(1);
  counters_->success_count_ten_minutes->Add(1);
  metrics::promstats::AddOutgoingStatus(true, destination_, integration_name_);
  if (outcome.stats) CountSent(*outcome.stats);
}

void Streamer::CountSent(const model::StreamStats& sent) {
  const auto* stats = &sent;
  total_bytes_ += stats->NumBytes;
  {
    std::lock_guard lock(outgoing_stats_mu_);
    internal_outgoing_stats_.Reduce(*stats);
    outgoing_stats_.Reduce(*stats);
  }
  counters_->outgoing_bytes_total->Add(stats->NumBytes);
  counters_->outgoing_lines_total->Add(stats->NumLines);
  if (stats->GranularStats.empty()) {
    metrics::promstats::AddOutgoingStats(destination_, integration_name_, "", "", stats->NumLines,
                                         stats->NumBytes, stats->NumUncompressedBytes,
                                         stats->NumRawBytes);
    return;
  }
  for (const auto& [key, s] : stats->GranularStats) {
    if (!s) continue;
    metrics::promstats::AddOutgoingStats(destination_, integration_name_, key.LogicalSrc,
                                         key.DataType, s->NumLines, s->NumBytes,
                                         s->NumUncompressedBytes, s->NumRawBytes);
  }
}

std::string Streamer::IDPrefix() const {
  return Sprintf("%s#%s", StripSeparator(runtime_.HostName()), name_);
}

std::string Streamer::FormatID(WallTime t, std::string_view type_name) const {
  return Sprintf("%s#%s#%s", IDPrefix(), FormatIDTime(t), type_name);
}

bool Streamer::PersistItem(Item& item) {
  if (!output_buffer_ || !output_buffer_->running()) return false;
  // A restored item whose new record cannot be written keeps the one it came from: what was on
  // disk stays there (a full disk does not cost what it already holds), and is sent again at a
  // later round. Only its time-to-live ends it.
  bool expired = false;
  auto fail = [&](Error e) {
    KeepTrackOfOutputBufferStats(e);
    if (item.StoredSize > 0 && !expired) item.KeptInPlace = true;
    return false;
  };
  const Submitter* sub = SubmitterFor(item.Data.get());
  if (sub == nullptr) {
    return fail(Errorf("no submitter for payload type %s of item, it will not be kept",
                       item.Data ? item.Data->Type().name() : "none"));
  }
  WallTime now = clock_.Now();
  if (item.ID.empty()) item.FirstAttempt = now;
  {
    // Identifiers are keys: two items stored within the same clock reading must not collide.
    std::lock_guard lock(id_mu_);
    if (now <= last_store_time_) now = last_store_time_ + std::chrono::nanoseconds(1);
    last_store_time_ = now;
  }
  item.ID = FormatID(now, sub->NameOf ? sub->NameOf(*item.Data) : sub->TypeName);
  if (item.Origin.empty()) item.Origin = item.ID;
  const Duration remaining = output_buffer_->config().TTL - (clock_.Now() - item.FirstAttempt);
  if (remaining <= Duration::zero()) {
    expired = true;
    return fail(Errorf("item %s expired so will not be put back in output buffer", item.ID));
  }
  const int64_t max_size = output_buffer_->config().MaxSize;
  if (max_size != 0 && output_buffer_->TotalSize() - item.StoredSize >= max_size) {
    return fail(Errorf("maximum size %d reached in output buffer for %s",
                       output_buffer_->config().MaxSize, name_));
  }
  if (item.EncodedData.empty()) {
    auto encoded = sub->Encode(*item.Data);
    if (!encoded) {
      return fail(
          Errorf("failed to encode payload of type %s, err: %v", sub->TypeName, encoded.error()));
    }
    item.EncodedData = std::move(*encoded);
  }
  StoredItem stored{ToBytes(item.ID),          item.RetryInterval, item.TimeoutLimit,
                    item.PushOptions,          item.FirstAttempt,  item.LastAttempt,
                    ToBytes(item.EncodedData), item.Lines,         ToBytes(item.Origin)};
  auto json = codec::EncodeJson(stored);
  if (!json) return fail(Errorf("failed to marshal item, err: %v", json.error()));
  if (auto saved =
          output_buffer_->Save(item.ID, *json, remaining, item.Origin, LinesNote(item.Lines));
      !saved) {
    return fail(Errorf("failed to save item, err: %v", saved.error()));
  }
  KeepTrackOfOutputBufferStats(std::nullopt);
  return true;
}

void Streamer::KeepTrackOfOutputBufferStats(const std::optional<Error>& err) {
  if (!err) {
    if (counters_->output_buffer_recent_success_count) {
      counters_->output_buffer_recent_success_count->Add(1);
    }
    return;
  }
  if (counters_->output_buffer_recent_err_count) counters_->output_buffer_recent_err_count->Add(1);
  {
    std::lock_guard lock(err_mu_);
    output_buffer_last_err_ = *err;
  }
  {
    // A full disk or a full buffer refuses every batch: logged once per interval with the count.
    std::lock_guard lock(loss_mu_);
    ++unlogged_buffer_failures_;
    last_buffer_failure_err_ = *err;
  }
  ReportLosses(false);
}

namespace {

// Items a worker sends in one go at most: enough to make a write per wake-up cheap, few enough
// that the other workers still get their share of a busy queue.
constexpr size_t kMaxBatch = 64;

bool Batchable(const Item& item) {
  if (item.RetryInterval > Duration::zero()) return false;
  return item.Send && item.BatchSend && *item.BatchSend;
}

bool SameBatch(const Item& a, const Item& b) { return a.BatchSend == b.BatchSend; }

}  // namespace

void Streamer::DoBatch(const Context& ctx, std::span<const std::shared_ptr<Item>> items) {
  if (items.size() == 1) {
    (void)Do(ctx, *items[0]);
    return;
  }
  const auto start = clock_.MonotonicNow();
  std::vector<const Payload*> payloads;
  payloads.reserve(items.size());
  for (const auto& it : items) payloads.push_back(&PayloadOf(*it));
  BatchSendOutcome outcome = (*items[0]->BatchSend)(ctx, payloads);
  const size_t sent = std::min(outcome.Sent.size(), items.size());
  for (size_t i = 0; i < sent; ++i) {
    (void)Finish(ctx, *items[i], start, SendOutcome::Sent(std::move(outcome.Sent[i])));
  }
  size_t next = sent;
  if (outcome.Failed && !outcome.Failed->ok() && next < items.size()) {
    // The attempt of this item failed; as on its own, it is not tried again here.
    (void)Finish(ctx, *items[next], start, std::move(*outcome.Failed));
    ++next;
  }
  // Those the batch did not reach are attempted as they would have been without it.
  for (; next < items.size(); ++next) (void)Do(ctx, *items[next]);
}

void Streamer::RunWorker(int index) {
  logger_->Debug("%s worker %d started running", name_, index);
  std::vector<std::shared_ptr<Item>> batch;
  while (true) {
    std::optional<std::shared_ptr<Item>> got;
    int fired = Select({RecvCase(queue_, got), DoneCase(ctx_)});
    if (fired == 1 || !got || !*got) break;
    std::shared_ptr<Item> item = std::move(*got);
    // Items queued behind a batchable one are taken with it while they share its send; the
    // first that does not is run after the batch, so the queue's order is kept.
    while (item) {
      // The next send waits out a pause the destination asked for, as the refused one's
      // retries do.
      if (!WaitOutRetryAfter(send_ctx_)) {
        (void)Finish(send_ctx_, *item, clock_.MonotonicNow(), StoppedInPause());
        break;
      }
      if (!Batchable(*item) || ctx_.IsDone()) {
        (void)Do(send_ctx_, *item);
        break;
      }
      batch.clear();
      batch.push_back(std::move(item));
      item.reset();
      while (batch.size() < kMaxBatch) {
        auto more = queue_.TryReceive();
        if (!more || !*more) break;
        if (!Batchable(**more) || !SameBatch(**more, *batch.front())) {
          item = std::move(*more);
          break;
        }
        batch.push_back(std::move(*more));
      }
      DoBatch(send_ctx_, batch);
      batch.clear();
    }
  }
  logger_->Debug("%s worker %d is stopping", name_, index);
  (void)workers_done_->TrySend(true);
}

void Streamer::ReportOutgoingMetrics() {
  logger_->Debug("%s outgoing metrics reporter started running", name_);
  auto dest = clock_.NewTicker(outgoing_bytes_report_interval_);
  auto backend = clock_.NewTicker(internal_outgoing_bytes_report_interval_);
  if (dest && backend) {
    while (true) {
      std::optional<bool> stop;
      std::optional<WallTime> dest_tick, backend_tick;
      int fired = Select({RecvCase(stop_reporter_, stop), RecvCase((*backend)->C(), backend_tick),
                          RecvCase((*dest)->C(), dest_tick)});
      if (fired == 0) break;
      if (fired == 1) {
        Duration next = ric_->ReportInterval();
        if (next > Duration::zero() && next != internal_outgoing_bytes_report_interval_) {
          internal_outgoing_bytes_report_interval_ = next;
          (void)(*backend)->Reset(next);
        }
        PushOutgoingMetrics(internal_outgoing_stats_, false, true);
      } else {
        PushOutgoingMetrics(outgoing_stats_, false, false);
      }
      ReportLosses(false);
    }
  } else {
    logger_->Error("%s cannot report outgoing metrics, err: %v", name_,
                   dest ? backend.error() : dest.error());
    (void)stop_reporter_.Receive(Context());
  }
  // The destination itself takes nothing more once its streamer stops, so its last figures
  // would only be refused and counted as lost lines; the backend's go out.
  PushOutgoingMetrics(internal_outgoing_stats_, true, true);
  if (dest) (*dest)->Stop();
  if (backend) (*backend)->Stop();
  logger_->Debug("%s outgoing metrics reporter stopped", name_);
}

void Streamer::PushOutgoingMetrics(model::StreamStats& acc, bool final, bool backend) {
  model::OutgoingStatsPayload payload;
  {
    std::lock_guard lock(outgoing_stats_mu_);
    payload = ResetStatsAndGeneratePayload(acc);
  }
  if (outgoing_stats_manager_)
    outgoing_stats_manager_->PushOutgoingMetrics(payload, final, backend);
}

void Streamer::RetryFailuresFromBuffer() {
  logger_->Debug("%s retry task for failed items started running", name_);
  auto ticker = clock_.NewTicker(failed_items_buffer_check_interval_);
  if (!ticker) {
    logger_->Error("%s cannot retry failed items, err: %v", name_, ticker.error());
    (void)stop_retries_.Receive(Context());
    return;
  }
  while (true) {
    std::optional<bool> stop;
    std::optional<WallTime> tick;
    if (Select({RecvCase(stop_retries_, stop), RecvCase((*ticker)->C(), tick)}) == 0) break;
    RetryTick();
    if (stop_retries_.size() > 0) break;
  }
  (*ticker)->Stop();
  logger_->Debug("%s retry task for failed items stopped", name_);
}

void Streamer::NoteRetryAfter(const Error& err) {
  auto asked = FindRetryAfter(err);
  if (!asked || *asked <= Duration::zero()) return;
  const Duration longest =
      output_buffer_ ? output_buffer_->config().TTL : outputbuffer::kDefaultTTL;
  const WallTime until = clock_.Now() + std::min(*asked, longest);
  bool later = false;
  {
    std::lock_guard lock(retry_after_mu_);
    if (until > retry_not_before_) {
      retry_not_before_ = until;
      later = true;
    }
  }
  if (later) {
    logger_->Debug("%s sends again in %v at the earliest, as the destination asked", name_,
                   std::min(*asked, longest));
  }
}

bool Streamer::WaitOutRetryAfter(const Context& ctx) {
  while (true) {
    WallTime until;
    {
      std::lock_guard lock(retry_after_mu_);
      until = retry_not_before_;
    }
    const Duration left = until - clock_.Now();
    if (left <= Duration::zero()) return true;
    if (ctx_.IsDone() || ctx.IsDone()) return false;
    auto timer = clock_.NewTimer(left);
    if (!timer) return true;
    std::optional<WallTime> fired;
    if (Select({RecvCase((*timer)->C(), fired), DoneCase(ctx_), DoneCase(ctx)}) != 0) {
      return false;
    }
  }
}

SendOutcome Streamer::StoppedInPause() const {
  return SendOutcome::Retry(
      Errorf("%s stopped while the destination asked not to be sent to yet", name_));
}

bool Streamer::HoldingRetries() {
  std::lock_guard lock(retry_after_mu_);
  return clock_.Now() < retry_not_before_;
}

void Streamer::RetryTick() {
  if (HoldingRetries()) {
    // Nothing is sent, but what outlives its time-to-live meanwhile is counted when it expires.
    if (auto purged = output_buffer_->PurgeExpired(); !purged) {
      KeepTrackOfOutputBufferStats(purged.error());
    }
    return;
  }
  const std::string prefix = IDPrefix();
  const std::string end = Sprintf("%s#%s", prefix, FormatIDTime(clock_.Now()));
  // A record leaves the store only once its item is delivered, kept again under a newer
  // identifier, or counted as dropped: a crash while it is being sent sends it again after the
  // restart rather than losing it.
  auto forget = [&](const std::string& id) {
    if (auto removed = output_buffer_->Delete(id); !removed) {
      KeepTrackOfOutputBufferStats(removed.error());
    }
  };
  // A send refused with a pause ends the round: the records behind it wait with it.
  while (stop_retries_.size() == 0 && !HoldingRetries()) {
    auto popped = output_buffer_->PeekMin(prefix + "#", end);
    if (!popped) {
      KeepTrackOfOutputBufferStats(
          Errorf("failed to get item from buffer with keyPrefix %s and endPrefix %s, err: %v",
                 prefix, end, popped.error()));
      return;
    }
    if (!*popped || !(*popped)->value) return;
    const std::string id = (*popped)->key;
    auto type_name = TypeFromID(id);
    if (!type_name) {
      forget(id);
      KeepTrackOfOutputBufferStats(
          Errorf("failed to get item type from id %s, err: %v", id, type_name.error()));
      continue;
    }
    auto sub = submitters_.find(*type_name);
    if (sub == submitters_.end()) {
      forget(id);
      KeepTrackOfOutputBufferStats(
          Errorf("no submitter for type %s of item %s, it is dropped", *type_name, id));
      continue;
    }
    auto stored = codec::DecodeJson<StoredItem>(*(*popped)->value);
    if (!stored) {
      forget(id);
      KeepTrackOfOutputBufferStats(Errorf("failed to unmarshal item, err: %v", stored.error()));
      continue;
    }
    Item item;
    item.ID = FromBytes(stored->ID);
    item.RetryInterval = stored->RetryInterval;
    item.TimeoutLimit = stored->TimeoutLimit;
    item.PushOptions = stored->PushOpts;
    item.FirstAttempt = stored->FirstAttempt;
    item.LastAttempt = stored->LastAttempt;
    item.EncodedData = FromBytes(stored->Data);
    item.Lines = std::move(stored->Lines);
    item.StoredSize = static_cast<int64_t>(id.size() + (*popped)->value->size());
    item.Origin = stored->Origin.empty() ? id : FromBytes(stored->Origin);
    item.Send = sub->second.Send;
    auto data = sub->second.Decode(item.EncodedData);
    if (!data) {
      forget(id);
      KeepTrackOfOutputBufferStats(Errorf("failed to decode item %s into %s, err: %v", id,
                                          sub->second.TypeName, data.error()));
      continue;
    }
    item.Data = std::move(*data);
    if (item.ID.empty()) item.ID = id;
    KeepTrackOfOutputBufferStats(std::nullopt);
    logger_->Trace("Successfully restored item from output buffer: %+v", item.ID);
    (void)Do(send_ctx_, item);
    // Its record stays for a later round: the rest of this one would meet the same refusal.
    if (item.KeptInPlace) return;
    forget(id);
  }
}

Result<void> Streamer::Stop(const Context& deadline) {
  int expected = kRunning;
  if (!state_.compare_exchange_strong(expected, kStopped)) {
    expected = kMade;
    // A streamer that never ran only closes what its options opened.
    if (state_.compare_exchange_strong(expected, kStopped)) {
      cancel_();
      send_cancel_();
      queue_.Close();
      if (output_buffer_) (void)output_buffer_->Stop();
      if (reporter_) reporter_->Detach();
    }
    return Ok();
  }
  logger_->Debug("%s stopping", name_);
  if (retry_task_.joinable()) {
    (void)stop_retries_.TrySend(true);
    retry_task_.Join();
  }
  cancel_();
  // The sends in flight may finish until the deadline; then they are given up.
  for (size_t i = 0; i < workers_.size(); ++i) {
    std::optional<bool> done;
    if (Select({RecvCase(*workers_done_, done), DoneCase(deadline)}) == 1) {
      logger_->Warn("%s stop deadline reached with sends in flight: they are given up", name_);
      break;
    }
  }
  send_cancel_();
  for (size_t i = 0; i < workers_.size(); ++i) {
    logger_->Info("Stopping streamer number: %d", static_cast<int>(i));
    workers_[i].Join();
  }
  workers_.clear();
  queue_.Close();
  DrainQueue(deadline);
  logger_->Info("Stopping outgoing metrics reporter");
  (void)stop_reporter_.TrySend(true);
  if (reporter_task_.joinable()) reporter_task_.Join();
  ReportLosses(true);
  if (runtime_.running_config_test) {
    metrics::DefaultRegistry()->Deregister(
        {counters_->outgoing_bytes_total, counters_->outgoing_lines_total});
  }
  if (runtime_.health_manager) runtime_.health_manager->Deregister(name_);
  reporter_->Detach();
  for (auto& c : counters_->Standard()) c->Stop();
  if (counters_->output_buffer_recent_success_count) {
    counters_->output_buffer_recent_success_count->Stop();
    counters_->output_buffer_recent_err_count->Stop();
  }
  // Closed so that a later streamer of the same name can open the same directory.
  if (output_buffer_) {
    if (auto closed = output_buffer_->Stop(); !closed) {
      logger_->Error("%s output buffer failure: %v", name_, closed.error());
    }
  }
  logger_->Debug("%s stopped", name_);
  return Ok();
}

void Streamer::DrainQueue(const Context& deadline) {
  // The streamer's own context is cancelled by now; queued items run under a fresh one that
  // ends with the stop deadline.
  Context fresh = Background(clock_);
  CancelFunc cancel = [] {};
  if (auto dl = deadline.Deadline()) {
    auto [c, f] = WithDeadline(fresh, *dl);
    fresh = c;
    cancel = f;
  }
  const bool keep = output_buffer_ && output_buffer_->running() && !drain_on_stop_;
  while (auto next = queue_.TryReceive()) {
    Item& item = **next;
    if (keep) {
      if (item.ProcessingCompleted) item.ProcessingCompleted();
      if (PersistItem(item)) continue;
    } else if (!fresh.IsDone() && !deadline.IsDone() && !HoldingRetries()) {
      // A failure is counted by the run itself (and kept or dropped like any other). While the
      // destination asked for a pause, nothing more is sent to it.
      (void)Do(fresh, item);
      logger_->Debug("Flushing logs from async queue");
      continue;
    }
    ++dropped_;
    CountDropped(
        item, Errorf("%s stopped before the item queued at stop could be sent or stored", name_));
  }
  cancel();
}

fq::Health Streamer::Health() {
  fq::Health h;
  const double e = counters_->err_count_ten_minutes->Get();
  const double ok = counters_->success_count_ten_minutes->Get();
  const double ratio = e + ok == 0 ? 0 : e / (e + ok);
  // A streamer that does not run reports "nok" like every stopped component.
  h.Status =
      state_.load() != kRunning || ratio > 0.1 ? std::string(kHealthNOK) : std::string(kHealthOK);
  auto& m = h.Metrics;
  m["running"] = Value(state_.load() == kRunning);
  m["component"] = Value("streamer");
  m["parallelization"] = Value::Int(parallelization_);
  bool buffered = false;
  {
    std::lock_guard lock(err_mu_);
    buffered = output_buffer_ != nullptr;
    m["last_error"] = Value(last_err_ ? last_err_->message() : std::string("<nil>"));
    std::string message;
    if (last_err_) {
      if (const auto* user = last_err_->Find<runtime::UserErrorDetail>(); user && user->user()) {
        message = user->user()->Message();
      }
    }
    m["last_message"] = Value(message);
    if (buffered) {
      m["output_buffer_last_error"] = Value(
          output_buffer_last_err_ ? output_buffer_last_err_->message() : std::string("<nil>"));
    }
  }
  for (const auto& c : counters_->Standard()) m[c->Label()] = Value(c->Get());
  if (!integration_name_.empty()) m["integration_name"] = Value(integration_name_);
  if (buffered) {
    m[counters_->output_buffer_recent_success_count->Label()] =
        Value(counters_->output_buffer_recent_success_count->Get());
    m[counters_->output_buffer_recent_err_count->Label()] =
        Value(counters_->output_buffer_recent_err_count->Get());
  }
  m["dropped_at_stop"] = Value::Int(dropped_.load());
  int64_t dropped = 0;
  for (const auto& [type, n] : DroppedLines()) {
    dropped += n;
    m[type.empty() ? std::string("dropped_lines.unknown") : "dropped_lines." + type] =
        Value::Int(n);
  }
  m["dropped_lines"] = Value::Int(dropped);
  return h;
}

}  // namespace fq::output
