/*
 * Sets up a pusher that stores archives in a local folder. NewPusher settles the folder, describes
 * the pusher in a spec, and gives it a callback that passes each archive list to
 * PostArchivesDirectly.
 */
#include "fq/archive/local/pusher.h"

#include <filesystem>

#include "fq/base/format.h"

namespace fq::archive::local {

Result<std::shared_ptr<ArchivePusher>> NewPusher(const output::StreamerView& rt,
                                                 model::Features features, std::string name,
                                                 std::string tag, std::string mounted_path,
                                                 PusherConf conf,
                                                 std::optional<ArchiverSetup> archiver) {
  // Resolved once, here, so a later change of the working directory does not move the archives.
  if (mounted_path.empty()) {
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    if (ec) return Error(ec.message());
    mounted_path = (cwd / kDefaultFolder).string();
  }
  ArchivePusherSpec spec;
  spec.file_suffix = PrepareSuffix(conf);
  spec.name = Sprintf("LocalStorage-Pusher:%s", name);
  spec.integration_name = name;
  spec.streamer_name = "LocalStorage";
  spec.features = features;
  spec.tag = tag;
  spec.host = rt.HostName();
  spec.log_stopped_always = true;
  if (archiver) {
    archiver->kind = "Localstorage";
    archiver->kind_label = "LocalStorage";
    archiver->settings = {conf.Encoding, conf.Compression, conf.UseNativeCompression,
                          conf.DisableMetadataIngestion};
    spec.archiver = std::move(archiver);
  }
  UploadRuntime up{.agent_mode = rt.agent_mode, .clock = rt.clock, .logger = rt.logger};
  // The callback outlives this call, so it captures copies; PostArchivesDirectly takes the strings
  // as views into them. Host and suffix are read from `spec` before it is moved below.
  spec.post_directly = [up, mounted_path, tag, host = spec.host, suffix = spec.file_suffix](
                           const Context& ctx, const ArchiveList& list) {
    return PostArchivesDirectly(ctx, up, list, tag, host, suffix, mounted_path);
  };
  auto p = NewArchivePusher(rt, std::move(spec));
  if (!p) return std::unexpected(p.error());
  auto& log = rt.logger ? *rt.logger : runtime::GetDefaultLogger();
  // `mounted_path` was copied into the callback, not moved, so it can still be logged here.
  log.Debug("Localstorage pusher %s is initialized with features: %+v and mounted path %s",
            (*p)->Name(), features.ToList(), mounted_path);
  return p;
}

}  // namespace fq::archive::local
