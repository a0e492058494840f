// What the three first-generation archive pushers (S3-compatible stores, Azure Blob, a local
// folder) share: the archive records of a batch become one queued item of a single-worker
// streamer, whose worker stores them with the destination's direct upload; the upload count and
// latency over ten minutes feed the health report.
//
//   auto p = NewArchivePusher(rt, {.name = "LocalStorage-Pusher:cold", .streamer_name =
//   "LocalStorage", ...});
//   (*p)->Start(ctx);         // the streamer and the archiver's parts
//   (*p)->BatchPush(batch);   // queues the batch's archives
//   (*p)->Stop(deadline);
//
// A staged archive file is removed once its object is stored. When an upload fails and the
// destination keeps no output buffer, the batch is dropped, and so are its staged files; with
// an output buffer they stay for the buffer's retries.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "fq/archive/archiver/config.h"
#include "fq/archive/keys.h"
#include "fq/base/component.h"
#include "fq/model/features.h"
#include "fq/model/health.h"
#include "fq/model/pusher.h"
#include "fq/output/outputbuffer/client.h"
#include "fq/output/streamer.h"

namespace fq::archive {

using ArchiveList = std::vector<model::ArchiveData>;

inline constexpr int kPusherQueueSize = 1000;
inline constexpr int kPusherWorkers = 1;
inline constexpr Duration kFailedItemsCheckInterval = std::chrono::seconds(5);

// A destination's `archiver` section and what wiring it takes.
struct ArchiverSetup {
  std::shared_ptr<archiver::Configuration> conf;
  WriterView rt;  // the archive pairs' run
  const runtime::Vars* vars = nullptr;
  std::string kind;        // names the client: "Localstorage", "Azblob", the cloud id
  std::string kind_label;  // names the destination in the client's errors: "LocalStorage" ...
  ArchiveSettings settings;
};

// The destination-specific part of an archive pusher.
struct ArchivePusherSpec {
  std::string name;              // "MINIO-Pusher:cold"
  std::string integration_name;  // the destination name
  std::string streamer_name;     // "Minio"
  model::Features features;
  std::string tag;
  std::string host;
  std::string file_suffix;
  // Failed batches are kept here and retried; none drops them.
  std::optional<output::outputbuffer::Config> output_buffer;
  // Stores one batch.
  std::function<PostedArchives(const Context&, const ArchiveList&)> post_directly;
  // Releases the destination's client at Stop (the S3 upload repository); may be empty.
  std::function<Result<void>()> stop_client;
  // "%s stopped" is logged also when a stop step failed (the local pusher's way).
  bool log_stopped_always = false;
  std::optional<ArchiverSetup> archiver;
};

class ArchivePusher final : public model::StoppablePusher,
                            public std::enable_shared_from_this<ArchivePusher> {
 public:
  ~ArchivePusher() override;

  Result<void> BatchPush(const model::Observations& batch) override;
  model::Features Features() const override { return spec_.features; }
  std::string Name() const override { return spec_.name; }
  Result<void> SaveAlert(const model::AlertRecord&, const model::ObservationAttributes&) override {
    return {};
  }
  Result<void> SaveHealth(const Context&, const std::vector<model::HealthEntry>&) override {
    return {};
  }
  // Starts the streamer (and the archiver's parts) once; a stopped pusher does not start again.
  Result<void> Start(const Context& ctx) override;
  Result<void> Stop(const Context& deadline) override;
  int64_t TotalBytes() const override;
  // "ok" from Start to Stop.
  fq::Health Health();

  // Writes a queued archive list: the send of every queued item and of the output buffer's
  // archive lists.
  Result<std::optional<model::StreamStats>> PostArchives(const Context& ctx,
                                                         const ArchiveList& list);
  // The send the streamer calls with a queued payload: an archive list, written while the
  // pusher lasts.
  const output::SendFn& QueuedSend() const { return send_; }

  const std::string& file_suffix() const { return spec_.file_suffix; }
  output::Streamer& streamer() { return *streamer_; }

 private:
  friend Result<std::shared_ptr<ArchivePusher>> NewArchivePusher(const output::StreamerView&,
                                                                 ArchivePusherSpec);
  struct Counters;
  ArchivePusher(const output::StreamerView& rt, ArchivePusherSpec spec);
  runtime::Logger& Log() const;
  Result<void> StopLocked(const Context& deadline);

  output::StreamerView rt_;
  ArchivePusherSpec spec_;
  std::atomic<int32_t> is_running_{0};
  std::mutex lifecycle_mu_;
  std::atomic<bool> stopped_{false};
  output::SendFn send_;
  std::unique_ptr<output::Streamer> streamer_;
  std::unique_ptr<Counters> counters_;
  mutable std::shared_mutex metrics_mu_;
  std::shared_ptr<std::shared_mutex> folder_walk_mu_ = std::make_shared<std::shared_mutex>();
};

// Builds the streamer (with the output buffer when its settings name one); Start starts it and
// registers the pusher's health under its name.
Result<std::shared_ptr<ArchivePusher>> NewArchivePusher(const output::StreamerView& rt,
                                                        ArchivePusherSpec spec);

// The archive records of a batch the features accept: bytes or a staged file.
ArchiveList SelectArchives(const model::Observations& batch, const model::Features& features);

// How archive lists are kept in the output buffer.
Result<std::string> EncodeArchiveList(const ArchiveList& list);
Result<ArchiveList> DecodeArchiveList(std::string_view bytes);

}  // namespace fq::archive
