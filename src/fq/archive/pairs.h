// One archive writer and one started reporter per path template (an archive pair), made on
// the first record of the template; and the chooser of the writer for an encoding.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "fq/archive/paths.h"
#include "fq/archive/reporter.h"
#include "fq/archive/runtime.h"
#include "fq/archive/writer.h"
#include "fq/model/pusher.h"

namespace fq::archive {

struct ArchivePair {
  std::shared_ptr<ArchiveWriter> Writer;
  std::shared_ptr<ArchiveReporter> Reporter;
  WallTime LastAccess;  // of the last record written through the pair
};

using ArchivePairs = std::map<std::string, ArchivePair>;

struct ArchiveSettings {
  std::string Encoding = std::string(kEncodingJSON);
  std::string Compression = std::string(kCompressionGzip);
  bool UseNativeCompression = false;
  bool DisableMetadataIngestion = false;
};

// "avro": the Avro writer, only for schema "ArchiveLogPayload" with skip_in_memory_fields
// ("avro encoding only supports schema v1 and skipInMemoryFields"), in the run's dump folder.
// Otherwise the in-memory writer for "ArchiveLogPayload" whatever schema was asked for, with
// room for the padded byte limit and row groups of a fifth of the limit.
Result<std::shared_ptr<ArchiveWriter>> GetBinaryLogWriter(
    const WriterView& rt, std::string path_prefix, std::string_view encoding,
    std::string_view compression, bool use_native_compression, std::string_view schema,
    bool has_metadata, bool skip_in_memory_fields);

// Writes the record into the pair of its path template, making the pair (writer and reporter
// named "<integration>-<KSUID>", started with `ctx`, the context of the component that makes
// it) on first use; all under `mu`, which also guards `ctx`. Returns the template. The pair's
// archive holds `ack` until it is delivered.
Result<std::string> CreateOrUseArchivePair(const Context& ctx, const WriterView& rt,
                                           const model::ArchiveLogPayload& record,
                                           const std::vector<OrderFn>& funcs,
                                           std::string_view format, ArchivePairs& pairs,
                                           std::mutex& mu, std::string_view integration_name,
                                           const ArchiveSettings& settings,
                                           std::shared_ptr<model::Pusher> pusher,
                                           const model::CompletionRef& ack = nullptr);

// Flushes and forgets the pairs that took nothing for `idle_limit` (each reporter's stop pushes
// what its pair holds); under `mu`. `ctx` is the running context of the cleanup's owner, whose
// stop ends it.
void CleanupIdlePairs(const Context& ctx, ArchivePairs& pairs, std::mutex& mu, WallTime now,
                      Duration idle_limit, runtime::Logger* logger);

}  // namespace fq::archive
