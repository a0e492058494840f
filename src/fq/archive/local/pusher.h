// The local-folder archive pusher ("localstorage" destinations): "LocalStorage-Pusher:<name>"
// on the streamer "LocalStorage", writing each batch's archives below the mounted path
// (the working directory's "local-archive-files" when none is given).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "fq/archive/local/upload.h"
#include "fq/archive/pusher.h"

namespace fq::archive::local {

Result<std::shared_ptr<ArchivePusher>> NewPusher(
    const output::StreamerView& rt, model::Features features, std::string name, std::string tag,
    std::string mounted_path, PusherConf conf,
    std::optional<ArchiverSetup> archiver = std::nullopt);

}  // namespace fq::archive::local
