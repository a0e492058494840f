/*
 * Uploads archives one by one, each from memory or from a staged file, with an optional metadata
 * blob after it. A failure is recorded and the loop goes on, so one result can hold both errors
 * and the totals of what was stored. The client sits behind UploadClient, which keeps the loop
 * independent of the real Blob client.
 */
#include "fq/archive/azblob/upload.h"

#include "fq/archive/staged_file.h"
#include "fq/base/ids.h"
#include "fq/base/multierr.h"

namespace fq::archive::azblob {
namespace {

namespace blob = stores::azure::blob;

// Adapts the store's client to the upload interface and shares its ownership.
class BlobUploadClient final : public UploadClient {
 public:
  explicit BlobUploadClient(std::shared_ptr<blob::Client> c) : client_(std::move(c)) {}
  Result<void> Upload(const Context& ctx, const blob::Input& input) override {
    return client_->Upload(ctx, input);
  }

 private:
  std::shared_ptr<blob::Client> client_;
};

// The blob client sends one request from bytes it holds: a staged file is read whole.
Result<std::shared_ptr<const std::string>> ReadStaged(const std::string& path) {
  auto staged = OpenStagedFile(path);
  if (!staged) return std::unexpected(staged.error());
  auto bytes = net::ReadAll(*staged->body);
  (void)staged->body->Close();
  if (!bytes) return std::unexpected(bytes.error());
  return std::make_shared<const std::string>(std::move(*bytes));
}

std::shared_ptr<const std::string> Copy(const std::vector<uint8_t>& bytes) {
  return std::make_shared<const std::string>(bytes.begin(), bytes.end());
}

}  // namespace

Result<std::shared_ptr<UploadClient>> CreateClient(std::string account_name,
                                                   std::string account_key,
                                                   std::vector<blob::Option> options) {
  auto c =
      blob::Client::NewClient(std::move(account_name), std::move(account_key), std::move(options));
  if (!c) return std::unexpected(c.error());
  return std::make_shared<BlobUploadClient>(std::move(*c));
}

std::string PrepareSuffix(const DestinationConf& conf) {
  return archive::PrepareSuffix(conf.Encoding, conf.Compression);
}

PostedArchives PostArchivesDirectly(const Context& ctx, const UploadRuntime& rt,
                                    const std::vector<model::ArchiveData>& archives,
                                    std::string_view tag, std::string_view host,
                                    std::string_view suffix, const DestinationConf& conf,
                                    UploadClient& client) {
  auto& log = rt.Log();
  multierr::Error errs;
  int64_t total = 0, lines = 0;
  for (const auto& a : archives) {
    // One id and one prefix, from a single clock reading, serve both keys, so an archive and its
    // metadata stay paired.
    const std::string uuid = UUID();
    const std::string prefix =
        GetKeyPrefix(rt.GetAgentMode(), a.PathPrefix, tag, host, rt.clock->Now());
    // Bytes in memory win: the file is read only when RawData is empty and a path is given.
    const bool from_file = a.RawData.empty() && !a.RawDataFile.empty();
    blob::Input in;
    in.Key = ArchiveKey(prefix, uuid, suffix);
    in.Container = conf.Container;
    in.AutoCreateContainer = conf.AutoCreateContainer;
    if (from_file) {
      auto bytes = ReadStaged(a.RawDataFile);
      if (!bytes) {
        errs.Append(bytes.error());
        // The staged file is left in place when reading or uploading fails.
        continue;
      }
      in.Data = std::move(*bytes);
    } else {
      in.Data = Copy(a.RawData);
    }
    const auto size = static_cast<int64_t>(in.Data->size());
    if (auto up = client.Upload(ctx, in); !up) {
      errs.Append(up.error());
      continue;
    }
    // Removed only after the upload succeeded, as the file may be the only copy.
    if (from_file) RemoveStagedFile(log, a.RawDataFile);
    total += size;
    lines += a.LineCount;
    if (a.Metadata.empty()) continue;
    // The copy carries over the container and its auto-create setting; only key and data change.
    blob::Input md = in;
    md.Key = MetadataKey(prefix, uuid);
    md.Data = Copy(a.Metadata);
    if (auto up = client.Upload(ctx, md); !up) {
      // The archive itself is already stored and counted by now. With 1000 archive bytes and 50 of
      // metadata, a failure here reports 1000 bytes plus an error, a success 1050.
      errs.Append(up.error());
    } else {
      total += static_cast<int64_t>(a.Metadata.size());
    }
  }
  PostedArchives out;
  out.stats.NumBytes = out.stats.NumRawBytes = static_cast<int32_t>(total);
  out.stats.NumLines = static_cast<int32_t>(lines);
  out.result = errs.AsResult();
  return out;
}

}  // namespace fq::archive::azblob
