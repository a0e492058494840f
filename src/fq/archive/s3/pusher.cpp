#include "fq/archive/s3/pusher.h"

#include <array>
#include <utility>

#include "fq/base/ascii.h"
#include "fq/base/format.h"

namespace fq::archive::s3 {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kStreamerNames{{
    {"aws", "S3"},
    {"gcp", "GCS"},
    {"dos", "DigitalOceanSpaces"},
    {"ibmos", "IBMObjectStorage"},
    {"minio", "Minio"},
    {"zenko", "ZenkoCloudServer"},
}};

}  // namespace

std::string_view StreamerName(std::string_view cloud) {
  for (const auto& [id, name] : kStreamerNames) {
    if (id == cloud) return name;
  }
  return "S3";
}

Result<std::shared_ptr<UploadRepository>> PrepareUploadRepo(stores::aws::Settings& settings,
                                                            const model::S3DestinationConf& conf,
                                                            const UploadRepoFactory& create) {
  model::S3Endpoint ep;
  ep.AccessKeyID = conf.AWSKeyID;
  ep.SecretAccessKey = conf.AWSSecretKey;
  ep.Region = conf.Region;
  ep.RoleARN = conf.RoleARN;
  ep.ExternalID = conf.ExternalID;
  ep.Endpoint = conf.Endpoint;
  settings.Endpoint = ep;
  bool known = false;
  for (const auto& [id, name] : kStreamerNames) known = known || id == conf.Cloud;
  if (!known) return Errorf("cloud provider: %s not supported by s3 compatible pusher", conf.Cloud);
  if (create) return create(settings);
  auto c = stores::aws::uploader::DefaultClient::NewClient(
      {stores::aws::uploader::WithSessionSettings(settings)});
  if (!c) return std::unexpected(c.error());
  return std::shared_ptr<UploadRepository>(std::move(*c));
}

void Pusher::UpdateConfiguration(std::shared_ptr<UploadRepository> repo, std::string bucket) {
  std::lock_guard lock(target_->mu);
  target_->repo = std::move(repo);
  target_->bucket = std::move(bucket);
}

Result<std::shared_ptr<Pusher>> NewPusher(const output::StreamerView& rt, model::Features features,
                                          std::string name, std::string tag,
                                          model::S3DestinationConf conf,
                                          stores::aws::Settings settings, PusherOptions options) {
  // What the destination settings supply when a destination leaves them out.
  if (conf.Compression.empty()) conf.Compression = "gzip";
  if (conf.Encoding.empty()) conf.Encoding = "json";
  auto repo = PrepareUploadRepo(settings, conf, options.create_upload_repo);
  if (!repo) return std::unexpected(repo.error());
  std::shared_ptr<Pusher> p(new Pusher());
  p->target_->repo = std::move(*repo);
  p->target_->bucket = conf.Bucket;
  ArchivePusherSpec spec;
  spec.file_suffix = PrepareSuffix(conf);
  auto& log = rt.logger ? *rt.logger : runtime::GetDefaultLogger();
  log.Debug("File suffix %q is selected for archive pusher for %s and %s bucket", spec.file_suffix,
            conf.Cloud, conf.Bucket);
  spec.name = Sprintf("%s-Pusher:%s", ascii::ToUpper(conf.Cloud), name);
  spec.integration_name = name;
  spec.streamer_name = std::string(StreamerName(conf.Cloud));
  spec.features = features;
  spec.tag = tag;
  spec.host = rt.HostName();
  spec.output_buffer = options.output_buffer;
  if (options.archiver) {
    options.archiver->kind = conf.Cloud;
    options.archiver->kind_label = "S3";
    options.archiver->settings = {conf.Encoding, conf.Compression, conf.UseNativeCompression,
                                  conf.DisableMetadataIngestion};
    spec.archiver = std::move(options.archiver);
  }
  UploadRuntime up{.agent_mode = rt.agent_mode, .clock = rt.clock, .logger = rt.logger};
  spec.post_directly = [target = p->target_, up, tag, host = spec.host, suffix = spec.file_suffix](
                           const Context& ctx, const ArchiveList& list) {
    std::shared_ptr<UploadRepository> repo;
    std::string bucket;
    {
      std::lock_guard lock(target->mu);
      repo = target->repo;
      bucket = target->bucket;
    }
    return PostArchivesDirectly(ctx, up, list, tag, host, bucket, suffix, *repo);
  };
  spec.stop_client = [target = p->target_]() -> Result<void> {
    std::shared_ptr<UploadRepository> repo;
    {
      std::lock_guard lock(target->mu);
      repo = target->repo;
    }
    return repo ? repo->Stop() : Result<void>{};
  };
  const std::string cloud = conf.Cloud, region = conf.Region, bucket = conf.Bucket;
  auto inner = NewArchivePusher(rt, std::move(spec));
  if (!inner) return std::unexpected(inner.error());
  p->inner_ = std::move(*inner);
  log.Debug(
      "S3 pusher %s is initialized with cloud: %s, region: %s, bucket: %s, features: %+v, "
      "useSharedCredentials: %v",
      p->inner_->Name(), cloud, region, bucket, features.ToList(),
      settings.Endpoint && settings.Endpoint->CanUseSharedCredentials());
  return p;
}

}  // namespace fq::archive::s3
