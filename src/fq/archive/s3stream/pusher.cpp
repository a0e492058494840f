#include "fq/archive/s3stream/pusher.h"

#include <ctime>

#include "fq/archive/staged_file.h"
#include "fq/base/format.h"
#include "fq/base/ids.h"
#include "fq/base/multierr.h"
#include "fq/base/periodic.h"
#include "fq/base/string_ext.h"
#include "fq/base/type_name.h"
#include "fq/codec/compress/sink.h"
#include "fq/codec/compress/stream.h"
#include "fq/codec/record.h"
#include "fq/output/destination_core.h"
#include "fq/output/send_binding.h"
#include "fq/runtime/start_task.h"

namespace fq::archive::s3stream {

Pusher::~Pusher() {
  if (is_running_.load() != kStopped) (void)Stop(Background());
}

Result<void> Pusher::NewStream(bool first) {
  buffer_.clear();
  sink_ = std::make_unique<codec::StringSink>(&buffer_);
  codec::compress::GzipHeader header;
  if (first) {
    // Only the first object names the pusher and its start.
    header.name = name_;
    header.mtime = static_cast<uint32_t>(std::chrono::system_clock::to_time_t(rt_.clock->Now()));
  }
  auto w = codec::compress::GzipWriter::New(sink_.get(), std::move(header));
  if (!w) return std::unexpected(w.error());
  writer_ = std::move(*w);
  written_ = false;
  return {};
}

Result<std::string> Pusher::CutObject() {
  if (auto f = writer_->Flush(); !f) {
    return Errorf("failed to flush buffer contents for compression, err: %v", f.error());
  }
  if (auto c = writer_->Close(); !c) {
    return Errorf("failed to close writer for compression, err: %v", c.error());
  }
  std::string out = std::move(buffer_);
  if (auto s = NewStream(false); !s) return std::unexpected(s.error());
  return out;
}

Result<model::StreamStats> Pusher::PushData(const Context& ctx, std::string bytes) {
  const std::time_t t = std::chrono::system_clock::to_time_t(rt_.clock->Now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  const std::string hour =
      Sprintf("%04d/%02d/%02d/%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour);
  stores::aws::uploader::Input in;
  in.Key = Sprintf("%s/%s/%s/%s.%s", hour, rt_.tag, rt_.HostName(), UUID(), "log.gz");
  in.Bucket = settings_.conf.Bucket;
  const auto size = static_cast<int32_t>(bytes.size());
  in.Data = net::StringBody(std::move(bytes));
  if (auto up = repo_->Upload(ctx, in); !up) {
    return Errorf("failed to flush buffer of %s into S3, err: %v", name_, up.error());
  }
  model::StreamStats s;
  s.NumBytes = size;
  return s;
}

Result<std::optional<model::StreamStats>> Pusher::Submit(
    const Context& ctx, const destinations::port::FlattenedEntries& entries) {
  if (entries.empty()) return std::optional<model::StreamStats>{};
  std::lock_guard lock(mu_);
  multierr::Error errs;
  std::vector<std::string> finished;
  for (const auto& e : entries) {
    auto json = codec::EncodeJson(e);
    if (!json) {
      errs.Append(json.error());
      continue;
    }
    json->push_back('\n');
    if (auto w = writer_->Write(*json); !w) {
      errs.Append(w.error());
      continue;
    }
    written_ = true;
    if (auto f = writer_->Flush(); !f) {
      errs.Append(Errorf("failed to flush buffer contents for compression, err: %v", f.error()));
      continue;
    }
    rt_.logger->Trace("Draining pusher, has %d bytes", buffer_.size());
    if (settings_.flush_byte_size &&
        *settings_.flush_byte_size < static_cast<int64_t>(buffer_.size())) {
      auto cut = CutObject();
      if (!cut) {
        errs.Append(cut.error());
        continue;
      }
      finished.push_back(std::move(*cut));
    }
  }
  // Objects this call finished are sent whatever a later record did: they would be lost.
  int32_t sent = 0;
  for (auto& obj : finished) {
    if (rt_.logger->TraceOn())
      rt_.logger->Debug("Pushing data from streamer with %d bytes", obj.size());
    auto up = PushData(ctx, std::move(obj));
    if (!up) {
      errs.Append(up.error());
    } else {
      sent += up->NumBytes;
    }
  }
  if (errs.Len() > 0) return std::unexpected(*errs.ErrorOrNil());
  model::StreamStats s;
  s.NumBytes = s.NumRawBytes = sent;
  return std::optional<model::StreamStats>(s);
}

Result<void> Pusher::DrainPusher() {
  std::string bytes;
  {
    std::lock_guard lock(mu_);
    rt_.logger->Trace("Draining pusher, has %d bytes", buffer_.size());
    if (!written_) return {};
    auto cut = CutObject();
    if (!cut) return std::unexpected(cut.error());
    bytes = std::move(*cut);
    if (rt_.logger->TraceOn()) rt_.logger->Debug("Pushing data with %d bytes", bytes.size());
    if (auto up = PushData(ctx_, std::move(bytes)); !up) {
      return Errorf("failed to push data, err: %v", up.error());
    }
  }
  return {};
}

Result<void> Pusher::BatchPush(const model::Observations& batch) {
  // Queued before Start, the batch would wait for a worker that may never come.
  if (is_running_.load() == kMade) {
    return Errorf("%s is not running so cannot process BatchPush", name_);
  }
  int count = 0;
  for (const auto& g : batch.Groups) {
    if (!g) continue;
    for (const auto& o : g->Observations) {
      if (!o) continue;
      const std::string log_type = g->Attributes ? g->Attributes->LogType : "";
      const std::string name = g->Attributes ? g->Attributes->Name : "";
      if (checker_.CanSendAsMessage(*o, log_type) || checker_.CanSendAsMetric(*o, name)) ++count;
    }
  }
  auto [entries, n] = flatten_->GetEntries(
      batch, count, rt_.tag, templates_, [this] { return rt_.HostName(); }, rt_.config_id);
  if (n == 0) return {};
  return streamer_->Push(
      output::QueueItem(std::get<destinations::port::FlattenedEntries>(std::move(entries)), send_,
                        batch.PushOptions));
}

int64_t Pusher::TotalBytes() const { return streamer_ ? streamer_->TotalBytes() : 0; }

Result<void> Pusher::Stop(const Context& deadline) {
  const int32_t was = is_running_.exchange(kStopped);
  if (was == kStopped) return {};
  if (was == kMade) {
    // Never started: nothing was written, what the constructor made is released.
    multierr::Error errs;
    if (streamer_) errs.Append(streamer_->Stop(deadline));
    if (repo_) errs.Append(repo_->Stop());
    return errs.AsResult();
  }
  rt_.logger->Debug("%s is stopping", name_);
  multierr::Error errs;
  errs.Append(streamer_->Stop(deadline));
  // The interval task ends, then the last upload runs under the caller's deadline (no fixed
  // wait).
  cancel_();
  if (task_.joinable()) task_.Join();
  if (ticker_) ticker_->Stop();
  {
    std::lock_guard lock(mu_);
    if (written_) {
      auto cut = CutObject();
      if (cut) {
        if (auto up = PushData(deadline, std::move(*cut)); !up) {
          rt_.logger->Error("%v", Errorf("failed to push data, err: %v", up.error()));
        }
      } else {
        rt_.logger->Error("%v", cut.error());
      }
    }
  }
  errs.Append(repo_->Stop());
  rt_.logger->Debug("%s is stopped", name_);
  return errs.AsResult();
}

Result<std::unique_ptr<Pusher>> NewPusher(const output::StreamerView& rt, model::Features features,
                                          std::string name, Settings settings,
                                          stores::aws::Settings session,
                                          s3::UploadRepoFactory create_repo) {
  if (settings.flush_interval <= Duration::zero()) {
    return Errorf("flush_interval of %s must be positive, found %v", name, settings.flush_interval);
  }
  model::S3Endpoint ep;
  ep.AccessKeyID = settings.conf.AWSKeyID;
  ep.SecretAccessKey = settings.conf.AWSSecretKey;
  ep.Region = settings.conf.Region;
  ep.RoleARN = settings.conf.RoleARN;
  ep.ExternalID = settings.conf.ExternalID;
  ep.Endpoint = settings.conf.Endpoint;
  session.Endpoint = ep;
  std::unique_ptr<Pusher> p(new Pusher());
  if (create_repo) {
    auto r = create_repo(session);
    if (!r) return std::unexpected(r.error());
    p->repo_ = std::move(*r);
  } else {
    auto c = stores::aws::uploader::DefaultClient::NewClient(
        {stores::aws::uploader::WithSessionSettings(session)});
    if (!c) return std::unexpected(c.error());
    p->repo_ = std::move(*c);
  }
  p->rt_ = rt;
  if (!p->rt_.logger)
    p->rt_.logger = std::shared_ptr<runtime::Logger>(&runtime::GetDefaultLogger(), [](auto*) {});
  p->name_ = Sprintf("S3-Streamer-Pusher:%s", name);
  p->integration_ = name;
  p->features_ = std::move(features);
  p->settings_ = std::move(settings);
  if (auto s = p->NewStream(true); !s) return std::unexpected(s.error());
  p->flatten_ = destinations::port::NewStrategyFlattenObservation(&p->checker_, nullptr);
  if (!p->settings_.custom_tags.empty()) {
    auto t = output::ParseCustomTagTemplateMappings(p->settings_.custom_tags);
    if (!t) return Errorf("failed to parse custom tags of %s, err: %v", name, t.error());
    p->templates_ = std::move(*t);
  }
  Pusher* raw = p.get();
  p->send_ = output::TypedSend<destinations::port::FlattenedEntries>(
      [raw](const Context& ctx, const destinations::port::FlattenedEntries& entries) {
        return output::SendOutcome::Of(raw->Submit(ctx, entries));
      },
      [](const std::type_info& found) {
        return Errorf("s3 streamer pusher expects a list of flattened observations but found %s",
                      TypeName(found));
      });
  output::DestinationTraits traits;
  traits.streamer_name = "S3-Stream";
  traits.queue_size = 1000;
  traits.workers = 1;
  traits.stats_push = [raw](const std::shared_ptr<model::Observations>& b) -> Result<void> {
    return b ? raw->BatchPush(*b) : Result<void>{};
  };
  auto streamer = output::DestinationCore::MakeStreamer(rt, name, traits, {});
  if (!streamer) return std::unexpected(streamer.error());
  p->streamer_ = std::move(*streamer);
  return p;
}

Result<void> Pusher::Start(const Context& ctx) {
  int32_t expected = kMade;
  if (!is_running_.compare_exchange_strong(expected, kRunning)) {
    if (expected == kRunning) return {};
    return Errorf("%s was stopped and does not start again", name_);
  }
  // The interval uploads end with the run's context or at Stop, whichever comes first.
  std::tie(ctx_, cancel_) = WithCancel(ctx);
  auto failed = [&](Error err) -> Result<void> {
    is_running_.store(kStopped);
    cancel_();
    (void)streamer_->Stop(ctx);
    if (ticker_) ticker_->Stop();
    (void)repo_->Stop();
    return std::unexpected(std::move(err));
  };
  if (auto started = streamer_->Start(ctx); !started) return failed(started.error());
  auto t = rt_.clock->NewTicker(settings_.flush_interval);
  if (!t) return failed(t.error());
  ticker_ = std::move(*t);
  task_ = runtime::StartTask(*rt_.logger, name_, [this] {
    RunEvery(ctx_, *ticker_, [this] {
      if (auto d = DrainPusher(); !d) rt_.logger->Error("%v", d.error());
    });
  });
  return {};
}

}  // namespace fq::archive::s3stream
