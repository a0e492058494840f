#include <shared_mutex>

#include "fq/archive/writer.h"
#include "fq/base/periodic.h"
#include "fq/base/ascii.h"
#include "fq/base/format.h"
#include "fq/base/task.h"
#include "fq/workflow/forwarders/forwarders.h"
#include "fq/workflow/forwarders/internal.h"

namespace fq::workflow::forwarders {
namespace {

constexpr Duration kDefaultFlushInterval = std::chrono::seconds(60);

bool ByteMode(const runtime::Vars& vars) {
  std::string v = vars.Get("FQ_LOG_FORWARD_DATA_TYPE");
  for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return v == "byte";
}

class LogBufferedPusher final : public frame::Processor {
 public:
  LogBufferedPusher(RuntimePtr rt, std::string_view name, model::LogBufferedPusherDef def,
                    std::shared_ptr<model::Pusher> pusher, LogBufferedPusherOptions options)
      : Processor(rt, name,
                  {.suffix = "-buffered-pusher",
                   .component = "log_buffered_pusher",
                   .family = frame::Family::kHitMiss,
                   .ratio = false,
                   .given_name_counters = true}),
        rt_(std::move(rt)),
        def_(std::move(def)),
        pusher_(std::move(pusher)),
        options_(std::move(options)),
        attrs_(def_.Attributes ? *def_.Attributes : model::ObservationAttributes{}),
        buffer_(nullptr, ByteMode(rt_->Settings()), clock()) {}

  ~LogBufferedPusher() override {
    if (relay_) relay_->Detach();
    StopTask();
  }

  LogProcessResult Process(model::Log& log) override {
    if (options_.otlp_type) {
      if (!IsRunning()) return NotRunning(log);
      if (auto r = BatchPushOTLP(log); !r) logger().Error("Failed to BatchPush, err: %v", r.error());
      Hit();
      return frame::ContinueResult;
    }
    {
      // The line is buffered (and a size flush made) under the buffer's lock on the pipe's
      // task; the running flag is read under it too, so no line lands after the last flush.
      std::lock_guard lock(buffer_mu_);
      if (!IsRunning()) return NotRunning(log);
      std::vector<uint8_t> data;
      if (!options_.data_from_field.empty()) {
        if (log.Fields) {
          if (auto it = log.Fields->find(options_.data_from_field); it != log.Fields->end()) {
            data.assign(it->second.begin(), it->second.end());
          }
        }
      } else {
        data = log.RawData;
      }
      Value object;
      std::string object_type;
      if (!log.Object.IsNull()) {
        object = log.Object;
        object_type = log.ObjectType;
      }
      const int64_t kept =
          buffer_.Write(std::move(data), log.Timestamp,
                        log.Fields ? *log.Fields : std::map<std::string, std::string>{},
                        std::move(object), std::move(object_type));
      // The buffer holds the line until it is pushed, and the batch then until it is delivered;
      // a line without bytes is not kept, and so finished here.
      if (kept > 0) model::AddCompletion(acks_, log.Ack);
      if (buffer_.Len() >= def_.MaxSize) FlushLocked(false);
    }
    Hit();
    return frame::ContinueResult;
  }

 protected:
  std::string StartLine() const override {
    return Sprintf("%s started with flush interval: %v, flush size limit: %v", Name(),
                   def_.FlushInterval, def_.MaxSize);
  }

  Result<void> OnStart(ptypes::LogPipeHead&) override {
    relay_ = std::make_shared<internal::Relay>(
        Name(), [this](const model::EventData& e) { OnEvent(e); });
    if (auto bus = rt_->GetEventManager()) {
      if (auto r = bus->Subscribe(model::kRegisterCustomTagsEvent, Source(), relay_); !r) {
        logger().Error("Log buffered pusher %s couldn't subscribe to %s events of source %s, err: %v",
                       Name(), model::kRegisterCustomTagsEvent, Source(), r.error());
      }
    }
    const Duration period = def_.FlushInterval > Duration::zero() ? def_.FlushInterval
                                                                  : kDefaultFlushInterval;
    auto ticker = clock().NewTicker(period);
    if (!ticker) return std::unexpected(ticker.error());
    auto [ctx, cancel] = WithCancel(Background());
    cancel_ = std::move(cancel);
    task_ = StartNamedTask("log-buffered-pusher",
                           [this, ctx = ctx, t = std::shared_ptr<Ticker>(std::move(*ticker))] {
                             Run(ctx, *t);
                           });
    return Ok();
  }

  Result<void> OnStop(const Context& deadline) override {
    if (auto bus = rt_->GetEventManager(); bus && relay_) {
      bus->Unsubscribe(model::kRegisterCustomTagsEvent, Source(), *relay_);
    }
    if (relay_) relay_->Detach();
    StopTask();
    std::lock_guard lock(buffer_mu_);
    // The last batch is sent before the stop returns, within the stop's deadline: a stalled
    // receiver cannot hold the stop for its whole write time-out.
    FlushLocked(true, &deadline);
    return Ok();
  }

  void AddHealth(ValueMap& m) override {
    std::shared_lock lock(attrs_mu_);
    m.Set("last_flushed", Value(internal::MilliTimeText(last_flushed_)));
  }

 private:
  std::string Source() const { return def_.Attributes ? def_.Attributes->Source : ""; }

  // The pusher stops: the line is not buffered, so its input reads it again.
  LogProcessResult NotRunning(const model::Log& log) {
    if (log.Ack) log.Ack->Abandon();
    Miss();
    return frame::ErrorResult(Errorf("pusher is not in running state"), false);
  }

  void StopTask() {
    if (cancel_) cancel_();
    if (task_.joinable()) task_.Join();
  }

  void Run(const Context& ctx, Ticker& ticker) {
    RunEvery(ctx, ticker, [this] {
      std::lock_guard lock(buffer_mu_);
      FlushLocked(false);
    });
  }

  // Callers hold buffer_mu_. A synchronous flush's send ends with `until` as well.
  void FlushLocked(bool sync, const Context* until = nullptr) {
    const int64_t size = buffer_.Len();
    if (size == 0) return;
    std::unique_lock lock(attrs_mu_);
    model::Observations batch = buffer_.GetDataAsObservationsAndReset();
    // Each batch carries the attributes as they are now; a later tag update does not reach it.
    batch.Groups.front()->Attributes = std::make_shared<model::ObservationAttributes>(attrs_);
    batch.PushOptions.SyncMode = sync;
    if (until != nullptr) batch.PushOptions.Until = std::make_shared<const Context>(*until);
    batch.PushOptions.Acks = std::move(acks_);
    acks_.clear();
    if (auto r = pusher_->BatchPush(batch); !r) {
      // The last push at the stop failed: its lines were not delivered, and their inputs read
      // them again. A push failing while running is the pusher's loss, which it counts.
      if (sync) model::AbandonAll(batch.PushOptions.Acks);
      logger().Error("%s failed to push, err: %v", Name(), r.error());
    } else if (logger().TraceOn()) {
      logger().Trace("%s successfully sent batch", Name());
    }
    last_flushed_ = clock().Now();
    if (logger().TraceOn()) logger().Trace("%s flushed buffer of size %d bytes", Name(), size);
  }

  Result<void> BatchPushOTLP(const model::Log& log) {
    auto o = std::make_shared<model::Observation>();
    o->Object = log.Object;
    o->ObjectType = *options_.otlp_type;
    auto group = std::make_shared<model::ObservationGroup>();
    group->Observations.push_back(std::move(o));
    group->Attributes = std::make_shared<model::ObservationAttributes>();
    group->Attributes->LogType = "log";
    model::Observations batch;
    batch.Groups.push_back(std::move(group));
    model::AddCompletion(batch.PushOptions.Acks, log.Ack);
    return pusher_->BatchPush(batch);
  }

  void OnEvent(const model::EventData& e) {
    if (e.Type != model::kRegisterCustomTagsEvent) return;
    const auto* tags = e.Payload.As<model::TagsData>();
    if (tags == nullptr) return;
    std::unique_lock lock(attrs_mu_);
    attrs_.CustomTags = tags->Tags;
    attrs_.TagsMetadata = tags->Metadata;
  }

  const RuntimePtr rt_;
  const model::LogBufferedPusherDef def_;
  const std::shared_ptr<model::Pusher> pusher_;
  const LogBufferedPusherOptions options_;

  std::shared_mutex attrs_mu_;  // the group attributes and last_flushed_
  model::ObservationAttributes attrs_;
  std::optional<WallTime> last_flushed_;

  std::mutex buffer_mu_;
  archive::UncompressedWriter buffer_;
  model::Completions acks_;  // of the buffered lines

  std::shared_ptr<internal::Relay> relay_;
  CancelFunc cancel_;
  Task task_;
};

}  // namespace

Result<std::shared_ptr<ptypes::LogProcessor>> NewLogBufferedPusher(
    RuntimePtr rt, std::string_view name, model::LogBufferedPusherDef def,
    std::shared_ptr<model::Pusher> pusher, LogBufferedPusherOptions options) {
  if (!pusher) return Errorf("log buffered pusher %s has no pusher", name);
  return frame::Make<LogBufferedPusher>(std::move(rt), name, std::move(def), std::move(pusher),
                                        std::move(options));
}

}  // namespace fq::workflow::forwarders
