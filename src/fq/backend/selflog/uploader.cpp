#include "fq/backend/selflog/uploader.h"

#include <charconv>
#include <cstdlib>
#include <ctime>

#include "fq/archive/writer.h"
#include "fq/base/duration.h"
#include "fq/base/format.h"
#include "fq/base/ids.h"
#include "fq/codec/record.h"
#include "fq/net/http.h"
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

std::optional<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Exact pieces between commas, blanks kept: " hostB" is not "hostB".
bool HostListed(std::string_view list, std::string_view host) {
  size_t start = 0;
  while (true) {
    size_t comma = list.find(',', start);
    std::string_view piece = list.substr(start, comma == std::string_view::npos ? comma : comma - start);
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

SelfLogUploader::SelfLogUploader(Runtime rt)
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
    Runtime rt, std::shared_ptr<model::ICompactorClient> compactor) {
  auto up = std::shared_ptr<SelfLogUploader>(new SelfLogUploader(std::move(rt)));
  auto [life, cancel] = WithCancel(Background(up->clock_));
  up->life_ = life;
  up->cancel_life_ = cancel;
  const runtime::Vars& vars =
      up->rt_.vars != nullptr ? *up->rt_.vars : runtime::env::ProcessVars();
  size_t capacity = kDefaultQueueSize;
  if (auto n = ParseInt(vars.Get("FQ_SELF_LOG_BUFFER_SIZE")); n && *n > 0) {
    capacity = static_cast<size_t>(*n);
  }
  up->incoming_ = std::make_shared<Channel<model::ArchiveLogPayload>>(capacity);
  up->last_upload_ = up->clock_.Now();
  up->check_interval_ = up->logger_.TraceOn() ? kCheckInterval / 10 : kCheckInterval;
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
      kName, up->log_enabled_.load(), up->format_, up->flush_interval_, up->max_bytes_, 0,
      Duration{0}, "map[]", capacity);
  return up;
}

void SelfLogUploader::Start() {
  int32_t expected = 0;
  if (!running_.compare_exchange_strong(expected, 1)) return;
  std::weak_ptr<SelfLogUploader> weak = weak_from_this();
  logger_.SetFlushSelfLogFunc([weak] {
    if (auto self = weak.lock()) self->FlushSelfLogs();
  });
  // The hook holds only a weak reference: a line logged while the uploader goes away is lost,
  // never a crash.
  logger_.SetRecordSelfLogFunc([weak](std::string_view text, runtime::Level level) {
    if (auto self = weak.lock()) self->RecordSelfLog(text, level);
  });
  if (auto r = rt_.events->Subscribe(model::kAgentSelfConfigurationChangedEvent, "",
                                     shared_from_this());
      !r) {
    logger_.Debug("%s could not subscribe to event: %s, err: %v", kName,
                  model::kAgentSelfConfigurationChangedEvent, r.error());
  }
  task_ = runtime::StartTask(logger_, std::string(kName), [this] { Run(); });
  rt_.health->Register(kName, std::shared_ptr<model::Reporter>(shared_from_this()));
  logger_.Debug("%s started", kName);
}

void SelfLogUploader::RecordSelfLog(std::string_view text, runtime::Level level) {
  if (log_enabled_.load(std::memory_order_relaxed) == 0) return;
  model::ArchiveLogPayload r;
  r.Timestamp = std::chrono::duration_cast<std::chrono::milliseconds>(
                    clock_.Now().time_since_epoch())
                    .count();
  r.Tag = rt_.tag;
  r.Host = rt_.host;
  r.Raw = std::string(text);
  r.Level = std::string(LevelText(level));
  r.AgentBuildVersion = rt_.build_version;
  r.OrgID = rt_.org_id;
  // Never waits: a full queue loses the line.
  (void)incoming_->TrySend(std::move(r));
}

void SelfLogUploader::Run() {
  auto ticker = clock_.NewTicker(check_interval_);
  if (!ticker) {
    logger_.Error("%s cannot tick, err: %v", kName, ticker.error());
    return;
  }
  while (true) {
    std::optional<model::ArchiveLogPayload> rec;
    std::optional<WallTime> tick;
    int fired = Select({RecvCase(*incoming_, rec), RecvCase((*ticker)->C(), tick), DoneCase(life_)});
    if (fired == 0) {
      if (rec) Process(std::move(*rec));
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
  }
  (*ticker)->Stop();
}

void SelfLogUploader::HandleSelfConfiguration(const model::AgentLogIngestResourcePayload* conf) {
  if (conf == nullptr) return;
  Flush(false);
  log_enabled_ = 0;
  if (rt_.org_id.empty()) {
    logger_.Trace("%s - orgID is empty so self log upload will be kept disabled", kName);
    return;
  }
  std::lock_guard lock(mu_);
  if (!conf->LogIngestEnabled) {
    logger_.TraceC(life_, "%s - agent self-configuration is disabled for this org", kName);
    return;
  }
  if (!conf->AllowHostsForLogsAndPprof.empty()) {
    if (!HostListed(conf->AllowHostsForLogsAndPprof, rt_.host)) {
      logger_.Trace("%s - This agent (host = %s) is not allowed to send self logs/pprof", kName,
                    rt_.host);
      return;
    }
  }
  if (ConfigureSelfLogs(*conf)) {
    log_enabled_ = 1;
    logger_.Trace(
        "%s finished discovering and (re)enabled self log/pprof ingesting. flushFormat: %s, "
        "flushInterval: %v, maxByteLimit: %v, pprofUploadInterval: %v, pprofTypes: %v",
        kName, format_, flush_interval_, max_bytes_, Duration{0}, "map[]");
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
    if (auto n = ParseInt(*v)) max_bytes_ = *n;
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

void SelfLogUploader::Process(model::ArchiveLogPayload record) {
  ++log_count_;
  if (compact_ch_ && compactor_status_.load()) {
    model::CompactDataItem item;
    item.DestinationPath =
        Sprintf("size={size}&key=%s&duration=%v&compression=zstd&host=compactor",
                LogKey(clock_.Now(), rt_.org_id, rt_.tag, "compactor", "{file_name}"),
                FormatDuration(kLinkLifetime));
    item.Size = static_cast<int64_t>(record.Raw.size());
    item.Data = std::make_shared<const model::ArchiveLogPayload>(std::move(record));
    (void)compact_ch_->Send(Context(), std::move(item));
    return;
  }
  std::lock_guard lock(mu_);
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
        std::string query = Sprintf("size=%d&key=%s&duration=%v&format=%s", o->Bytes.size(),
                                    net::QueryEscape(key), FormatDuration(kLinkLifetime),
                                    format_.empty() ? "json" : format_);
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
  if (const auto* p =
          event.Payload.As<std::shared_ptr<model::AgentLogIngestResourcePayload>>()) {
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
  log_enabled_ = 0;
  cancel_life_();
  if (task_.joinable()) task_.Join();
  rt_.events->Unsubscribe(model::kAgentSelfConfigurationChangedEvent, "", *this);
  rt_.events->Unsubscribe(model::kCompactClientStatusChangedEvent, model::kWildcardScope, *this);
  logger_.Trace("%s draining incoming logs before stopping", kName);
  while (auto rec = incoming_->TryReceive()) Process(std::move(*rec));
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
  h.Status = std::string(kHealthOK);
  h.Metrics["running"] = Value(running_.load() == 1);
  h.Metrics["component"] = Value(std::string(kName));
  h.Metrics["last_error"] = Value(last_err_ ? last_err_->message() : std::string("<nil>"));
  std::tm tm = UTC(last_upload_);
  h.Metrics["last_log_upload_time"] =
      Value(Sprintf("%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                    tm.tm_hour, tm.tm_min, tm.tm_sec));
  h.Metrics["log_ingest_enabled"] = Value(log_enabled_.load() == 1);
  h.Metrics["pprof_upload_interval"] = Value(FormatDuration(Duration{0}));
  h.Metrics["pprof_types"] = Value(std::string("map[]"));
  h.Metrics["error.count"] = Value(static_cast<double>(err_count_.load()));
  h.Metrics["success.count"] = Value(static_cast<double>(success_count_.load()));
  h.Metrics["log.count"] = Value(static_cast<double>(log_count_.load()));
  h.Metrics["current_buffer_size"] = Value(static_cast<double>(current_size_.load()));
  return h;
}

}  // namespace fq::backend::selflog
