// The Azure Blob archive pusher ("blob" destinations): "Azblob-Pusher:<name>" on the streamer
// "BLOB", storing each batch's archives as blobs of one container.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "fq/archive/azblob/upload.h"
#include "fq/archive/pusher.h"

namespace fq::archive::azblob {

// Makes the blob client of an account; CreateClient when empty.
using ClientFactory =
    std::function<Result<std::shared_ptr<UploadClient>>(std::string account, std::string key)>;

// "failed to initialize azure blob client, err: %v" when the client cannot be made (a key that
// is not Base64).
Result<std::shared_ptr<ArchivePusher>> NewPusher(
    const output::StreamerView& rt, model::Features features, std::string name,
    DestinationConf conf, const ClientFactory& create_client = {},
    std::optional<ArchiverSetup> archiver = std::nullopt);

}  // namespace fq::archive::azblob
