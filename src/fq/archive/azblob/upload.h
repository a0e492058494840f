// Direct archive uploads to an Azure Blob container: each archive becomes one blob, and its
// metadata (when it has any) a second one beside it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fq/archive/keys.h"
#include "fq/base/context.h"
#include "fq/model/records.h"
#include "fq/stores/azure/blob/client.h"

namespace fq::archive::azblob {

// A "blob" destination's settings.
struct DestinationConf {
  std::string AccountName;
  std::string AccountKey;
  std::string Container;
  bool AutoCreateContainer = false;
  std::string Compression = "gzip";
  std::string Encoding = "json";
  bool UseNativeCompression = false;
  bool DisableMetadataIngestion = false;
};

class UploadClient {
 public:
  virtual ~UploadClient() = default;
  virtual Result<void> Upload(const Context& ctx, const stores::azure::blob::Input& input) = 0;
};

// The account's Blob client (`options` name another endpoint, for tests and emulators).
Result<std::shared_ptr<UploadClient>> CreateClient(
    std::string account_name, std::string account_key,
    std::vector<stores::azure::blob::Option> options = {});

std::string PrepareSuffix(const DestinationConf& conf);

// Stores the archives in order. An archive kept only in a staged file (the Avro writer's) is
// read from that file, which is removed once its blob is stored. NumBytes and NumRawBytes both
// count archives and metadata.
PostedArchives PostArchivesDirectly(const Context& ctx, const UploadRuntime& rt,
                                    const std::vector<model::ArchiveData>& archives,
                                    std::string_view tag, std::string_view host,
                                    std::string_view suffix, const DestinationConf& conf,
                                    UploadClient& client);

}  // namespace fq::archive::azblob
