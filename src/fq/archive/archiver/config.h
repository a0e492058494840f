// An archive destination's `archiver` section, wired by the agent mode: an archiver agent
// stages what senders post and re-archives it through the destination (persistence layer,
// upload handler, entry check, idle-pair cleanup); any other agent sends its archives to the
// archiver through the client instead of uploading them.
//
//   auto conf = std::make_shared<archiver::Configuration>();
//   conf->Endpoint = "http://archiver:8089";
//   InitArchiverConf(rt, vars, "cold", conf.get(), pusher, "Localstorage", walk_mu, settings);
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fq/archive/archiver/client.h"
#include "fq/archive/archiver/entry_loop.h"
#include "fq/archive/archiver/handler.h"
#include "fq/archive/archiver/persistence.h"
#include "fq/base/task.h"
#include "fq/net/http_server.h"

namespace fq::archive::archiver {

struct Configuration {
  std::string Endpoint;  // archiver.endpoint
  std::string Token;     // archiver.token, presented as a bearer token
  // Archiver mode: the server the upload endpoints are served on (the agent's archiver
  // server); the handler is registered there when set.
  net::HttpServer* Router = nullptr;
  std::shared_ptr<archiver::Client> Client;
  std::shared_ptr<archiver::Handler> Handler;
  std::shared_ptr<DiskPersistenceLayer> PersistenceLayer;
  std::shared_ptr<archiver::Decoder> Decoder;
  std::vector<std::string> PathPrefixOrder;
  std::string PathPrefixFormat;
  std::vector<OrderFn> PathPrefixOutputFns;
  std::shared_ptr<ArchivePairs> Pairs;
  std::shared_ptr<std::mutex> PairsMu;
  // The staging disk's free-space query (statvfs when absent).
  std::shared_ptr<DiskStats> disk_stats;

  Duration entry_check_interval = kDefaultEntryCheckInterval;
  // The two archiver-mode tasks, while they run.
  std::unique_ptr<EntryLoop> entries;
  std::unique_ptr<Ticker> cleanup_ticker;
  Context cleanup_ctx;
  CancelFunc cleanup_cancel;
  Task cleanup_task;
};

// The senders' token. It is read from the process environment, not kept in the settings table:
// that table is reported to the backend.
inline constexpr std::string_view kArchiverTokenVar = "FQ_ARCHIVER_TOKEN";
std::string ArchiverToken(const runtime::Vars& vars);

// Whether the archiver can read what a sending destination makes: a Parquet file as it is,
// that is encoding "parquet" with native compression or "uncompressed". An error naming the
// settings otherwise.
Result<void> CheckSenderSettings(const ArchiveSettings& settings);

// Nothing without a configuration. In archiver mode builds the decoder, the persistence layer
// (staging below FQ_ARCHIVER_DUMP_FOLDER) and the handler, registered on the router when
// there is one; in other modes checks the destination's settings and builds the client.
// Nothing is started.
Result<void> InitArchiverConf(const WriterView& rt, std::string_view agent_mode,
                              const runtime::Vars& vars, std::string_view integration_name,
                              Configuration* conf, std::shared_ptr<model::Pusher> pusher,
                              std::string_view kind,
                              std::shared_ptr<std::shared_mutex> folder_walk_mu,
                              const ArchiveSettings& settings);

// Archiver mode: starts the persistence layer ("failed to start archiver persistence layer,
// err: %v") and the handler, then the idle-pair cleanup and the entry check. Other modes:
// starts the client.
Result<void> StartArchiverParts(const Context& ctx, const WriterView& rt, Configuration& conf);
// The first steps of a destination's stop: ends the two tasks, then stops every pair's
// reporter (their last flush goes through the destination, whose queue still runs).
Result<void> StopArchiverTasksAndPairs(Configuration& conf, const Context& deadline);
// The last steps: the handler, the persistence layer and the client, within `deadline`.
Result<void> StopArchiverParts(Configuration& conf, const Context& deadline);

}  // namespace fq::archive::archiver
