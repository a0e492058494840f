#include "fq/ingest/local/docker.h"

#include <time.h>

#include <cstring>

#include "fq/base/format.h"
#include "fq/base/periodic.h"
#include "fq/ingest/enrichment/enrichment.h"
#include "fq/ingest/file/trigger.h"
#include "fq/net/http.h"
#include "fq/platform/docker/demux.h"
#include "fq/runtime/start_task.h"

namespace fq::ingest::local {

std::string SinceText(WallTime t) {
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
  return Sprintf("%04d-%02d-%02dT%02d:%02d:%02d.%09dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

Result<std::shared_ptr<DockerTailer>> NewDockerTailer(std::shared_ptr<const LocalInputView> runtime,
                                                      std::shared_ptr<model::Ingester> ingester,
                                                      const model::SourceDef& source,
                                                      DockerClientProvider clients) {
  auto client = clients();
  if (!client) return client.error();
  return std::make_shared<DockerTailer>(std::move(runtime), std::move(*client), std::move(ingester),
                                        source);
}

DockerTailer::DockerTailer(std::shared_ptr<const LocalInputView> runtime,
                           std::shared_ptr<platform::docker::Client> client,
                           std::shared_ptr<model::Ingester> ingester,
                           const model::SourceDef& source, DockerFlavour flavour)
    : runtime_(std::move(runtime)),
      client_(std::move(client)),
      ingester_(std::move(ingester)),
      def_(source),
      logger_(runtime_->Logger()),
      health_(runtime_->GetHealthManager()),
      container_id_(source.ContainerID),
      src_name_(source.Name()),
      group_name_(source.GroupName()),
      flavour_(std::move(flavour)) {
  auto [read_ctx, stop_read] = WithCancel(Background());
  read_ctx_ = read_ctx;
  stop_read_ = stop_read;
  const auto& vars = runtime_->GetVars();
  const bool unbuffered = vars.IsEnabled("FQ_DISABLE_BUFFERED_SEPARATOR");
  const bool tracking = vars.IsEnabled("FQ_ENABLE_BUFFER_TRACKING_FOR_CURSOR");
  separator_ =
      framing::GetSeparator(*runtime_, def_.LinePattern, /*buffered=*/true,
                            /*buffering_allowed=*/!unbuffered, tracking, def_.AutoDetectLinePattern,
                            def_.EnableStackTrace, {}, std::nullopt);
  auto counters = file::BuildErrorCounters(*runtime_, runtime_->GetClock());
  errors_ = std::move(counters.count);
  errors_ten_minutes_ = std::move(counters.ten_minutes);
  if (def_.Enrichments && def_.Enrichments->FromLogs) enricher_ = runtime_->GetLogEnricher();
  if (enricher_) {
    from_logs_ = std::make_unique<enrichment::SourceBasedEnrichment>(runtime_->GetClock().Now());
    logger_.Debug("Enricher created for source %s, enrichment %+v.", src_name_,
                  Sprintf("{FailureBehavior:%s FromLogs:{FieldMappings:%d}}",
                          def_.Enrichments->FailureBehavior,
                          def_.Enrichments->FromLogs->FieldMappings.size()));
  }
}

DockerTailer::~DockerTailer() {
  (void)Stop(Context());
  if (opened_) (void)opened_->Close();
}

std::string DockerTailer::Name() const {
  if (!flavour_.name.empty()) return flavour_.name;
  return Sprintf("%s|%s", src_name_, "tailer");
}

Result<std::shared_ptr<fq::net::Body>> DockerTailer::Request(const Context& ctx) {
  platform::docker::LogsOptions options;
  options.ShowStdout = true;
  options.ShowStderr = true;
  options.Since = SinceText(runtime_->GetClock().Now());
  options.Follow = true;
  return client_->ContainerLogs(ctx, container_id_, options);
}

Result<void> DockerTailer::OpenStream() {
  std::lock_guard lock(lifecycle_);
  if (opened_) return Ok();
  auto stream = Request(read_ctx_);
  if (!stream) return Errorf("unable to create: %s, err: %v", Name(), stream.error());
  opened_ = std::move(*stream);
  return Ok();
}

Result<void> DockerTailer::Start(const Context&) {
  std::lock_guard lock(lifecycle_);
  bool expected = false;
  if (!running_.compare_exchange_strong(expected, true)) return Ok();
  reader_closed_ = false;
  if (flavour_.graph) {
    logger_.Info("%s tailer started for: %q", Name(), container_id_);
  } else {
    logger_.Info("Docker tailer started for %q\n", container_id_);
  }
  if (read_ctx_.IsDone()) {
    auto [read_ctx, stop_read] = WithCancel(Background());
    read_ctx_ = read_ctx;
    stop_read_ = stop_read;
  }
  auto [periodic_ctx, stop_periodic] = WithCancel(Background());
  stop_periodic_ = stop_periodic;
  read_task_ = runtime::StartTask(logger_, Name() + "-read", [this, c = read_ctx_] { Read(c); });
  periodic_task_ =
      runtime::StartTask(logger_, Name() + "-flush", [this, c = periodic_ctx] { Periodic(c); });
  if (health_) health_->Register(Name(), shared_from_this());
  return Ok();
}

Result<void> DockerTailer::Stop(const Context& deadline) {
  std::lock_guard lock(lifecycle_);
  bool expected = true;
  if (!running_.compare_exchange_strong(expected, false)) return Ok();
  // Ends the request: a read in progress returns, and the read task closes the stream.
  reader_closed_ = true;
  stop_read_();
  if (read_task_.joinable()) read_task_.Join();
  stop_periodic_();
  if (periodic_task_.joinable()) periodic_task_.Join();
  // The last flush, once a held record's wait has run out.
  (void)runtime_->GetClock().Sleep(deadline, kDockerFlushInterval);
  Frame({});
  if (ingester_ && !flavour_.graph) {
    if (auto stopped = ingester_->Stop(deadline); !stopped) {
      logger_.Error("Failed to stop ingester, err: %v", stopped.error());
    }
  }
  if (health_) health_->Deregister(Name());
  if (errors_) errors_->Stop();
  if (errors_ten_minutes_) errors_ten_minutes_->Stop();
  if (flavour_.graph) {
    logger_.Info("%s stopped for %q", Name(), container_id_);
  } else {
    logger_.Info("Docker tailer stopped for %q. \n", container_id_);
  }
  return Ok();
}

fq::Health DockerTailer::Health() {
  const double recent = errors_ten_minutes_ ? errors_ten_minutes_->Get() : 0;
  // Not running, or more than five failures in the last ten minutes, is not healthy.
  fq::Health h{std::string(running_.load() && recent <= 5 ? kHealthOK : kHealthNOK), {}};
  if (errors_) h.Metrics[errors_->Label()] = Value(errors_->Get());
  if (errors_ten_minutes_) h.Metrics[errors_ten_minutes_->Label()] = Value(recent);
  h.Metrics["running"] = Value(running_.load());
  h.Metrics["component"] = Value("tailer");
  return h;
}

void DockerTailer::CountError() {
  if (errors_) errors_->Add(1);
  if (errors_ten_minutes_) errors_ten_minutes_->Add(1);
}

void DockerTailer::Frame(std::string_view chunk) {
  std::lock_guard lock(frame_mu_);
  auto framed = separator_->Process(chunk);
  if (framed.Lines.empty()) return;
  // One message serves every line: an ingester copies what it keeps.
  model::Message m;
  m.ID = group_name_;
  for (size_t i = 0; i < framed.Lines.size(); ++i) {
    const std::string_view line = framed.Lines[i];
    const int64_t ts = i < framed.TimeStamp.size() ? framed.TimeStamp[i] : 0;
    if (from_logs_) {
      // The outcome does not hold the line back.
      (void)enricher_->ExtractAndEnrichAttributesIfNever(
          *from_logs_, line, *def_.Enrichments->FromLogs, def_.Enrichments->FailureBehavior,
          group_name_);
    }
    logger_.Trace("Tailer with src: %s, containerID: %s, ingesting line: %s and timestamp: %d",
                  src_name_, container_id_, line, ts);
    if (!ingester_) continue;
    m.Data.resize(line.size());
    if (!line.empty()) std::memcpy(m.Data.data(), line.data(), line.size());
    m.Timestamp = ts;
    ingester_->Ingest(m);
  }
}

void DockerTailer::Read(Context stop) {
  Clock& clock = runtime_->GetClock();
  std::shared_ptr<fq::net::Body> body;
  {
    std::lock_guard lock(frame_mu_);
    body = std::move(opened_);
  }
  if (!body) {
    auto stream = Request(stop);
    if (!stream) {
      CountError();
      return;
    }
    body = *stream;
  }
  platform::docker::StdDemuxer demux(*body);
  int64_t size = runtime_->GetMultilineByteSize().Bytes();
  // A read buffer of no size could make no progress.
  std::vector<char> buffer(static_cast<size_t>(size > 0 ? size : 64 << 10));
  Duration pause = kDockerRetryFirst;
  auto log_error = [&](const Error& err) {
    CountError();
    if (!errors_ten_minutes_ || errors_ten_minutes_->Get() <= kDockerErrorLinesPerWindow) {
      if (flavour_.graph) {
        logger_.Error("Failed to read standard input, err: %v", err);
      } else {
        logger_.Error("failed to read standard input, err: %v", err);
      }
    }
  };
  while (!reader_closed_) {
    auto n = demux.Read(buffer);
    if (reader_closed_) break;
    if (n && *n == 0) {
      logger_.Debug("EOF received. Closing down reader.");
      Frame({});
      (void)body->Close();
      return;
    }
    if (n) {
      pause = kDockerRetryFirst;
      Frame(std::string_view(buffer.data(), *n));
      continue;
    }
    log_error(n.error());
    if (platform::docker::IsDemuxError(n.error())) {
      // The stream cannot be read further: what is held leaves, the task ends.
      Frame({});
      (void)body->Close();
      return;
    }
    if (!clock.Sleep(stop, pause)) break;
    pause = std::min<Duration>(pause * 2, kDockerRetryMax);
  }
  // The input is stopping: the stream it was reading is closed here.
  if (auto closed = body->Close(); !closed) {
    if (flavour_.graph) {
      logger_.Debug("Failed to close the reader for: %q, err: %v", container_id_, closed.error());
    } else {
      logger_.Debug("Failed to close the reader for %q, err: %v", container_id_, closed.error());
    }
  }
  if (flavour_.graph) {
    logger_.Debug("Reader for: '%s' is closed, read function is terminating.", container_id_);
  } else {
    logger_.Debug("Reader for %q is closed, so read function is terminating.", container_id_);
  }
}

void DockerTailer::Periodic(Context stop) {
  auto ticker = runtime_->GetClock().NewTicker(kDockerFlushInterval);
  if (!ticker) return;
  RunEvery(stop, **ticker, [this] { Frame({}); });
}

}  // namespace fq::ingest::local
