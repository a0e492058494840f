#include "fq/backend/repo/archive/repo.h"

#include "fq/base/format.h"
#include "fq/net/http.h"

namespace fq::backend::repo::archive {

namespace uploader = stores::aws::uploader;

StoreRepo::StoreRepo(std::shared_ptr<BaseRepo> base,
                     std::shared_ptr<const model::ArchiveStoreResourcePayload> payload,
                     std::shared_ptr<model::ThrottleManager> tm, model::AgentMode mode,
                     std::shared_ptr<runtime::Logger> logger)
    : base_(std::move(base)),
      payload_(std::move(payload)),
      tm_(std::move(tm)),
      mode_(std::move(mode)),
      logger_(LoggerOrDefault(std::move(logger))) {}

model::ArchiveStoreConf StoreRepo::ArchiveStoreConf() const {
  return {.Window = payload_->Window,
          .SizeByte = payload_->SizeByte,
          .Compression = payload_->Compression,
          .PathFlag = payload_->PathFlag,
          .PayloadFlag = payload_->PayloadFlag};
}

WriteOutcome StoreRepo::WriteData(const Context& ctx, const std::vector<model::ArchiveData>& data,
                                  std::string_view tag, std::string_view host) {
  fq::archive::UploadRuntime rt{.agent_mode = mode_, .clock = &ctx.clock(), .logger = logger_};
  auto posted = fq::archive::s3::PostArchivesDirectly(ctx, rt, data, tag, host,
                                                      payload_->BucketName, kSuffix, Target());
  WriteOutcome out{.Stats = std::move(posted.stats), .Err = std::nullopt};
  if (!posted.result) out.Err = posted.result.error();
  return out;
}

UploadRepo::UploadRepo(std::shared_ptr<BaseRepo> base, std::shared_ptr<uploader::Client> client,
                       std::shared_ptr<const model::ArchiveStoreResourcePayload> payload,
                       std::shared_ptr<model::ThrottleManager> tm, model::AgentMode mode,
                       std::shared_ptr<runtime::Logger> logger)
    : StoreRepo(std::move(base), std::move(payload), std::move(tm), std::move(mode),
                std::move(logger)),
      client_(std::move(client)) {}

Result<void> UploadRepo::Stop() {
  if (stopped_.exchange(true)) return Ok();
  base_->WaitForGracefulStop();
  (void)client_->Stop();
  return Ok();
}

PresignedUploadRepo::PresignedUploadRepo(
    std::shared_ptr<BaseRepo> base, std::shared_ptr<const model::ArchiveStoreResourcePayload> payload,
    std::shared_ptr<model::AdminClient> admin, std::shared_ptr<model::ThrottleManager> tm,
    model::AgentMode mode, std::shared_ptr<runtime::Logger> logger)
    : StoreRepo(std::move(base), std::move(payload), std::move(tm), std::move(mode),
                std::move(logger)),
      admin_(std::move(admin)) {}

Result<void> PresignedUploadRepo::Upload(const Context& ctx, const uploader::Input& input) {
  std::string body;
  if (input.Data) {
    auto read = net::ReadAll(*input.Data);
    if (!read) return std::unexpected(read.error());
    body = std::move(*read);
  }
  std::string query = Sprintf("size=%d&key=%s&duration=%v", static_cast<int64_t>(body.size()),
                              net::QueryEscape(input.Key), kLinkLifetime);
  auto link = admin_->GetPreSignedURL(ctx, "archive", query);
  if (!link) return std::unexpected(link.error());
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  return admin_->PresignedUpload(ctx, bytes, "archive", *link);
}

Result<void> PresignedUploadRepo::Stop() {
  if (stopped_.exchange(true)) return Ok();
  base_->WaitForGracefulStop();
  // The backend client is the run's, shared by every component: stopping it here would end its
  // request statistics for the rest of the run.
  return Ok();
}

Result<void> NoOpRepo::Push(output::Item) {
  if (logger_) logger_->Trace("Received streamer item to no-op archive repo");
  return Ok();
}

UploaderFactory DefaultUploaderFactory() {
  return [](const model::S3Endpoint& endpoint) -> Result<std::shared_ptr<uploader::Client>> {
    auto client = uploader::DefaultClient::NewClient({uploader::WithEndpoint(endpoint)});
    if (!client) return std::unexpected(client.error());
    return std::shared_ptr<uploader::Client>(*client);
  };
}

Result<std::shared_ptr<Repo>> CreateRepo(const Deps& deps,
                                         const std::shared_ptr<model::BackendPayload>& payload,
                                         const Options& options) {
  auto store = std::dynamic_pointer_cast<model::ArchiveStoreResourcePayload>(payload);
  if (!store) {
    return Errorf("archive backend payload type: %s is not supported by this version of agent",
                  payload ? TypeName(typeid(*payload)) : std::string("<nil>"));
  }
  auto streamer = deps.factory->GetOrCreateStreamer(kS3Streamer);
  if (!streamer) {
    return Errorf("failed to get or create streamer from factory, err: %v", streamer.error());
  }
  auto base = std::make_shared<BaseRepo>(store->UniqueCode(), deps.logger, *streamer,
                                         deps.GetClock());
  deps.Log().Debug("Successfully changed upload backend");
  auto tm = deps.discovery->GetThrottleManager();
  auto presigned = [&] {
    return std::shared_ptr<Repo>(std::make_shared<PresignedUploadRepo>(
        std::move(base), store, deps.discovery->GetAdminClient(), tm, options.mode, deps.logger));
  };
  if (store->ForcePresignedUpload) {
    deps.Log().Debug("Backend is configured to use presigned upload");
    return presigned();
  }
  if (store->AccessKeyID.empty() || store->AccessKeySecret.empty()) {
    deps.Log().Debug(
        "Org's s3 resources doesn't have access key id or key secret so agent will use presigned "
        "url based upload approach");
    return presigned();
  }
  model::S3Endpoint endpoint;
  endpoint.AccessKeyID = store->AccessKeyID;
  endpoint.SecretAccessKey = store->AccessKeySecret;
  endpoint.Region = store->Region;
  auto make = options.new_uploader ? options.new_uploader : DefaultUploaderFactory();
  auto client = make(endpoint);
  if (!client) return std::unexpected(client.error());
  return std::shared_ptr<Repo>(std::make_shared<UploadRepo>(std::move(base), std::move(*client),
                                                            store, tm, options.mode, deps.logger));
}

Result<std::shared_ptr<Repo>> CreateRepoIfNeeded(const Deps& deps,
                                                 const std::shared_ptr<Repo>& previous,
                                                 const Options& options) {
  auto backends = deps.discovery->GetBackends("archive");
  std::string wanted = backends && !backends->empty() ? (*backends)[0]->UniqueCode() : "";
  Selection<Repo> s{
      .kind = "archive",
      .title = "Archive",
      .trace_missing = false,
      .no_op = [&] { return std::shared_ptr<Repo>(std::make_shared<NoOpRepo>(deps.logger)); },
      .create = [&] { return CreateRepo(deps, (*backends)[0], options); }};
  return SelectRepo<Repo>(deps.Log(), backends, wanted, previous, s);
}

}  // namespace fq::backend::repo::archive
