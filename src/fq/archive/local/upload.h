// Direct archive writes into a folder on the agent's disk: each archive becomes one file below
// the mounted path, and its metadata (when it has any) a second one beside it.
//
// Keys come partly from record values, so every file must stay below the mounted path: the
// cleaned target is checked against the cleaned mounted path, and each folder and the file are
// opened without following symbolic links. Folders are made 0750 and files 0640.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fq/archive/keys.h"
#include "fq/base/context.h"
#include "fq/model/records.h"

namespace fq::archive::local {

inline constexpr std::string_view kDefaultFolder = "local-archive-files";
// The spool folder of a mounted path (kSpoolFolderName below it; the working folder's
// "local-archive-files" when empty): on the same file system as the archives, so a completed
// one is renamed into its place rather than copied.
std::string SpoolFolderOf(std::string_view mounted_path);

// A "localstorage" destination's settings.
struct PusherConf {
  std::string Compression = "gzip";
  std::string Encoding = "json";
  bool UseNativeCompression = false;
  bool DisableMetadataIngestion = false;
};

std::string PrepareSuffix(const PusherConf& conf);

// Writes `bytes`, or the staged file `from_file` when it is not empty, to the key below the
// mounted path; returns the bytes written. A staged file on the same file system is renamed
// into place (made 0640 first), else copied; either way it is gone once the archive is there.
Result<int64_t> WriteArchiveFile(std::string_view mounted_path, std::string_view key,
                                 std::span<const uint8_t> bytes, const std::string& from_file = "");

// Writes the archives in order. An archive kept only in a staged file is copied from it, and
// the file removed once written. NumBytes and NumRawBytes both count archives and metadata.
PostedArchives PostArchivesDirectly(const Context& ctx, const UploadRuntime& rt,
                                    const std::vector<model::ArchiveData>& archives,
                                    std::string_view tag, std::string_view host,
                                    std::string_view suffix, std::string_view mounted_path);

}  // namespace fq::archive::local
