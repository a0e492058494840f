// The graph's archive outputs: S3-compatible stores, Azure Blob and a local folder. The archive
// buffer in front of each hands it finished archive files as archive items; a batch of them is
// queued as one unit on the destination's streamer, whose worker stores each archive under a
// time-based name with a fresh identifier (its metadata beside it) with the archive module's
// direct uploads. The upload count and latency over ten minutes feed the health report.
//
//   auto d = NewLocalDestination(view, features, "cold", "/mnt/archive", conf, {});
//   auto pusher = NewPusher(view, *d);
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fq/archive/azblob/upload.h"
#include "fq/archive/keys.h"
#include "fq/archive/local/upload.h"
#include "fq/archive/s3/pusher.h"
#include "fq/model/features.h"
#include "fq/model/records.h"
#include "fq/output/outputbuffer/client.h"
#include "fq/output/sender_destination.h"

namespace fq::archive::graph {

using ArchiveList = std::vector<model::ArchiveData>;
inline constexpr int kArchiveOutputWorkers = 2;

// What one archive destination kind adds to the shared body.
struct ArchiveDestinationSpec {
  std::string name;  // "S3-Strategy:cold"
  std::string integration_name;
  std::string streamer_name;  // "S3", "BLOB", "LocalStorage"
  std::string file_suffix;
  std::optional<output::outputbuffer::Config> output_buffer;
  // Stores one unit of archives.
  std::function<archive::PostedArchives(const Context&, const ArchiveList&)> post;
  // Releases the destination's client at Stop; may be empty.
  std::function<Result<void>()> stop_client;
};

class ArchiveDestination final : public output::SenderDestination<ArchiveList> {
 public:
  ArchiveDestination(const output::DestinationView& view, model::Features features,
                     ArchiveDestinationSpec spec);
  ~ArchiveDestination() override;

  // Archive items become one queued unit; other items, and items without bytes or a line
  // count, are skipped. A batch without archives queues nothing.
  Result<std::vector<output::Converted<ArchiveList>>> Convert(
      item::ItemSpan items, const model::PushOptions& options) override;
  // Stores the unit; a failed store is retried (and kept when there is an output buffer).
  output::SendOutcome Send(const Context& ctx, const ArchiveList& list) override;
  std::span<const std::string_view> TypeNames() const override;
  Result<std::string> Encode(const ArchiveList& list) const override;
  Result<ArchiveList> Decode(size_t type_index, std::string_view bytes) const override;

  const std::string& file_suffix() const { return spec_.file_suffix; }

 private:
  struct Counters;

  ArchiveDestinationSpec spec_;
  std::shared_ptr<Counters> counters_;
};

// "S3-Strategy:<name>" on the streamer of the cloud ("S3", "GCS", "Minio" ...). The upload
// client is made from `conf` with `settings` ("cloud provider: %s not supported by s3
// compatible pusher" for an unknown cloud); `create_repo` stands in for it in tests.
Result<std::shared_ptr<ArchiveDestination>> NewS3Destination(
    const output::DestinationView& view, model::Features features, const std::string& name,
    model::S3DestinationConf conf, stores::aws::Settings settings,
    std::optional<output::outputbuffer::Config> output_buffer,
    const archive::s3::UploadRepoFactory& create_repo = {});

// "AzBlob-Strategy:<name>" on the streamer "BLOB": "failed to initialize azure blob client,
// err: %v" when the account's client cannot be made.
Result<std::shared_ptr<ArchiveDestination>> NewAzBlobDestination(
    const output::DestinationView& view, model::Features features, const std::string& name,
    archive::azblob::DestinationConf conf,
    std::optional<output::outputbuffer::Config> output_buffer,
    std::vector<stores::azure::blob::Option> client_options = {});

// "Localstorage-Strategy:<name>" on the streamer "LocalStorage", writing below `mounted_path`
// (the working folder's "local-archive-files" when empty).
Result<std::shared_ptr<ArchiveDestination>> NewLocalDestination(
    const output::DestinationView& view, model::Features features, const std::string& name,
    std::string mounted_path, archive::local::PusherConf conf,
    std::optional<output::outputbuffer::Config> output_buffer);

}  // namespace fq::archive::graph
