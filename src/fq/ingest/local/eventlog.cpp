#include "fq/ingest/local/eventlog.h"

#include <time.h>

#include "fq/base/format.h"
#include "fq/base/periodic.h"
#include "fq/codec/json.h"
#include "fq/runtime/start_task.h"

namespace fq::ingest::local {
namespace {

constexpr std::string_view kNil = "%!s(<nil>)";

// "2024-03-01 10:20:30.1234567 +0000 UTC": only the fraction digits that are needed.
std::string TimeText(WallTime t) {
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  std::string out = Sprintf("%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                            tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    std::string digits = Sprintf("%09d", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + " +0000 UTC";
}

std::string JsonOrNil(const ValueMap& fields, std::string_view key) {
  const Value* v = fields.Find(key);
  if (v == nullptr || v->IsNull()) return std::string(kNil);
  auto text = codec::ToJson(*v);
  return text ? *text : std::string(kNil);
}

// The text of `s` as it stands between JSON quotation marks.
std::string EscapedInQuotes(std::string_view s) {
  std::string out;
  codec::AppendJsonString(out, s);
  return out.size() >= 2 ? out.substr(1, out.size() - 2) : out;
}

}  // namespace

std::string EventRecordText(const platform::eventlog::Record& record, runtime::Logger& logger) {
  int64_t event_id = -1;
  const Value* winlog = record.Fields.Find("winlog");
  const ValueMap* winlog_map = winlog != nullptr ? winlog->AsMap() : nullptr;
  if (winlog_map == nullptr) {
    logger.Trace("Error casting winlog");
  } else if (const Value* id = winlog_map->Find("event_id"); id && id->AsUint32()) {
    event_id = *id->AsUint32();
  } else {
    logger.Trace("Error casting winlog eventID");
  }
  std::string message(kNil);
  if (const Value* m = record.Fields.Find("message"); m != nullptr && !m->IsNull()) {
    message = m->String();
  }
  return Sprintf("%s %s {\"channel\":\"%s\"} {\"eventId\":%d} %s %s\n", TimeText(record.Created),
                 JsonOrNil(record.Fields, "log"), EscapedInQuotes(record.Channel), event_id,
                 JsonOrNil(record.Fields, "host"), message);
}

std::shared_ptr<EventLogTailer> NewEventLogTailer(std::shared_ptr<model::Ingester> ingester,
                                                  runtime::Logger& logger,
                                                  const model::SourceDef& source,
                                                  platform::eventlog::ReaderMaker maker,
                                                  Clock& clock) {
  if (!maker) maker = platform::eventlog::NewReader;
  return std::make_shared<EventLogTailer>(std::move(ingester), logger, source, std::move(maker),
                                          clock);
}

EventLogTailer::EventLogTailer(std::shared_ptr<model::Ingester> ingester, runtime::Logger& logger,
                               const model::SourceDef& source,
                               platform::eventlog::ReaderMaker maker, Clock& clock)
    : ingester_(std::move(ingester)),
      logger_(logger),
      maker_(std::move(maker)),
      clock_(clock),
      path_(source.Path),
      src_name_(source.Name()),
      group_name_(source.GroupName()) {}

EventLogTailer::~EventLogTailer() { (void)Stop(Context()); }

Result<void> EventLogTailer::Start(const Context&) {
  std::lock_guard lock(lifecycle_);
  bool expected = false;
  if (!running_.compare_exchange_strong(expected, true)) return Ok();
  platform::eventlog::Settings settings;
  settings.name = path_;
  settings.no_more_events = "wait";
  settings.batch_read_size = kEventBatchSize;
  settings.ignore_older = kEventIgnoreOlder;
  auto made = maker_(settings);
  if (!made) {
    running_ = false;
    return made.error();
  }
  std::shared_ptr<platform::eventlog::Reader> reader(std::move(*made));
  // Every start begins afresh: no position is remembered.
  if (auto opened = reader->Open(platform::eventlog::State{}); !opened) {
    (void)reader->Close();
    running_ = false;
    return opened.error();
  }
  reader_ = reader;
  auto [poll_ctx, stop_poll] = WithCancel(Background());
  auto [forward_ctx, stop_forward] = WithCancel(Background());
  stop_poll_ = stop_poll;
  stop_forward_ = stop_forward;
  poll_task_ = runtime::StartTask(logger_, src_name_ + "-poll", [this, c = poll_ctx] { Poll(c); });
  forward_task_ =
      runtime::StartTask(logger_, src_name_ + "-forward", [this, c = forward_ctx] { Forward(c); });
  logger_.Info("Win event tailer %s started", path_);
  return Ok();
}

Result<void> EventLogTailer::Stop(const Context& deadline) {
  std::lock_guard lock(lifecycle_);
  bool expected = true;
  if (!running_.compare_exchange_strong(expected, false)) return Ok();
  if (reader_ == nullptr) {
    logger_.Warn("Tailer for eventlog %s closing with error, t.eventLog is nil", path_);
  } else if (auto closed = reader_->Close(); !closed) {
    logger_.Error("Failed to close tailer for eventlog %s, err: %v", path_, closed.error());
  }
  stop_poll_();
  if (poll_task_.joinable()) poll_task_.Join();
  stop_forward_();
  if (forward_task_.joinable()) forward_task_.Join();
  while (records_.TryReceive()) {
  }
  reader_.reset();
  if (ingester_) {
    if (auto stopped = ingester_->Stop(deadline); !stopped) {
      logger_.Error("Win event tailer %s failed to stop ingester, err: %v", path_, stopped.error());
    }
  }
  logger_.Info("Win event tailer %s stopped", path_);
  return Ok();
}

fq::Health EventLogTailer::Health() { return LifecycleHealth("tailer", running_.load()); }

void EventLogTailer::Poll(Context stop) {
  auto ticker = clock_.NewTicker(kEventPollInterval);
  if (!ticker) {
    logger_.Error("Win event tailer %s cannot poll, err: %v", path_, ticker.error());
    return;
  }
  RunEvery(stop, **ticker, [&] {
    auto batch = reader_->Read();
    if (!batch) return;  // read again at the next tick
    for (auto& record : *batch) {
      if (!records_.Send(stop, std::move(record))) break;
    }
  });
}

void EventLogTailer::Forward(Context stop) {
  for (;;) {
    std::optional<platform::eventlog::Record> record;
    if (Select({DoneCase(stop), RecvCase(records_, record)}) == 0 || !record) return;
    model::Message m;
    m.ID = group_name_;
    std::string text = EventRecordText(*record, logger_);
    m.Data.assign(text.begin(), text.end());
    if (ingester_) ingester_->Ingest(m);
  }
}

}  // namespace fq::ingest::local
