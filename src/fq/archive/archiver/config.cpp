/*
 * Builds, starts and stops the parts behind an archive destination's archiver section, all kept in
 * one Configuration. InitArchiverConf fills it for one of two roles, StartArchiverParts tells the
 * roles apart by which pointers are set, and the two stop functions skip what is null, so they
 * serve both. The calls must come in that order, with StopArchiverTasksAndPairs before
 * StopArchiverParts, so that the entry check has ended before the layer it works on is stopped.
 */
#include "fq/archive/archiver/config.h"


#include "fq/archive/split_writer.h"
#include "fq/base/periodic.h"
#include "fq/base/channel.h"
#include "fq/base/format.h"
#include "fq/base/multierr.h"
#include "fq/runtime/env.h"
#include "fq/runtime/start_task.h"

namespace fq::archive::archiver {

std::string ArchiverToken(const runtime::Vars& vars) {
  return runtime::env::TableOrProcess(vars, std::string(kArchiverTokenVar).c_str());
}

Result<void> CheckSenderSettings(const ArchiveSettings& s) {
  // With encoding "parquet", native compression passes whatever Compression says; without it
  // Compression must be "uncompressed". So parquet with compression "gzip" passes when
  // UseNativeCompression is true and fails when it is false.
  if (s.Encoding != kEncodingParquet ||
      (!s.UseNativeCompression && s.Compression != kCompressionUncompressed)) {
    return Errorf(
        "archiver.endpoint is set, but the archiver reads only Parquet files as they are: "
        "encoding must be \"parquet\" with use_native_compression or compression "
        "\"uncompressed\" (found encoding %q, compression %q, use_native_compression %v)",
        s.Encoding, s.Compression, s.UseNativeCompression);
  }
  return {};
}

Result<void> InitArchiverConf(const WriterView& rt, std::string_view agent_mode,
                              const runtime::Vars& vars, std::string_view integration_name,
                              Configuration* conf, std::shared_ptr<model::Pusher> pusher,
                              std::string_view kind,
                              std::shared_ptr<std::shared_mutex> folder_walk_mu,
                              const ArchiveSettings& settings) {
  if (conf == nullptr) return {};
  // Made before the roles part, so a sender has an empty map and StopArchiverTasksAndPairs finds
  // nothing to stop in it.
  conf->Pairs = std::make_shared<ArchivePairs>();
  conf->PairsMu = std::make_shared<std::mutex>();
  if (agent_mode != model::kAgentModeArchiver) {
    if (auto ok = CheckSenderSettings(settings); !ok) return ok;
    conf->Client =
        NewClient(rt, kind, std::string(integration_name), {.token = conf->Token, .base = {}});
    return {};
  }
  if (!conf->PathPrefixOrder.empty()) {
    conf->PathPrefixOutputFns = PrepareOrderingFuncs(conf->PathPrefixOrder).Funcs;
  }
  const Settings s = ReadSettings(vars, *rt.logger);
  auto folder = FetchDumpFolder(s.dump_folder, integration_name, *rt.logger);
  if (!folder) return Errorf("failed to fetch archiver dump folder, err: %v", folder.error());
  conf->entry_check_interval = s.entry_check_interval;
  conf->Decoder = std::make_shared<ParquetDecoder>();
  PersistenceConfig pc;
  pc.integration_name = std::string(integration_name);
  pc.dump_folder = *folder;
  pc.folder_walk_mu = std::move(folder_walk_mu);
  pc.pusher = std::move(pusher);
  pc.path_prefix_fns = conf->PathPrefixOutputFns;
  pc.path_prefix_format = conf->PathPrefixFormat;
  // The layer, the cleanup task and the stop must work on one map under one mutex, so the pointers
  // are handed over.
  pc.pairs = conf->Pairs;
  pc.pairs_mu = conf->PairsMu;
  pc.archive = settings;
  pc.decoder = conf->Decoder;
  pc.disk_stats = conf->disk_stats;
  pc.settings = s;
  conf->PersistenceLayer = NewDiskPersistenceLayer(rt, std::move(pc));
  conf->Handler = NewHandler(rt, std::string(integration_name), conf->PersistenceLayer,
                             {.token = ArchiverToken(vars),
                              .entry_check_interval = s.entry_check_interval,
                              .max_upload_bytes = kDefaultMaxUploadBytes});
  if (conf->Router != nullptr) conf->Handler->Register(*conf->Router);
  return {};
}

Result<void> StartArchiverParts(const Context& ctx, const WriterView& rt, Configuration& conf) {
  if (conf.Client) return conf.Client->Start(ctx);
  if (!conf.PersistenceLayer) return {};
  // The layer goes first because the handler lets uploads in once it runs, and they are saved
  // through the layer.
  if (auto started = conf.PersistenceLayer->Start(ctx); !started) {
    return Errorf("failed to start archiver persistence layer, err: %v", started.error());
  }
  if (auto started = conf.Handler->Start(ctx); !started) {
    return Errorf("failed to start archiver handler, err: %v", started.error());
  }
  std::tie(conf.cleanup_ctx, conf.cleanup_cancel) = WithCancel(ctx);
  // Without a ticker idle pairs are not cleaned up, but the start still succeeds.
  if (auto t = rt.clock->NewTicker(kPairCleanupInterval); t) {
    conf.cleanup_ticker = std::move(*t);
    // The task holds conf by reference, so conf must stay in place until StopArchiverTasksAndPairs
    // has joined the task; rt is copied into it.
    conf.cleanup_task = runtime::StartTask(*rt.logger, "PathPrefixCleanupCheck", [&conf, rt] {
      RunEvery(conf.cleanup_ctx, *conf.cleanup_ticker, [&conf, &rt] {
        CleanupIdlePairs(conf.cleanup_ctx, *conf.Pairs, *conf.PairsMu, rt.clock->Now(),
                         kPairIdleLimit, rt.logger.get());
      });
      rt.logger->Debug("Stopping PathPrefixCleanupCheck()");
    });
  }
  conf.entries = std::make_unique<EntryLoop>(rt, conf.PersistenceLayer, conf.entry_check_interval);
  // The destination runs on without the check: its staged files wait for the next start.
  if (auto started = conf.entries->Start(ctx); !started) {
    rt.logger->Error("Failed to start the entry check, err: %v", started.error());
  }
  return {};
}

Result<void> StopArchiverTasksAndPairs(Configuration& conf, const Context& deadline) {
  // Cancel comes before Join, which would otherwise wait for a loop that goes on, and the ticker
  // is stopped last because the loop uses it.
  if (conf.cleanup_cancel) conf.cleanup_cancel();
  if (conf.cleanup_task.joinable()) conf.cleanup_task.Join();
  if (conf.cleanup_ticker) conf.cleanup_ticker->Stop();
  multierr::Error errs;
  if (conf.entries) errs.Append(conf.entries->Stop(deadline));
  if (conf.Pairs) {
    // Both tasks have ended by now, so no cleanup round can change the map while the reporters are
    // stopped.
    std::lock_guard lock(*conf.PairsMu);
    for (auto& [prefix, pair] : *conf.Pairs) errs.Append(pair.Reporter->Stop(deadline));
  }
  return errs.AsResult();
}

Result<void> StopArchiverParts(Configuration& conf, const Context& deadline) {
  multierr::Error errs;
  // The handler stops first: from then on new uploads get a 406 and do not reach the layer. A
  // failed stop is collected and the remaining parts are still stopped.
  if (conf.Handler) errs.Append(conf.Handler->Stop(deadline));
  if (conf.PersistenceLayer) errs.Append(conf.PersistenceLayer->Stop(deadline));
  if (conf.Client) errs.Append(conf.Client->Stop(deadline));
  return errs.AsResult();
}

}  // namespace fq::archive::archiver
