#include "fq/archive/s3/upload.h"

#include "fq/archive/staged_file.h"
#include "fq/base/ids.h"
#include "fq/base/multierr.h"

namespace fq::archive::s3 {

std::string PrepareSuffix(const model::S3DestinationConf& conf) {
  return archive::PrepareSuffix(conf.Encoding, conf.Compression);
}

PostedArchives PostArchivesDirectly(const Context& ctx, const UploadRuntime& rt,
                                    const std::vector<model::ArchiveData>& archives,
                                    std::string_view tag, std::string_view host,
                                    std::string_view bucket, std::string_view suffix,
                                    UploadRepository& repo) {
  auto& log = rt.Log();
  multierr::Error errs;
  int64_t raw = 0, meta = 0, lines = 0;
  for (const auto& a : archives) {
    const std::string prefix =
        GetKeyPrefix(rt.GetAgentMode(), a.PathPrefix, tag, host, rt.clock->Now());
    const std::string uuid = UUID();
    stores::aws::uploader::Input in;
    in.Key = ArchiveKey(prefix, uuid, suffix);
    in.Bucket = std::string(bucket);
    const bool is_file = !a.RawDataFile.empty();
    int64_t size = 0;
    if (is_file) {
      auto staged = OpenStagedFile(a.RawDataFile);
      if (!staged) {
        errs.Append(staged.error());
        continue;
      }
      in.Data = staged->body;
      size = staged->size;
    } else {
      in.Data = BytesBody(a.RawData);
      size = static_cast<int64_t>(a.RawData.size());
    }
    log.Trace("Post archive to S3: bucket = %s, key: %s, is_file: %v, size: %d", bucket, in.Key,
              is_file, size);
    auto uploaded = repo.Upload(ctx, in);
    if (is_file) {
      if (auto closed = in.Data->Close(); !closed) {
        log.Error("Failed to close archive file %s, err: %v", a.RawDataFile, closed.error());
        errs.Append(closed.error());
      }
    }
    if (!uploaded) {
      errs.Append(uploaded.error());
      continue;
    }
    // The object is stored: the staged copy is no longer needed, whatever its metadata does.
    if (is_file) RemoveStagedFile(log, a.RawDataFile);
    raw += size;
    lines += a.LineCount;
    if (a.Metadata.empty()) continue;
    stores::aws::uploader::Input md;
    md.Key = MetadataKey(prefix, uuid);
    md.Bucket = std::string(bucket);
    md.Data = BytesBody(a.Metadata);
    if (auto sent = repo.Upload(ctx, md); !sent) {
      errs.Append(sent.error());
    } else {
      meta += static_cast<int64_t>(a.Metadata.size());
    }
  }
  PostedArchives out;
  out.stats.NumRawBytes = static_cast<int32_t>(raw);
  out.stats.NumBytes = static_cast<int32_t>(raw + meta);
  out.stats.NumLines = static_cast<int32_t>(lines);
  out.result = errs.AsResult();
  return out;
}

}  // namespace fq::archive::s3
