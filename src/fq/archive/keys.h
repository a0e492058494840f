// Archive object names. An archive is stored as "<prefix><uuid>.<suffix>" and its metadata as
// "<prefix>_<uuid>.info.json", where the prefix comes from the archive's path template (its time
// placeholders filled with the UTC time of the upload) or, without one, from the UTC hour, the
// tag and the host:
//
//   GetKeyPrefix("standalone", "", "prod", "web-1", now)   // "2024/05/06/07/prod/web-1/"
//   GetKeyPrefix("standalone", "{YEAR}/m{MINUTE:15}/", "prod", "web-1", now)   // "2024/m45/"
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/clock.h"
#include "fq/base/error.h"
#include "fq/model/records.h"
#include "fq/model/store_records.h"
#include "fq/runtime/logger.h"

namespace fq::archive {

// What the direct uploads take of the run: the agent mode (archiver and compactor agents leave
// the host out of their keys), the clock read once per archive, and the logger.
struct UploadRuntime {
  model::AgentMode agent_mode;
  Clock* clock = &SystemClock();
  std::shared_ptr<runtime::Logger> logger;

  std::string_view GetAgentMode() const;
  runtime::Logger& Log() const;
};

// What a direct upload of a batch returns: what was stored (also when something failed) and
// every failure, joined in the order they happened.
struct PostedArchives {
  model::StreamStats stats;
  Result<void> result;
  // When the upload tells: the positions of the archives not stored (a failure otherwise
  // leaves them all to be stored again).
  std::optional<std::vector<size_t>> left;
};

// The key prefix of one archive. In a path prefix "{YEAR}", "{MONTH}", "{DAY}" and "{HOUR}" are
// replaced everywhere; the first "{MINUTE:n}" (and each identical token) becomes the minute
// rounded down to a multiple of n, unpadded; an n of 0 or one too large to read leaves the
// minute as it is. Nothing is added to a path prefix (no "/").
std::string GetKeyPrefix(std::string_view agent_mode, std::string_view path_prefix,
                         std::string_view tag, std::string_view host, WallTime now);

inline constexpr std::string_view kMetadataSuffix = "info.json";

// "%s%s.%s" and "%s_%s.%s".
std::string ArchiveKey(std::string_view prefix, std::string_view uuid, std::string_view suffix);
std::string MetadataKey(std::string_view prefix, std::string_view uuid);

// The file suffix of a destination: "log.gz" for JSON and gzip, otherwise the shared rule
// (json -> "log", gzip -> "gz", zstd -> "zst", uncompressed -> none: "parquet.snappy", "log.zst").
std::string PrepareSuffix(std::string_view encoding, std::string_view compression);

}  // namespace fq::archive
