#include "fq/backend/repo/fqac/repo.h"

#include <algorithm>
#include <cctype>

#include "fq/base/format.h"
#include "fq/base/multierr.h"
#include "fq/codec/compress/stream.h"

namespace fq::backend::repo::fqac {

S3Repo::S3Repo(std::shared_ptr<BaseRepo> base, std::shared_ptr<model::AdminClient> admin,
               std::shared_ptr<model::ThrottleManager> tm, std::shared_ptr<runtime::Logger> logger,
               std::unique_ptr<cache::ExpiringCache<std::string, std::string>> paths)
    : base_(std::move(base)),
      admin_(std::move(admin)),
      tm_(std::move(tm)),
      logger_(LoggerOrDefault(std::move(logger))),
      paths_(std::move(paths)) {}

Result<void> S3Repo::Stop() {
  if (stopped_.exchange(true)) return Ok();
  base_->WaitForGracefulStop();
  paths_->Stop();
  // The backend client is the run's, shared by every component: it is not stopped here.
  return Ok();
}

std::string SafeSource(std::string_view source) {
  std::string out;
  out.reserve(source.size());
  size_t i = 0;
  while (i < source.size()) {
    auto c = static_cast<unsigned char>(source[i]);
    // One "-" per character: a multi-byte UTF-8 sequence counts once.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    if (i + len > source.size()) len = 1;
    bool keep = len == 1 && (std::isalnum(c) || c == '-' || c == '_' || c == '=');
    out += keep ? static_cast<char>(c) : '-';
    i += len;
  }
  return out;
}

Result<std::string> S3Repo::GetAlertFQACPath(const Context& ctx, const model::AlertRecord& alert) {
  auto link = admin_->GetPreSignedPathAndURL(
      ctx, "fqac", Sprintf("fqac=%s&timestamp=%d&only_path=true", alert.FQAC, alert.Timestamp));
  if (!link) return Errorf("failed to get FQAC prefix path for host, err: %v", link.error());
  if (!*link || (*link)->Path.empty()) {
    return Errorf("failed to get FQAC prefix path for host, err: the answer for fqac has no path");
  }
  paths_->Put(alert.FQAC, (*link)->Path);
  return (*link)->Path;
}

Result<void> S3Repo::UploadGroup(const Context& ctx, const std::vector<stores::elastic::Log>& docs,
                                 model::StreamStats& stats) {
  const auto& first = docs.front();
  std::string json = "[";
  for (size_t i = 0; i < docs.size(); ++i) {
    std::string doc = docs[i].String();
    if (doc.empty()) {
      return Errorf("failed to convert FQAC logs to S3 FQAC payload, err: record %d of capture %s "
                    "has no JSON form",
                    static_cast<int64_t>(i), first.FqacID);
    }
    if (i > 0) json += ",";
    json += doc;
  }
  json += "]";
  std::string gz;
  gz.reserve(json.size() / 5);
  codec::StringSink sink(&gz);
  auto w = codec::compress::GzipWriter::New(&sink, {});
  if (!w) return std::unexpected(w.error());
  if (auto r = (*w)->Write(json); !r) return r;
  if (auto r = (*w)->Close(); !r) return r;
  auto prefix = paths_->Get(first.FqacID);
  if (!prefix) {
    return Errorf("no FQAC path is known for capture %s, its %d records are not uploaded",
                  first.FqacID, static_cast<int64_t>(docs.size()));
  }
  // A capture still being written keeps its path.
  paths_->Put(first.FqacID, *prefix);
  std::string args = Sprintf("fqac_path_prefix=%s&source=%s&size=%d", *prefix,
                             SafeSource(first.SourceName), static_cast<int64_t>(gz.size()));
  logger_->TraceC(ctx, "getting presignedURL for FQAC logs with args: %s", args);
  auto link = admin_->GetPreSignedPathAndURL(ctx, "fqac", args);
  if (!link || !*link || (*link)->URL.empty()) {
    Error cause = !link ? link.error() : Error("the answer for fqac has no URL");
    return Errorf("failed to get FQAC upload presigned URL, err: %v",
                  Errorf("failed to get presigned URL for prefix: %s, source: %s, err: %v", *prefix,
                         first.SourceName, cause));
  }
  stats.NumBytes += static_cast<int32_t>(gz.size());
  stats.NumLines += static_cast<int32_t>(docs.size());
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(gz.data()), gz.size());
  return admin_->PresignedUpload(ctx, bytes, "fqac", (*link)->URL);
}

WriteOutcome S3Repo::WriteLogs(const Context& ctx, const std::vector<stores::elastic::Log>& docs) {
  WriteOutcome out;
  // Groups by capture and source, in order of first appearance.
  std::vector<std::pair<std::pair<std::string, std::string>, std::vector<stores::elastic::Log>>>
      groups;
  for (const auto& d : docs) {
    auto key = std::make_pair(d.FqacID, d.SourceName);
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const auto& g) { return g.first == key; });
    if (it == groups.end()) {
      groups.push_back({key, {d}});
    } else {
      it->second.push_back(d);
    }
  }
  multierr::Error errs;
  for (const auto& [key, group] : groups) errs.Append(UploadGroup(ctx, group, out.Stats));
  if (auto r = errs.AsResult(); !r) out.Err = r.error();
  return out;
}

Result<std::shared_ptr<Repo>> CreateRepo(const Deps& deps,
                                         const std::shared_ptr<model::BackendPayload>& payload) {
  if (std::dynamic_pointer_cast<model::FqacS3Payload>(payload)) {
    auto streamer = deps.factory->GetOrCreateStreamer(kS3Streamer);
    if (!streamer) {
      return Errorf("failed to get or create streamer from factory, err: %v", streamer.error());
    }
    auto paths = cache::ExpiringCache<std::string, std::string>::NewCache(
        kPathLifetime, kPathSweep, nullptr, deps.GetClock());
    if (!paths) return std::unexpected(paths.error());
    auto base =
        std::make_shared<BaseRepo>(payload->UniqueCode(), deps.logger, *streamer, deps.GetClock());
    return std::shared_ptr<Repo>(std::make_shared<S3Repo>(
        std::move(base), deps.discovery->GetAdminClient(), deps.discovery->GetThrottleManager(),
        deps.logger, std::move(*paths)));
  }
  if (!std::dynamic_pointer_cast<model::ElasticResourcePayload>(payload)) {
    return Errorf("FQAC backend payload type: %s is not supported by this version of agent",
                  payload ? TypeName(typeid(*payload)) : std::string("<nil>"));
  }
  auto logs = log::CreateElasticRepo(deps, payload, "fqac", "FQAC");
  if (!logs) return logs.error();
  return std::shared_ptr<Repo>(std::make_shared<ElasticRepo>(*logs));
}

Result<std::shared_ptr<Repo>> CreateRepoIfNeeded(const Deps& deps,
                                                 const std::shared_ptr<Repo>& previous) {
  auto backends = deps.discovery->GetBackends("fqac");
  std::string wanted = backends && !backends->empty() ? (*backends)[0]->UniqueCode() : "";
  Selection<Repo> s{
      .kind = "fqac",
      .title = "FQAC",
      .changed_title = "Fqac",
      .trace_missing = true,
      .no_op = [&] { return std::shared_ptr<Repo>(std::make_shared<NoOpRepo>(deps.logger)); },
      .create = [&] { return CreateRepo(deps, (*backends)[0]); }};
  return SelectRepo<Repo>(deps.Log(), backends, wanted, previous, s);
}

}  // namespace fq::backend::repo::fqac
