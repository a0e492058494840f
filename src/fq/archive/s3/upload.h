// Direct archive uploads to an S3-compatible store: each archive becomes one object, and its
// metadata (when it has any) a second one beside it.
//
//   auto done = s3::PostArchivesDirectly(ctx, rt, archives, "prod", "web-1", "bucket", "log.gz",
//   repo);
//   // done.stats counts what was stored; done.result joins every failure
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "fq/archive/keys.h"
#include "fq/base/context.h"
#include "fq/model/records.h"
#include "fq/stores/aws/uploader/client.h"

namespace fq::archive::s3 {

// Where archives go: the S3 upload client, or the backend's presigned uploads.
using UploadRepository = stores::aws::uploader::Client;

std::string PrepareSuffix(const model::S3DestinationConf& conf);

// Stores the archives in order. A staged archive file is streamed from disk and removed once
// its object is stored; a file whose upload failed stays, so a retried batch (the output
// buffer's) can still send it. NumRawBytes counts the archives stored, NumBytes adds their
// metadata objects.
PostedArchives PostArchivesDirectly(const Context& ctx, const UploadRuntime& rt,
                                    const std::vector<model::ArchiveData>& archives,
                                    std::string_view tag, std::string_view host,
                                    std::string_view bucket, std::string_view suffix,
                                    UploadRepository& repo);

}  // namespace fq::archive::s3
