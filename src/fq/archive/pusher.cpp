#include "fq/archive/pusher.h"

#include <charconv>

#include "fq/archive/staged_file.h"
#include "fq/base/format.h"
#include "fq/base/multierr.h"
#include "fq/base/string_ext.h"
#include "fq/base/type_name.h"
#include "fq/metrics/instruments.h"
#include "fq/metrics/names.h"
#include "fq/model/records.h"
#include "fq/output/destination_core.h"
#include "fq/output/send_binding.h"
#include "fq/runtime/logger.h"

namespace fq::archive {

struct ArchivePusher::Counters {
  std::shared_ptr<metrics::Counter> uploads;
  std::shared_ptr<metrics::Counter> latency_ms;
};

namespace {

// Registered with the health manager; the pusher may go before the registration does.
class PusherHealthHook final : public model::Reporter {
 public:
  explicit PusherHealthHook(std::weak_ptr<ArchivePusher> p) : p_(std::move(p)) {}
  model::Health Health() override {
    if (auto p = p_.lock()) return p->Health();
    fq::Health h;
    h.Status = kHealthNOK;
    h.Metrics["component"] = Value("pusher");
    h.Metrics["running"] = Value(false);
    return h;
  }

 private:
  std::weak_ptr<ArchivePusher> p_;
};

void AppendArchiveField(std::string& out, std::string_view bytes) {
  out += Sprintf("%d\n", bytes.size());
  out.append(bytes);
}

Result<std::string_view> NextArchiveField(std::string_view& in) {
  const size_t nl = in.find('\n');
  if (nl == std::string_view::npos || nl == 0) return Error("stored archives are truncated");
  size_t len = 0;
  const auto parsed = std::from_chars(in.data(), in.data() + nl, len);
  if (parsed.ec != std::errc() || parsed.ptr != in.data() + nl) {
    return Error("stored archives have a bad length");
  }
  in.remove_prefix(nl + 1);
  if (len > in.size()) return Error("stored archives are truncated");
  const std::string_view field = in.substr(0, len);
  in.remove_prefix(len);
  return field;
}

std::string_view ArchiveBytesText(const std::vector<uint8_t>& v) {
  return {reinterpret_cast<const char*>(v.data()), v.size()};
}

// What the archive pairs of an archiver push through: the destination, without keeping it alive.
class WeakPusher final : public model::Pusher {
 public:
  explicit WeakPusher(std::weak_ptr<ArchivePusher> p) : p_(std::move(p)) {}
  Result<void> BatchPush(const model::Observations& batch) override {
    if (auto p = p_.lock()) return p->BatchPush(batch);
    return Error("archive pusher is gone");
  }
  model::Features Features() const override {
    auto p = p_.lock();
    return p ? p->Features() : model::Features();
  }
  Result<void> SaveAlert(const model::AlertRecord&, const model::ObservationAttributes&) override {
    return {};
  }
  Result<void> SaveHealth(const Context&, const std::vector<model::HealthEntry>&) override {
    return {};
  }
  int64_t TotalBytes() const override {
    auto p = p_.lock();
    return p ? p->TotalBytes() : 0;
  }

 private:
  std::weak_ptr<ArchivePusher> p_;
};

}  // namespace

ArchiveList SelectArchives(const model::Observations& batch, const model::Features& features) {
  ArchiveList out;
  if (!features.Contains(model::dataset::kArchive)) return out;
  for (const auto& g : batch.Groups) {
    if (g == nullptr) continue;
    for (const auto& o : g->Observations) {
      if (o == nullptr || !o->IsArchive || (o->Bytes.empty() && o->FilePath.empty())) continue;
      model::ArchiveData a;
      a.RawData = o->Bytes;
      a.RawDataFile = o->FilePath;
      a.Metadata = o->Metadata;
      a.LineCount = o->LineCount;
      a.PathPrefix = o->PathPrefix;
      out.push_back(std::move(a));
    }
  }
  return out;
}

Result<std::string> EncodeArchiveList(const ArchiveList& list) {
  std::string out;
  for (const auto& a : list) {
    AppendArchiveField(out, ArchiveBytesText(a.RawData));
    AppendArchiveField(out, a.RawDataFile);
    AppendArchiveField(out, ArchiveBytesText(a.Metadata));
    AppendArchiveField(out, Sprintf("%d", a.LineCount));
    AppendArchiveField(out, a.PathPrefix);
  }
  return out;
}

Result<ArchiveList> DecodeArchiveList(std::string_view in) {
  ArchiveList out;
  while (!in.empty()) {
    std::string_view f[5];
    for (auto& field : f) {
      auto got = NextArchiveField(in);
      if (!got) return std::unexpected(got.error());
      field = *got;
    }
    model::ArchiveData a;
    AssignBytes(a.RawData, f[0]);
    a.RawDataFile = std::string(f[1]);
    AssignBytes(a.Metadata, f[2]);
    if (std::from_chars(f[3].data(), f[3].data() + f[3].size(), a.LineCount).ec != std::errc()) {
      return Error("stored archives have a bad line count");
    }
    a.PathPrefix = std::string(f[4]);
    out.push_back(std::move(a));
  }
  return out;
}

ArchivePusher::ArchivePusher(const output::StreamerView& rt, ArchivePusherSpec spec)
    : rt_(rt), spec_(std::move(spec)), counters_(std::make_unique<Counters>()) {}

ArchivePusher::~ArchivePusher() {
  // A pusher that never started still releases what its construction made.
  std::lock_guard lock(lifecycle_mu_);
  if (is_running_.load() == 0 && !stopped_.load()) (void)StopLocked(Background());
}

Result<std::shared_ptr<ArchivePusher>> NewArchivePusher(const output::StreamerView& rt,
                                                        ArchivePusherSpec spec) {
  std::shared_ptr<ArchivePusher> p(new ArchivePusher(rt, std::move(spec)));
  p->counters_->uploads = BuildAgentCounter(rt.Gauges(), *rt.clock, p->spec_.tag, rt.HostName(),
                                            {"recent_uploads_10m", "count"}, metrics::kTenMinutes);
  p->counters_->latency_ms =
      BuildAgentCounter(rt.Gauges(), *rt.clock, p->spec_.tag, rt.HostName(),
                        {"recent_upload_latency_ms_10m", "sum"}, metrics::kTenMinutes);
  std::weak_ptr<ArchivePusher> weak = p;
  if (auto& a = p->spec_.archiver; a && a->conf) {
    static const runtime::Vars kNoVars;
    auto init = archiver::InitArchiverConf(a->rt, rt.agent_mode, a->vars ? *a->vars : kNoVars,
                                           p->spec_.integration_name, a->conf.get(),
                                           std::make_shared<WeakPusher>(weak), a->kind,
                                           p->folder_walk_mu_, a->settings);
    if (!init) return Errorf("failed to initialize archiver configuration, err: %v", init.error());
  }
  std::vector<output::Option> options;
  p->send_ = output::TypedSend<ArchiveList>(
      [weak](const Context& ctx, const ArchiveList& list) -> output::SendOutcome {
        auto self = weak.lock();
        if (!self) return output::SendOutcome::Failure(Error("archive pusher is gone"));
        return output::SendOutcome::Of(self->PostArchives(ctx, list));
      },
      [name = p->spec_.name](const std::type_info& found) {
        // The streamer hands an item queued without data over as a payload of no type.
        if (found == typeid(void)) return Errorf("%s postArchives is called with nil data", name);
        return Errorf(
            "%s postArchives expects data to be of type ([]types.ArchiveData) but found %s", name,
            TypeName(found));
      });
  if (p->spec_.output_buffer) {
    const auto& ob = *p->spec_.output_buffer;
    options.push_back(output::WithOutputBuffer(
        rt, ob.Path, ob.TTL, ob.MaxSize, kFailedItemsCheckInterval,
        {output::MakeSubmitter<ArchiveList>("[]types.ArchiveData", p->send_, EncodeArchiveList,
                                            DecodeArchiveList)}));
  }
  output::DestinationTraits traits;
  traits.streamer_name = p->spec_.streamer_name;
  traits.queue_size = kPusherQueueSize;
  traits.workers = kPusherWorkers;
  // The streamer's own statistics are not archives: BatchPush drops them.
  traits.stats_push = [weak](const std::shared_ptr<model::Observations>& batch) -> Result<void> {
    auto self = weak.lock();
    if (!self || !batch) return {};
    return self->BatchPush(*batch);
  };
  auto streamer = output::DestinationCore::MakeStreamer(rt, p->spec_.integration_name, traits,
                                                        std::move(options));
  if (!streamer) return std::unexpected(streamer.error());
  p->streamer_ = std::move(*streamer);
  return p;
}

Result<void> ArchivePusher::Start(const Context& ctx) {
  std::lock_guard lock(lifecycle_mu_);
  if (is_running_.load() == 1) return {};
  if (stopped_) return Errorf("%s was stopped and does not start again", spec_.name);
  if (auto started = streamer_->Start(ctx); !started) return std::unexpected(started.error());
  is_running_.store(1);
  if (rt_.health_manager) {
    rt_.health_manager->Register(spec_.name, std::make_shared<PusherHealthHook>(weak_from_this()));
  }
  if (auto& a = spec_.archiver; a && a->conf) {
    if (auto started = archiver::StartArchiverParts(ctx, a->rt, *a->conf); !started) {
      (void)StopLocked(Background());
      return std::unexpected(started.error());
    }
  }
  return {};
}

Result<void> ArchivePusher::BatchPush(const model::Observations& batch) {
  // Queued before Start, the archives would wait for a worker that may never come.
  if (is_running_.load() == 0 && !stopped_.load()) {
    return Errorf("%s is not running so cannot process BatchPush", spec_.name);
  }
  ArchiveList archives = SelectArchives(batch, spec_.features);
  if (archives.empty()) return {};
  return streamer_->Push(output::QueueItem(std::move(archives), send_, batch.PushOptions));
}

Result<std::optional<model::StreamStats>> ArchivePusher::PostArchives(const Context& ctx,
                                                                      const ArchiveList& list) {
  if (list.empty()) return std::optional<model::StreamStats>{};
  if (auto& a = spec_.archiver; a && a->conf && a->conf->Client) {
    auto sent = a->conf->Client->FlushToHandler(ctx, list, spec_.name, spec_.integration_name,
                                                a->kind_label, a->conf->Endpoint);
    if (!sent) return std::unexpected(sent.error());
    return std::optional<model::StreamStats>(*sent);
  }
  const MonoTime start = rt_.clock->MonotonicNow();
  PostedArchives done = spec_.post_directly(ctx, list);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(rt_.clock->MonotonicNow() - start);
  {
    std::unique_lock lock(metrics_mu_);
    if (counters_->uploads) counters_->uploads->Add(1);
    if (counters_->latency_ms) counters_->latency_ms->Add(static_cast<double>(ms.count()));
  }
  if (!done.result) {
    // Without an output buffer the batch is dropped here: so are the staged files it still
    // holds. With one, they wait for its retries.
    if (!spec_.output_buffer) {
      for (const auto& a : list) {
        if (!a.RawDataFile.empty()) RemoveStagedFile(Log(), a.RawDataFile);
      }
    }
    return std::unexpected(done.result.error());
  }
  return std::optional<model::StreamStats>(done.stats);
}

fq::Health ArchivePusher::Health() {
  double avg = 0;
  {
    std::shared_lock lock(metrics_mu_);
    const double n = counters_->uploads ? counters_->uploads->Get() : 0;
    const double sum = counters_->latency_ms ? counters_->latency_ms->Get() : 0;
    if (n > 0) avg = sum / n;
  }
  fq::Health h;
  const bool running = is_running_.load() == 1;
  h.Status = running ? kHealthOK : kHealthNOK;
  h.Metrics["component"] = Value("pusher");
  h.Metrics["running"] = Value(running);
  h.Metrics["recent_upload_latency_avg_ms"] = Value(avg);
  return h;
}

runtime::Logger& ArchivePusher::Log() const {
  return rt_.logger ? *rt_.logger : runtime::GetDefaultLogger();
}

int64_t ArchivePusher::TotalBytes() const { return streamer_ ? streamer_->TotalBytes() : 0; }

Result<void> ArchivePusher::Stop(const Context& deadline) {
  std::lock_guard lock(lifecycle_mu_);
  return StopLocked(deadline);
}

Result<void> ArchivePusher::StopLocked(const Context& deadline) {
  int32_t running = 1;
  if (!is_running_.compare_exchange_strong(running, 0)) {
    if (stopped_.exchange(true)) return {};
    // Never started: the queue and the clients close, nothing was stored.
    if (counters_->uploads) counters_->uploads->Stop();
    if (counters_->latency_ms) counters_->latency_ms->Stop();
    multierr::Error errs;
    // A failed construction may have made no streamer.
    if (streamer_) errs.Append(streamer_->Stop(deadline));
    if (spec_.stop_client) errs.Append(spec_.stop_client());
    if (auto& a = spec_.archiver; a && a->conf)
      errs.Append(archiver::StopArchiverParts(*a->conf, deadline));
    return errs.AsResult();
  }
  stopped_.store(true);
  Log().Debug("%s is stopping", spec_.name);
  if (rt_.health_manager) rt_.health_manager->Deregister(spec_.name);
  if (counters_->uploads) counters_->uploads->Stop();
  if (counters_->latency_ms) counters_->latency_ms->Stop();
  multierr::Error errs;
  const auto& a = spec_.archiver;
  // The pairs' last flushes go through this pusher: before its queue stops.
  if (a && a->conf) errs.Append(archiver::StopArchiverTasksAndPairs(*a->conf, deadline));
  errs.Append(streamer_->Stop(deadline));
  if (spec_.stop_client) errs.Append(spec_.stop_client());
  if (a && a->conf) errs.Append(archiver::StopArchiverParts(*a->conf, deadline));
  if (errs.Len() == 0 || spec_.log_stopped_always) Log().Debug("%s stopped", spec_.name);
  return errs.AsResult();
}

}  // namespace fq::archive
