#include "fq/backend/selflog/uploader.h"

#include <cstdlib>
#include <ctime>

#include "fq/archive/writer.h"
#include "fq/backend/selfprofile/profile.h"
#include "fq/base/duration.h"
#include "fq/base/format.h"
#include "fq/base/ids.h"
#include "fq/base/number_text.h"
#include "fq/codec/record.h"
#include "fq/net/http.h"
#include "fq/platform/profiler/profiles.h"
#include "fq/runtime/level.h"
#include "fq/runtime/start_task.h"

namespace fq::backend::selflog {

namespace {

constexpr std::string_view kName = "SelfLogUploader";
constexpr Duration kFlushDeadline = std::chrono::seconds(15);

std::tm UTC(WallTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return tm;
}

// "YYYY/MM/DD/HH/<org>/<tag>/<host>/<file>"
std::string LogKey(WallTime t, std::string_view org, std::string_view tag, std::string_view host,
                   std::string_view file) {
  std::tm tm = UTC(t);
  return Sprintf("%04d/%02d/%02d/%02d/%s/%s/%s/%s", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                 tm.tm_hour, org, tag, host, file);
}

std::string ParquetKey(WallTime t, std::string_view org, std::string_view tag,
                       std::string_view host, std::string_view uuid) {
  std::tm tm = UTC(t);
  return Sprintf("year=%d/month=%d/day=%d/hour=%d/org_id=%s/tag=%s/host=%s/%s.parquet",
                 tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, org, tag, host, uuid);
}

// "YYYY-MM-DDTHH:MM:SSZ"
std::string TimeText(WallTime t) {
  std::tm tm = UTC(t);
  return Sprintf("%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                 tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// Exact pieces between commas, blanks kept: " hostB" is not "hostB".
bool HostListed(std::string_view list, std::string_view host) {
  size_t start = 0;
  while (true) {
    size_t comma = list.find(',', start);
    std::string_view piece =
        list.substr(start, comma == std::string_view::npos ? comma : comma - start);
    if (piece == host) return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

std::string_view LevelText(runtime::Level level) {
  switch (level) {
    case runtime::Level::kDebug:
      return "debug";
    case runtime::Level::kInfo:
      return "info";
    case runtime::Level::kWarn:
      return "warn";
    case runtime::Level::kError:
      return "error";
    case runtime::Level::kPanic:
    case runtime::Level::kFatal:
      return "fatal";
  }
  return "";
}

}  // namespace

// What the record hook holds. It never waits: a full queue loses the line. Only the line that
// finds the queue empty wakes the task, which then takes the whole queue at once.
struct SelfLogUploader::LineQueue {
  LineQueue(Clock& clock, std::shared_ptr<Channel<bool>> wake)
      : clock(clock), wake(std::move(wake)) {}

  void Record(std::string_view text, runtime::Level level) {
    if (enabled.load(std::memory_order_relaxed) == 0) return;
    const int64_t ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch())
            .count();
    bool was_empty = false;
    {
      std::lock_guard lock(mu);
      if (queued.lines.size() >= capacity) return;
      was_empty = queued.lines.empty();
      queued.text.append(text);
      queued.lines.push_back({ms, level, queued.text.size()});
    }
    if (was_empty) (void)wake->TrySend(true);
  }
  // Swaps what is queued with `into`, which must be empty.
  void Take(QueuedLines& into) {
    std::lock_guard lock(mu);
    std::swap(queued, into);
  }
  // Gives the storage back once nothing is recorded any more (the logger keeps its hooks).
  void Release() {
    std::lock_guard lock(mu);
    queued = QueuedLines();
  }

  Clock& clock;
  std::shared_ptr<Channel<bool>> wake;
  std::atomic<int32_t> enabled{0};      // as the uploader's log_enabled_
  size_t capacity = kDefaultQueueSize;  // set before the hook is installed
  std::mutex mu;
  QueuedLines queued;
};

SelfLogUploader::SelfLogUploader(UploaderView rt)
    : rt_(std::move(rt)),
      logger_(rt_.logger ? *rt_.logger : runtime::GetDefaultLogger()),
      clock_(rt_.clock != nullptr ? *rt_.clock : SystemClock()) {
  if (!rt_.logger) {
    rt_.logger = std::shared_ptr<runtime::Logger>(&logger_, [](runtime::Logger*) {});
  }
  if (!rt_.events) rt_.events = std::make_shared<model::NoOpEventMgr>();
  if (!rt_.health) rt_.health = model::NoOpHealthManager();
}

SelfLogUploader::~SelfLogUploader() { (void)Stop(Background()); }

std::optional<std::string> SelfLogUploader::Getenv(const char* name) const {
  if (rt_.getenv) return rt_.getenv(name);
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::shared_ptr<SelfLogUploader> SelfLogUploader::New(
    UploaderView rt, std::shared_ptr<model::ICompactorClient> compactor) {
  auto up = std::shared_ptr<SelfLogUploader>(new SelfLogUploader(std::move(rt)));
  auto [life, cancel] = WithCancel(Background(up->clock_));
  up->life_ = life;
  up->cancel_life_ = cancel;
  const runtime::Vars& vars = up->rt_.vars != nullptr ? *up->rt_.vars : runtime::env::ProcessVars();
  size_t capacity = kDefaultQueueSize;
  if (auto n = number::ParseInt(vars.Get("FQ_SELF_LOG_BUFFER_SIZE")); n && *n > 0) {
    capacity = static_cast<size_t>(*n);
  }
  up->wake_ = std::make_shared<Channel<bool>>(1);
  up->queue_ = std::make_shared<LineQueue>(up->clock_, up->wake_);
  up->queue_->capacity = capacity;
  up->last_upload_ = up->clock_.Now();
  up->last_pprof_ = up->last_upload_;
  up->check_interval_ = up->logger_.TraceOn() ? kCheckInterval / 10 : kCheckInterval;
  up->cpu_window_ = up->rt_.cpu_profile_window > Duration{0} ? up->rt_.cpu_profile_window
                                                             : selfprofile::kCpuProfileWindow;
  if (up->rt_.loader) {
    auto conf = up->rt_.loader->Get();
    up->HandleSelfConfiguration(conf.get());
  }
  up->TryUseCompaction(compactor);
  up->Start();
  up->logger_.Debug(
      "%s is created. log ingest enabled: %v, flushFormat: %s, flushInterval: %v, maxByteLimit: "
      "%v, pprof ingest enabled: %v, pprofUploadInterval: %v, pprofTypes: %v, line buffer size "
      "%d",
      kName, up->log_enabled_.load(), up->format_, up->flush_interval_, up->max_bytes_,
      up->pprof_enabled_.load(), up->pprof_interval_, up->PprofTypesText(), capacity);
  return up;
}

void SelfLogUploader::Start() {
  int32_t expected = 0;
  if (!running_.compare_exchange_strong(expected, 1)) return;
  std::weak_ptr<SelfLogUploader> weak = weak_from_this();
  logger_.SetFlushSelfLogFunc([weak] {
    if (auto self = weak.lock()) self->FlushSelfLogs();
  });
  // The hook holds the queue only: a line logged while the uploader goes away is lost, never
  // a crash, and no line waits for the uploader.
  logger_.SetRecordSelfLogFunc([queue = queue_](std::string_view text, runtime::Level level) {
    queue->Record(text, level);
  });
  if (auto r =
          rt_.events->Subscribe(model::kAgentSelfConfigurationChangedEvent, "", shared_from_this());
      !r) {
    logger_.Debug("%s could not subscribe to event: %s, err: %v", kName,
                  model::kAgentSelfConfigurationChangedEvent, r.error());
  }
  task_ = runtime::StartTask(logger_, std::string(kName), [this] { Run(); });
  rt_.health->Register(kName, std::shared_ptr<model::Reporter>(shared_from_this()));
  logger_.Debug("%s started", kName);
}

void SelfLogUploader::RecordSelfLog(std::string_view text, runtime::Level level) {
  queue_->Record(text, level);
}

void SelfLogUploader::SetLogIngest(bool on) {
  log_enabled_ = on ? 1 : 0;
  queue_->enabled = on ? 1 : 0;
}

void SelfLogUploader::Run() {
  auto ticker = clock_.NewTicker(check_interval_);
  if (!ticker) {
    logger_.Error("%s cannot tick, err: %v", kName, ticker.error());
    return;
  }
  while (true) {
    std::optional<bool> woken;
    std::optional<WallTime> tick;
    int fired = Select({RecvCase(*wake_, woken), RecvCase((*ticker)->C(), tick), DoneCase(life_)});
    if (fired == 0) {
      ProcessQueued();
      continue;
    }
    if (fired == 2) break;
    if (log_enabled_.load() == 1) {
      int64_t size = 0;
      Duration age{0};
      Duration interval{0};
      int64_t limit = 0;
      {
        std::lock_guard lock(mu_);
        size = wr_ ? wr_->Len() : 0;
        age = clock_.Now() - last_upload_;
        interval = flush_interval_;
        limit = max_bytes_;
      }
      current_size_ = size;
      if (logger_.TraceOn()) {
        logger_.Trace(
            "%s checking agent self logs threshold, currentByteSize: %d and %.2f seconds since "
            "last upload time. maxByteLimit: %v, flushInterval: %v",
            kName, size, std::chrono::duration<double>(age).count(), limit, interval);
      }
      // Half the limit: the buffer may grow past it before the next check.
      if (2 * size >= limit || age >= interval) Flush(true);
    }
    if (pprof_enabled_.load() == 1) {
      std::map<std::string, bool> types;
      Duration interval{0};
      {
        std::lock_guard lock(mu_);
        types = pprof_types_;
        interval = pprof_interval_;
      }
      Duration elapsed = clock_.Now() - last_pprof_;
      if (logger_.TraceOn()) {
        logger_.Trace("%s has ingested pprofs at %v and %v has passed. pprofUploadInterval is %v",
                      kName, TimeText(last_pprof_), elapsed, interval);
      }
      if (elapsed >= interval && pprof_uploading_.load() == 0) {
        last_pprof_ = clock_.Now();
        if (pprof_task_.joinable()) pprof_task_.Join();
        pprof_task_ = runtime::StartTask(logger_, "SelfLogUploader-pprof",
                                         [this, types = std::move(types)]() mutable {
                                           CollectAndUploadPprof(std::move(types));
                                         });
      } else if (elapsed >= interval) {
        last_pprof_ = clock_.Now();
        if (logger_.TraceOn()) {
          logger_.Trace("%s is already collecting/uploading pprof so will skip this round", kName);
        }
      }
    }
  }
  (*ticker)->Stop();
}

void SelfLogUploader::HandleSelfConfiguration(const model::AgentLogIngestResourcePayload* conf) {
  if (conf == nullptr) return;
  ApplySelfConfiguration(*conf);
  std::lock_guard lock(mu_);
  ReleaseRecordingsLocked();
  if (stopped_ || pprof_enabled_.load() != 1) return;
  // What the enabled profiles need measured (heap samples, waits, contended locks) is measured
  // only while their upload is on.
  for (const auto& [type, on] : pprof_types_) {
    if (!on) continue;
    platform::profiler::StartRecordingFor(type);
    recording_.push_back(type);
  }
}

void SelfLogUploader::ReleaseRecordingsLocked() {
  for (const auto& type : recording_) platform::profiler::StopRecordingFor(type);
  recording_.clear();
}

void SelfLogUploader::ApplySelfConfiguration(const model::AgentLogIngestResourcePayload& c) {
  const model::AgentLogIngestResourcePayload* conf = &c;
  Flush(false);
  SetLogIngest(false);
  pprof_enabled_ = 0;
  if (rt_.org_id.empty()) {
    logger_.Trace("%s - orgID is empty so self log upload will be kept disabled", kName);
    return;
  }
  std::lock_guard lock(mu_);
  ConfigurePprof(*conf);
  if (!conf->LogIngestEnabled) {
    logger_.TraceC(life_, "%s - agent self-configuration is disabled for this org", kName);
    return;
  }
  if (!conf->AllowHostsForLogsAndPprof.empty()) {
    if (!HostListed(conf->AllowHostsForLogsAndPprof, rt_.host)) {
      pprof_enabled_ = 0;
      logger_.Trace("%s - This agent (host = %s) is not allowed to send self logs/pprof", kName,
                    rt_.host);
      return;
    }
  }
  if (ConfigureSelfLogs(*conf)) {
    SetLogIngest(true);
    logger_.Trace(
        "%s finished discovering and (re)enabled self log/pprof ingesting. flushFormat: %s, "
        "flushInterval: %v, maxByteLimit: %v, pprofUploadInterval: %v, pprofTypes: %v",
        kName, format_, flush_interval_, max_bytes_, pprof_interval_, PprofTypesText());
  }
}

bool SelfLogUploader::ConfigureSelfLogs(const model::AgentLogIngestResourcePayload& conf) {
  // Printed through the record's descriptor: secret fields stay masked.
  logger_.Trace("%s is configuring self logs: %+v", kName, conf);
  const auto& tc = conf.TraceConfig;
  std::string reason;
  if (!tc.Until) {
    reason = "TraceConfig.Until is not set";
  } else if (*tc.Until < clock_.Now()) {
    reason = "TraceConfig.Until is before now";
  } else if (tc.Files.empty()) {
    reason = "TraceConfig.Files is empty";
  } else {
    bool host_ok = false;
    for (const auto& h : tc.AllowedHosts) host_ok = host_ok || h == "*" || h == rt_.host;
    if (!host_ok) reason = "TraceConfig.AllowedHosts does not include this host";
  }
  if (!reason.empty()) {
    logger_.SetDefaultTraceFiles();
    logger_.Trace("%s - trace files is set to default because %s", kName, reason);
  } else {
    logger_.UpdateTraceFiles(tc.Files, true);
    logger_.Trace("%s - updated trace files to %v with forced tracing", kName, tc.Files);
  }
  flush_interval_ = conf.Window;
  max_bytes_ = conf.SizeByte > 0 ? conf.SizeByte : kDefaultMaxBytes;
  if (logger_.TraceOn()) {
    if (max_bytes_ / 5 > kTraceMaxBytes) max_bytes_ = kTraceMaxBytes;
    logger_.Trace("%s - log trace is ON, using self log flush interval: %v, and maxByteLimit: %v",
                  kName, flush_interval_, max_bytes_);
  }
  if (auto v = Getenv("FQ_SELF_LOG_FLUSH_INTERVAL"); v && !v->empty()) {
    if (auto d = ParseDuration(*v)) flush_interval_ = *d;
  }
  if (auto v = Getenv("FQ_SELF_LOG_FLUSH_BYTESIZE"); v && !v->empty()) {
    if (auto n = number::ParseInt(*v)) max_bytes_ = *n;
  }
  if (wr_) {
    if (auto r = wr_->Reset(); !r) {
      logger_.Debug("%s - failed to reset encode compress writer, err: %v", kName, r.error());
      return false;
    }
  }
  std::string fmt = Getenv("FQ_SELF_LOG_FORMAT").value_or("");
  archive::WriterConfig wc;
  wc.InitSize = max_bytes_;
  wc.Schema = "ArchiveLogPayload";
  wc.HasMetadata = false;
  wc.SkipInMemoryFields = true;
  wc.clock = &clock_;
  if (fmt.empty() || fmt == "json") {
    wc.Encoding = "json";
    wc.Compression = "gzip";
    wc.UseNativeCompression = false;
  } else if (fmt == "parquet") {
    wc.Encoding = "parquet";
    wc.Compression = "snappy";
    wc.UseNativeCompression = true;
  } else if (wr_) {
    // The current writer (just reset) and its format stay.
    return true;
  } else {
    // No writer to fall back on: upload stays off rather than writing into nothing.
    logger_.Warn("given format %q is wrong, skipping this agent self log upload", fmt);
    return false;
  }
  auto w = archive::NewLogEncodeCompressBinaryWriter(rt_.logger, wc);
  if (!w) {
    logger_.Debug("%s - failed to create encode compress writer, err: %v", kName, w.error());
    return false;
  }
  wr_ = std::move(*w);
  format_ = wc.Encoding;
  return true;
}

std::string SelfLogUploader::PprofTypesText() const { return TypesText(pprof_types_); }

std::string SelfLogUploader::TypesText(const std::map<std::string, bool>& types) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : types) {
    if (!first) out += " ";
    first = false;
    out += k + ":" + (v ? "true" : "false");
  }
  return out + "]";
}

void SelfLogUploader::ConfigurePprof(const model::AgentLogIngestResourcePayload& conf) {
  pprof_types_ = conf.PProfTypes;
  if (auto env = Getenv("FQ_PPROF_TYPES"); env && !env->empty()) {
    std::map<std::string, bool> types;
    std::string_view rest(*env);
    while (true) {
      size_t comma = rest.find(',');
      std::string piece(rest.substr(0, comma));
      if (selfprofile::AllowedInSetting(piece)) {
        types[piece] = true;
      } else {
        logger_.Warn("Pprof type %q is not allowed", piece);
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    pprof_types_ = std::move(types);
  }
  // "cpu" stays as it is: this platform takes CPU profiles (the profiling server's).
  pprof_interval_ = conf.PProfInterval;
  if (auto v = Getenv("FQ_PPROF_FLUSH_INTERVAL"); v && !v->empty()) {
    if (auto d = ParseDuration(*v)) pprof_interval_ = *d;
  }
  if (pprof_types_.empty() || pprof_interval_ <= Duration{0}) {
    logger_.Trace("%s - pprof ingestion is disabled, types: %v, interval: %v", kName,
                  PprofTypesText(), pprof_interval_);
    return;
  }
  logger_.Trace("%s - pprof ingestion is enabled, types: %v, interval: %v", kName, PprofTypesText(),
                pprof_interval_);
  pprof_enabled_ = 1;
}

void SelfLogUploader::CollectAndUploadPprof(std::map<std::string, bool> types) {
  int32_t expected = 0;
  if (!pprof_uploading_.compare_exchange_strong(expected, 1)) {
    if (logger_.TraceOn()) {
      logger_.Trace("%s is already collecting/uploading pprof so will skip this round", kName);
    }
    return;
  }
  if (logger_.TraceOn()) {
    logger_.Trace("%s started collecting/uploading self profile data for types: %v", kName,
                  TypesText(types));
  }
  for (const auto& [type, on] : types) {
    if (!on) continue;
    auto buf = selfprofile::CaptureProfile(life_, logger_, type, cpu_window_);
    if (!buf) {
      logger_.Error("%s failed to capture self pprof %s, err: %v", kName, type, buf.error());
      last_pprof_err_ = buf.error();
      continue;
    }
    if (buf->empty()) {
      logger_.Trace("%s no data captured for pprof %s", kName, type);
      continue;
    }
    if (life_.IsDone()) break;
    WallTime now = clock_.Now();
    std::tm tm = UTC(now);
    std::string key =
        LogKey(now, rt_.org_id, rt_.tag, rt_.host,
               Sprintf("%s-%04d-%02d-%02d-%02d-%02d-%02d.pb.gz", type, tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec));
    std::string query = Sprintf("size=%d&key=%s&duration=%v", buf->size(), net::QueryEscape(key),
                                FormatDuration(kLinkLifetime));
    auto link = rt_.admin->GetPreSignedURL(life_, "agent_pprof", query);
    if (!link) {
      logger_.Error("%s failed to upload self pprof %s, err: %v", kName, type, link.error());
      last_pprof_err_ = link.error();
      continue;
    }
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(buf->data()), buf->size());
    if (auto up = rt_.admin->PresignedUpload(life_, bytes, "agent_pprof", *link); !up) {
      logger_.Error("%s failed to upload self pprof %s, err: %v", kName, type, up.error());
      last_pprof_err_ = up.error();
    } else if (logger_.TraceOn()) {
      logger_.Trace("%s uploaded self pprof %s. content size %d", kName, type, buf->size());
    }
  }
  if (logger_.TraceOn()) {
    logger_.Trace("%s finished collecting/uploading pprof types: %v", kName, TypesText(types));
  }
  pprof_uploading_ = 0;
}

void SelfLogUploader::TryUseCompaction(const std::shared_ptr<model::ICompactorClient>& compactor) {
  if (!compactor) {
    logger_.Trace("Disable agent-self-log compaction because compactor client is nil");
    return;
  }
  if (auto r = compactor->RegisterFQDestination("agent-self-log", "agent_self_log",
                                                "ArchiveLogPayload", flush_interval_, max_bytes_);
      !r) {
    logger_.Error("Failed to register compactor destination for agent-self-log, err: %v",
                  r.error());
    return;
  }
  auto ch = std::make_shared<Channel<model::CompactDataItem>>(1000);
  if (auto r = compactor->RegisterSource("agent-self-log", "agent-self-log", "ArchiveLogPayload",
                                         false, ch);
      !r) {
    logger_.Error("Failed to register compactor source for agent-self-log, err: %v", r.error());
    ch->Close();
    return;
  }
  // Without the status events a compaction service that went down would never be noticed:
  // records then go to the writer, which uploads on its own.
  if (auto r = rt_.events->Subscribe(model::kCompactClientStatusChangedEvent, model::kWildcardScope,
                                     shared_from_this());
      !r) {
    logger_.Error(
        "Agent-self-log couldn't subscribe to %s events. Logs won't be uploaded when compaction "
        "is down. err: %v",
        model::kCompactClientStatusChangedEvent, r.error());
    ch->Close();
    return;
  }
  compact_ch_ = ch;
  compactor_status_ = true;
  logger_.Trace("Agent-self-log registered for log compaction");
}

void SelfLogUploader::ProcessQueued() {
  taken_.text.clear();
  taken_.lines.clear();
  queue_->Take(taken_);
  if (taken_.lines.empty()) return;
  model::ArchiveLogPayload record;
  record.Tag = rt_.tag;
  record.Host = rt_.host;
  record.AgentBuildVersion = rt_.build_version;
  record.OrgID = rt_.org_id;
  size_t begin = 0;
  for (const QueuedLines::Line& line : taken_.lines) {
    record.Timestamp = line.ms;
    record.Raw.assign(taken_.text, begin, line.end - begin);
    record.Level.assign(LevelText(line.level));
    begin = line.end;
    Process(record);
  }
}

// A line is counted once it is handed on, so a reader of the count finds it in what follows.
void SelfLogUploader::Process(const model::ArchiveLogPayload& record) {
  if (compact_ch_ && compactor_status_.load()) {
    model::CompactDataItem item;
    item.DestinationPath =
        Sprintf("size={size}&key=%s&duration=%v&compression=zstd&host=compactor",
                LogKey(clock_.Now(), rt_.org_id, rt_.tag, "compactor", "{file_name}"),
                FormatDuration(kLinkLifetime));
    item.Size = static_cast<int64_t>(record.Raw.size());
    item.Data = std::make_shared<const model::ArchiveLogPayload>(record);
    (void)compact_ch_->Send(Context(), std::move(item));
    ++log_count_;
    return;
  }
  std::lock_guard lock(mu_);
  ++log_count_;
  if (!wr_) return;
  auto* w = dynamic_cast<archive::ArchiveWriter*>(wr_.get());
  auto size = static_cast<int64_t>(record.Raw.size());
  auto r = w != nullptr ? w->WritePayload(record, size) : Result<void>(Ok());
  KeepTrack(r ? std::nullopt : std::optional<Error>(r.error()));
}

void SelfLogUploader::KeepTrack(const std::optional<Error>& err) {
  if (err) {
    ++err_count_;
    last_err_ = err;
  } else {
    ++success_count_;
  }
}

void SelfLogUploader::Flush(bool force) {
  if (!force && log_enabled_.load() == 0) return;
  std::lock_guard lock(mu_);
  if (!wr_) return;
  auto [ctx, cancel] = WithTimeout(Background(clock_), kFlushDeadline);
  current_size_ = 0;
  logger_.Trace("%s flushing the self log buffer", kName);
  auto obs = wr_->GetDataAsObservationsAndReset();
  if (!obs) {
    KeepTrack(obs.error());
    cancel();
    return;
  }
  if (*obs) {
    for (const auto& group : (*obs)->Groups) {
      if (!group) continue;
      for (const auto& o : group->Observations) {
        if (!o || o->LineCount <= 0 || !o->IsArchive) continue;
        logger_.Trace("%s posting self logs of size %d", kName, o->Bytes.size());
        WallTime now = clock_.Now();
        std::string uuid = UUID();
        std::string key;
        if (format_ == "json" || format_.empty()) {
          key = LogKey(now, rt_.org_id, rt_.tag, rt_.host, uuid + ".log.gz");
        } else if (format_ == "parquet") {
          key = ParquetKey(now, rt_.org_id, rt_.tag, rt_.host, uuid);
        } else {
          logger_.WarnC(ctx, "given format %q is wrong, skipping this agent self log upload",
                        format_);
          continue;
        }
        std::string query =
            Sprintf("size=%d&key=%s&duration=%v&format=%s", o->Bytes.size(), net::QueryEscape(key),
                    FormatDuration(kLinkLifetime), format_.empty() ? "json" : format_);
        // The flush's own deadline, not the uploader's life: the final flush at Stop runs after
        // the life has ended and must still get its link.
        auto link = rt_.admin->GetPreSignedURL(ctx, "agent_self_log", query);
        if (!link) {
          KeepTrack(link.error());
          continue;
        }
        auto up = rt_.admin->PresignedUpload(ctx, o->Bytes, "agent_self_log", *link);
        if (!up) KeepTrack(up.error());
      }
    }
  }
  last_upload_ = clock_.Now();
  cancel();
}

void SelfLogUploader::ProcessEvent(const model::EventData& event) {
  logger_.Trace("agent-self-log received event:%s with payload: %v", event.Type, event.Payload);
  if (event.Type == model::kCompactClientStatusChangedEvent) {
    if (const auto* up = event.Payload.As<bool>()) compactor_status_ = *up;
    return;
  }
  if (event.Type != model::kAgentSelfConfigurationChangedEvent) return;
  if (const auto* p = event.Payload.As<std::shared_ptr<model::AgentLogIngestResourcePayload>>()) {
    HandleSelfConfiguration(p->get());
  } else if (const auto* cp =
                 event.Payload.As<std::shared_ptr<const model::AgentLogIngestResourcePayload>>()) {
    HandleSelfConfiguration(cp->get());
  } else if (const auto* v = event.Payload.As<model::AgentLogIngestResourcePayload>()) {
    HandleSelfConfiguration(v);
  } else {
    logger_.Debug(
        "%s received event:AgentSelfConfigurationChangedEvent with incompatible payload type: "
        "want: *core.AgentLogIngestResourcePayload, got: %s",
        kName, event.Payload.TypeName());
  }
}

Result<void> SelfLogUploader::Stop(const Context&) {
  int32_t expected = 1;
  if (!running_.compare_exchange_strong(expected, 0)) return Ok();
  SetLogIngest(false);
  pprof_enabled_ = 0;
  cancel_life_();
  if (task_.joinable()) task_.Join();
  if (pprof_task_.joinable()) pprof_task_.Join();
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    ReleaseRecordingsLocked();
  }
  rt_.events->Unsubscribe(model::kAgentSelfConfigurationChangedEvent, "", *this);
  rt_.events->Unsubscribe(model::kCompactClientStatusChangedEvent, model::kWildcardScope, *this);
  logger_.Trace("%s draining incoming logs before stopping", kName);
  ProcessQueued();
  queue_->Release();
  Flush(true);
  logger_.SetFlushSelfLogFunc(runtime::NoOpFlushSelfLogs);
  logger_.SetRecordSelfLogFunc(runtime::NoOpRecordSelfLog);
  rt_.health->Deregister(kName);
  if (compact_ch_) {
    compact_ch_->Close();
    compact_ch_.reset();
  }
  logger_.Debug("%s stopped", kName);
  return Ok();
}

fq::Health SelfLogUploader::Health() {
  std::lock_guard lock(mu_);
  fq::Health h;
  h.Status = std::string(running_.load() == 1 ? kHealthOK : kHealthNOK);
  h.Metrics["running"] = Value(running_.load() == 1);
  h.Metrics["component"] = Value(std::string(kName));
  h.Metrics["last_error"] = Value(last_err_ ? last_err_->message() : std::string("<nil>"));
  h.Metrics["last_log_upload_time"] = Value(TimeText(last_upload_));
  h.Metrics["log_ingest_enabled"] = Value(log_enabled_.load() == 1);
  h.Metrics["pprof_upload_interval"] = Value(FormatDuration(pprof_interval_));
  h.Metrics["pprof_types"] = Value(PprofTypesText());
  h.Metrics["error.count"] = Value(static_cast<double>(err_count_.load()));
  h.Metrics["success.count"] = Value(static_cast<double>(success_count_.load()));
  h.Metrics["log.count"] = Value(static_cast<double>(log_count_.load()));
  h.Metrics["current_buffer_size"] = Value(static_cast<double>(current_size_.load()));
  return h;
}

Result<void> SelfLogUploaderComponent::Start(const Context&) {
  std::lock_guard lock(mu_);
  if (!uploader_) uploader_ = SelfLogUploader::New(rt_, compactor_);
  return Ok();
}

Result<void> SelfLogUploaderComponent::Stop(const Context& deadline) {
  std::lock_guard lock(mu_);
  if (!uploader_) return Ok();
  return uploader_->Stop(deadline);
}

fq::Health SelfLogUploaderComponent::Health() {
  std::lock_guard lock(mu_);
  if (uploader_) return uploader_->Health();
  fq::Health h;
  h.Status = std::string(kHealthNOK);
  h.Metrics["component"] = Value(std::string(kName));
  h.Metrics["running"] = Value(false);
  return h;
}

}  // namespace fq::backend::selflog
