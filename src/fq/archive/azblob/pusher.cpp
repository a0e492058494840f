/*
 * Assembles the settings and the upload callback of a Blob archive pusher and leaves the rest to
 * the shared NewArchivePusher. The client is made first, so a bad account fails before anything
 * else is built. The callback passes each archive list to PostArchivesDirectly.
 */
#include "fq/archive/azblob/pusher.h"

#include "fq/base/format.h"

namespace fq::archive::azblob {

Result<std::shared_ptr<ArchivePusher>> NewPusher(const output::StreamerView& rt,
                                                 model::Features features, std::string name,
                                                 DestinationConf conf,
                                                 const ClientFactory& create_client,
                                                 std::optional<ArchiverSetup> archiver) {
  auto client = create_client ? create_client(conf.AccountName, conf.AccountKey)
                              : CreateClient(conf.AccountName, conf.AccountKey);
  if (!client) return Errorf("failed to initialize azure blob client, err: %v", client.error());
  ArchivePusherSpec spec;
  spec.file_suffix = PrepareSuffix(conf);
  spec.name = Sprintf("Azblob-Pusher:%s", name);
  spec.integration_name = name;
  spec.streamer_name = "BLOB";
  spec.features = features;
  spec.tag = rt.tag;
  spec.host = rt.HostName();
  // Only the kind and format settings are filled in here; the connection details come from the
  // caller.
  if (archiver) {
    archiver->kind = "Azblob";
    archiver->kind_label = "BLOB";
    archiver->settings = {conf.Encoding, conf.Compression, conf.UseNativeCompression,
                          conf.DisableMetadataIngestion};
    spec.archiver = std::move(archiver);
  }
  UploadRuntime up{.agent_mode = rt.agent_mode, .clock = rt.clock, .logger = rt.logger};
  // The callback outlives this call, so it captures copies, never `rt` or the spec. Its shared
  // pointer keeps the client alive.
  spec.post_directly = [up, conf, client = *client, tag = spec.tag, host = spec.host,
                        suffix = spec.file_suffix](const Context& ctx, const ArchiveList& list) {
    return PostArchivesDirectly(ctx, up, list, tag, host, suffix, conf, *client);
  };
  // Copied because the spec is moved away before the log line needs it.
  const std::string suffix = spec.file_suffix;
  auto p = NewArchivePusher(rt, std::move(spec));
  if (!p) return std::unexpected(p.error());
  auto& log = rt.logger ? *rt.logger : runtime::GetDefaultLogger();
  log.Debug(
      "Blob pusher %s is initialized with fileSuffix: %s, accountName: %s, container: %s, "
      "features: %+v",
      (*p)->Name(), suffix, conf.AccountName, conf.Container, features.ToList());
  return p;
}

}  // namespace fq::archive::azblob
