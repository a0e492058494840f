// What the graph's archive buffer needs to collect raw lines into archive files, one file
// stream per path prefix: the in-memory archive writer whose flush comes out as one archive
// item, the pair of a path prefix, and the graph's own table of path-prefix parameter names.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fq/archive/paths.h"
#include "fq/archive/writer.h"
#include "fq/item/factory.h"

namespace fq::archive::graph {

class LogEncodeCompressBinaryWriterV3 final {
 public:
  // The first generation's writer (no group attributes) with the item factory and the source
  // map ("_fq") every archive item gets.
  static Result<std::unique_ptr<LogEncodeCompressBinaryWriterV3>> New(
      std::shared_ptr<runtime::Logger> logger, std::shared_ptr<item::Factory> factory,
      WriterConfig config, Value source_map, const std::vector<WriterOption>& options = {});

  LogEncodeCompressBinaryWriter& writer() { return *writer_; }
  const LogEncodeCompressBinaryWriter& writer() const { return *writer_; }

  // The finished archive as an archive item (bytes, metadata, line count, path prefix); the
  // writer is then empty. On failure nothing is made and the writer keeps its content.
  Result<std::unique_ptr<item::ArchiveItem>> GetDataAsItemAndReset();

 private:
  LogEncodeCompressBinaryWriterV3() = default;
  std::unique_ptr<LogEncodeCompressBinaryWriter> writer_;
  std::shared_ptr<item::Factory> factory_;
  Value source_map_;
};

struct Pair {
  std::shared_ptr<LogEncodeCompressBinaryWriterV3> Writer;
  WallTime LastFlush;   // the pair's creation, then its last flush (set by the buffer)
  WallTime LastAccess;  // the last record written through CreateOrUsePair
};

using Pairs = std::map<std::string, Pair>;

// The graph's parameter names: "Year", "Month", "Day", "Hour", "tag", "host", "ecs_cluster",
// "ecs_container_name", "ecs_task_family", "ecs_task_version", "k8s_namespace",
// "k8s_controller_kind", "k8s_controller_logical_name", "k8s_pod_name", "k8s_container_name",
// "k8s_container_image", "docker_container_name", "docker_image_name", "OtherTags.<key>",
// "LogFields.<key>" and "<digits>Minute".
OrderingFuncs PrepareOrderingFuncs(const std::vector<std::string>& names);

// Computes the record's path prefix (before taking `mu`), then under `mu` finds or makes its
// pair (a new writer from `config` with the prefix as its path prefix, then `options`; room
// for `padded_max_size` bytes), sets LastAccess and writes the record. Returns the prefix.
Result<std::string> CreateOrUsePair(std::shared_ptr<runtime::Logger> logger,
                                    std::shared_ptr<item::Factory> factory, std::mutex& mu,
                                    Pairs& pairs, const WriterConfig& config,
                                    int64_t padded_max_size, std::string_view format,
                                    const std::vector<OrderFn>& funcs,
                                    const model::ArchiveLogPayload& record,
                                    const Value& source_map,
                                    const std::vector<WriterOption>& options = {});

}  // namespace fq::archive::graph
