// The archive buffer: stands in front of an output that archives raw log lines. Each log item
// becomes one archive record, encoded and compressed into an in-memory archive file, one per
// archive path prefix (or one "default" file without a path prefix); in front of a
// `localstorage_output` the file is written as it goes into the mounted path's spool folder
// and handed on by path. Every 5 seconds the files
// that reached their byte limit, or whose flush interval passed, are handed on as one archive
// item each through the buffer node's flusher, and "archive-file-flushed" is announced for the
// output. When the run's compaction service takes the output's records, they go to its queue
// instead, and come back to the local files while the service is unreachable.
//
//   auto def = ArchiveBufferDefOf(node);                  // from the output node's settings
//   auto buffer = NewArchiveBufferProcessor(view, node, def);
//   (*buffer)->SetFlusher(&buffer_node);  (*buffer)->Start(ctx);  ...  (*buffer)->Stop(deadline);
//
// Stop hands on every file that holds records, so no stop or reload loses archived lines.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fq/archive/runtime.h"
#include "fq/base/clock.h"
#include "fq/base/duration.h"
#include "fq/config/v3/config.h"
#include "fq/graph/processors/item_buffer.h"
#include "fq/graph/processors/processor.h"
#include "fq/graph/registry.h"
#include "fq/item/factory.h"
#include "fq/model/contracts.h"

namespace fq::graph::processors {

inline constexpr Duration kArchiveBufferCheckInterval = std::chrono::seconds(5);
inline constexpr Duration kArchiveBufferCleanupInterval = std::chrono::seconds(60);
inline constexpr size_t kArchiveCompactQueueSize = 1000;
// How long a record waits for room in a full compaction queue before it is archived locally.
inline constexpr Duration kArchiveCompactSendWait = std::chrono::seconds(5);

struct PathPrefixDef {
  std::string Format;
  std::vector<std::string> Parameters;
};

// What the buffer in front of one archiving output does: its flush thresholds, the archive
// file's encoding and compression, and its path prefix. Limits of 0 or less take the run's.
struct ArchiveBufferProcessorDef {
  BufferProcessorDef Buffer;
  int64_t PaddedMaxSize = 0;
  std::string Encoding = "json";
  std::string Compression = "gzip";
  bool UseNativeCompression = false;
  std::string Schema = "ArchiveLogPayload";
  bool FlushMetadata = true;
  bool SkipInMemoryFields = true;
  std::optional<PathPrefixDef> PathPrefix;
};

// The output node's archive settings: "max_byte_limit", "flush_interval", "encoding" ("json"
// when empty), "compression" ("gzip" when empty), "use_native_compression",
// "disable_metadata_ingestion" and "path_prefix". The limits it leaves out are the run's.
ArchiveBufferProcessorDef ArchiveBufferDefOf(const config::v3::Node& node);

// The run's compaction service and the agent's self-configuration, lent to archive buffers;
// either may be absent (no compaction). `backend_def`, when the run has one, is the buffer in
// front of the backend's archive output ("fq_archive_output"), with the limits of the archive
// store the backend assigned.
struct ArchiveServicesView {
  std::shared_ptr<model::ICompactorClient> compactor;
  std::shared_ptr<model::SelfConfigurationLoader> self_configuration;
  std::optional<ArchiveBufferProcessorDef> backend_def{};
};

// What the archive buffer takes of the run.
struct ArchiveBufferView {
  archive::WriterView archive;  // logger, event manager, tag, host, limits, clock, counters
  std::shared_ptr<item::Factory> item_factory;
  std::string config_id;
  std::shared_ptr<model::ICompactorClient> compactor;
  std::shared_ptr<model::SelfConfigurationLoader> self_configuration;
  std::optional<ArchiveBufferProcessorDef> backend_def;

  static ArchiveBufferView From(const FlowServices& rt);
};

// Named "<node>-archive-buffer". Fails only when the "default" file cannot be made: "failed to
// create encode/compress writer, err: %v".
Result<std::shared_ptr<BufferProcessor>> NewArchiveBufferProcessor(
    const ArchiveBufferView& view, const config::v3::Node& node, ArchiveBufferProcessorDef def);

// The "archive_buffered" node type, which the execution flow puts in front of an archiving
// output; it is made from the output's own node.
NodeType ArchiveBufferNodeType();

}  // namespace fq::graph::processors
