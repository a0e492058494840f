// The S3-compatible archive pusher: destinations of type "s3", "gcs", "dos", "ibmos", "minio"
// and "zenko" store their archives through the S3 upload client.
//
//   auto p = s3::NewPusher(rt, features, "cold", "prod", conf, settings, {});
//   // name "MINIO-Pusher:cold", streamer "Minio"
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "fq/archive/pusher.h"
#include "fq/archive/s3/upload.h"
#include "fq/stores/aws/builder.h"

namespace fq::archive::s3 {

// The streamer name of a cloud id ("Minio" for "minio"); "S3" for an id it does not know.
std::string_view StreamerName(std::string_view cloud);

// The endpoint built from the destination's settings goes into `settings`. Only "aws", "dos",
// "gcp", "ibmos", "minio" and "zenko" are taken: "cloud provider: %s not supported by s3
// compatible pusher".
using UploadRepoFactory =
    std::function<Result<std::shared_ptr<UploadRepository>>(stores::aws::Settings)>;
Result<std::shared_ptr<UploadRepository>> PrepareUploadRepo(stores::aws::Settings& settings,
                                                            const model::S3DestinationConf& conf,
                                                            const UploadRepoFactory& create = {});

struct PusherOptions {
  // Failed batches are kept and retried; none drops them.
  std::optional<output::outputbuffer::Config> output_buffer;
  // The S3 upload client when empty.
  UploadRepoFactory create_upload_repo;
  // The destination's `archiver` section.
  std::optional<ArchiverSetup> archiver;
};

class Pusher final : public model::StoppablePusher {
 public:
  Result<void> BatchPush(const model::Observations& batch) override {
    return inner_->BatchPush(batch);
  }
  model::Features Features() const override { return inner_->Features(); }
  std::string Name() const override { return inner_->Name(); }
  Result<void> SaveAlert(const model::AlertRecord& a,
                         const model::ObservationAttributes& at) override {
    return inner_->SaveAlert(a, at);
  }
  Result<void> SaveHealth(const Context& ctx, const std::vector<model::HealthEntry>& e) override {
    return inner_->SaveHealth(ctx, e);
  }
  Result<void> Start(const Context& ctx) override { return inner_->Start(ctx); }
  Result<void> Stop(const Context& deadline) override { return inner_->Stop(deadline); }
  int64_t TotalBytes() const override { return inner_->TotalBytes(); }
  fq::Health Health() { return inner_->Health(); }

  // Later uploads go to `repo` and `bucket`; an upload under way finishes with the old ones.
  void UpdateConfiguration(std::shared_ptr<UploadRepository> repo, std::string bucket);

  ArchivePusher& archive_pusher() { return *inner_; }

 private:
  friend Result<std::shared_ptr<Pusher>> NewPusher(const output::StreamerView&, model::Features,
                                                   std::string, std::string,
                                                   model::S3DestinationConf, stores::aws::Settings,
                                                   PusherOptions);
  struct Target {
    std::mutex mu;
    std::shared_ptr<UploadRepository> repo;
    std::string bucket;
  };
  std::shared_ptr<Target> target_ = std::make_shared<Target>();
  std::shared_ptr<ArchivePusher> inner_;
};

Result<std::shared_ptr<Pusher>> NewPusher(const output::StreamerView& rt, model::Features features,
                                          std::string name, std::string tag,
                                          model::S3DestinationConf conf,
                                          stores::aws::Settings settings,
                                          PusherOptions options = {});

}  // namespace fq::archive::s3
