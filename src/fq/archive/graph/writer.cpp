/*
 * Sorts raw log records into in-memory archive writers, one per path prefix, and turns a writer's
 * content into an archive item on flush. CreateOrUsePair computes a record's prefix from the
 * format and the ordering functions that PrepareOrderingFuncs built, then finds or makes the entry
 * in the caller's map and writes the record to it. The caller owns the map and the mutex guarding
 * it. GetDataAsItemAndReset takes no lock itself, and hands the item factory either a file path or
 * bytes, depending on where the archive lies.
 */
#include "fq/archive/graph/writer.h"

#include <filesystem>

#include "fq/archive/payload.h"
#include "fq/base/format.h"

namespace fq::archive::graph {
namespace {

using Getter = std::string (archive::ArchivePayload::*)() const;

// Built on the first call and never changed afterwards, so concurrent lookups need no lock.
// Storing member pointers lets one lambda in PrepareOrderingFuncs serve every name in the table.
const std::map<std::string, Getter, std::less<>>& GraphGetters() {
  using P = archive::ArchivePayload;
  static const std::map<std::string, Getter, std::less<>> m = {
      {"tag", &P::GetTag},
      {"host", &P::GetHost},
      {"ecs_cluster", &P::GetECSCluster},
      {"ecs_container_name", &P::GetECSContainerName},
      {"ecs_task_family", &P::GetECSTaskFamily},
      {"ecs_task_version", &P::GetECSTaskVersion},
      {"k8s_namespace", &P::GetK8sNamespace},
      {"k8s_controller_kind", &P::GetK8sControllerKind},
      {"k8s_controller_logical_name", &P::GetK8sControllerLogicalName},
      {"k8s_pod_name", &P::GetK8sPodName},
      {"k8s_container_name", &P::GetK8sContainerName},
      {"k8s_container_image", &P::GetK8sContainerImage},
      {"docker_container_name", &P::GetDockerContainerName},
      {"docker_image_name", &P::GetDockerImageName},
  };
  return m;
}

}  // namespace

Result<std::unique_ptr<LogEncodeCompressBinaryWriterV3>> LogEncodeCompressBinaryWriterV3::New(
    std::shared_ptr<runtime::Logger> logger, std::shared_ptr<item::Factory> factory,
    WriterConfig config, Value source_map, const std::vector<WriterOption>& options) {
  // Overrides whatever the caller set, and has to happen before the config is moved into the inner
  // writer.
  config.Attr = nullptr;
  auto w = NewLogEncodeCompressBinaryWriter(std::move(logger), std::move(config), options);
  if (!w) return w.error();
  // The constructor is private, so std::make_unique cannot reach it. The object is made only once
  // the inner writer exists, which is what lets writer() dereference without a check.
  std::unique_ptr<LogEncodeCompressBinaryWriterV3> v3(new LogEncodeCompressBinaryWriterV3());
  v3->writer_ = std::move(*w);
  v3->factory_ = std::move(factory);
  v3->source_map_ = std::move(source_map);
  return v3;
}

Result<std::unique_ptr<item::ArchiveItem>> LogEncodeCompressBinaryWriterV3::GetDataAsItemAndReset() {
  auto batch = writer_->GetDataAsObservationsAndReset();
  if (!batch) return batch.error();
  // Each test relies on the one before it: a batch, then a group in it, then an observation in
  // that group. Only the first observation of the first group is used below.
  if (!batch->has_value() || (*batch)->Groups.empty() ||
      (*batch)->Groups.front()->Observations.empty()) {
    return Error("the archive writer returned no archive");
  }
  // The reference and the views made from it point into `batch`, which therefore has to stay alive
  // until the factory call returns.
  const model::Observation& o = *(*batch)->Groups.front()->Observations.front();
  const std::string_view meta_text(reinterpret_cast<const char*>(o.Metadata.data()),
                                   o.Metadata.size());
  if (!o.FilePath.empty()) {
    std::error_code ec;
    // The error_code form does not throw. On failure it returns the largest unsigned value, which
    // would become -1 in the cast, so 0 is passed instead and the item is still made.
    const auto size = std::filesystem::file_size(o.FilePath, ec);
    return factory_->CreateArchiveFileItem(source_map_, o.FilePath,
                                           ec ? 0 : static_cast<int64_t>(size), meta_text,
                                           o.LineCount, o.PathPrefix);
  }
  const std::string_view bytes(reinterpret_cast<const char*>(o.Bytes.data()), o.Bytes.size());
  const std::string_view meta(reinterpret_cast<const char*>(o.Metadata.data()), o.Metadata.size());
  return factory_->CreateArchiveItem(source_map_, bytes, meta, o.LineCount, o.PathPrefix);
}

// Funcs keeps the order of `names`, duplicates included. A name without a function leaves no gap:
// if the second of three is unknown, the third name's function sits at index 1.
OrderingFuncs PrepareOrderingFuncs(const std::vector<std::string>& names) {
  OrderingFuncs out;
  for (const auto& name : names) {
    OrderFn fn;
    // Time names give a constant placeholder, not a time: "Hour" yields "{HOUR}" for every record.
    // The prefix used as map key thus stays the same as the hours pass, and records are not split
    // into new pairs by time.
    if (name == "Year" || name == "Month" || name == "Day" || name == "Hour") {
      std::string upper = "{" + name + "}";
      // std::toupper is undefined for negative values, hence the cast through unsigned char. The
      // braces pass through unchanged.
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      fn = [upper](const archive::ArchivePayload&) { return upper; };
    } else if (auto it = GraphGetters().find(name); it != GraphGetters().end()) {
      const Getter get = it->second;
      fn = [get](const archive::ArchivePayload& p) { return PathSegment((p.*get)()); };
    } else {
      fn = SharedOrderFn(name);
    }
    if (fn) {
      out.Funcs.push_back(std::move(fn));
    } else {
      out.Unknown.push_back(name);
    }
  }
  return out;
}

Result<std::string> CreateOrUsePair(std::shared_ptr<runtime::Logger> logger,
                                    std::shared_ptr<item::Factory> factory, std::mutex& mu,
                                    Pairs& pairs, const WriterConfig& config,
                                    int64_t padded_max_size, std::string_view format,
                                    const std::vector<OrderFn>& funcs,
                                    const model::ArchiveLogPayload& record,
                                    const Value& source_map,
                                    const std::vector<WriterOption>& options) {
  Clock& clock = config.clock != nullptr ? *config.clock : SystemClock();
  const WallTime now = clock.Now();
  std::string path = GetArchiveLogPayloadPath(PayloadView(record), funcs, format);
  std::lock_guard lock(mu);
  auto it = pairs.find(path);
  if (it == pairs.end()) {
    std::vector<WriterOption> all;
    all.push_back(WithPathPrefix(path));
    all.insert(all.end(), options.begin(), options.end());
    // A copy, because `config` is shared by all pairs and only this writer's InitSize changes.
    WriterConfig c = config;
    c.InitSize = padded_max_size;
    auto w = LogEncodeCompressBinaryWriterV3::New(logger, factory, std::move(c), source_map, all);
    // Returning before the emplace leaves no entry behind, so the next record with this prefix
    // tries to make the writer again.
    if (!w) {
      return Errorf("failed to create encode/compress writer for archive pair, err: %v",
                    w.error());
    }
    it = pairs.emplace(path, Pair{std::move(*w), now, now}).first;
  }
  // Set before the write, so a record that fails to be written still counts as an access, and a
  // pair just made stays in the map.
  it->second.LastAccess = now;
  if (auto r = it->second.Writer->writer().WritePayload(
          record, static_cast<int64_t>(record.Raw.size()));
      !r) {
    return r.error();
  }
  return path;
}

}  // namespace fq::archive::graph
