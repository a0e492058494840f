/*
 * Sorts the configured archive destinations into groups and builds one workflow's archive pipeline
 * from them. Destinations become parameter records and text keys, GroupArchives files each under a
 * plain, path-prefix or forwarding map, and BuildWorkflowArchives turns those maps into fan-out
 * pushers with a writer in front. Building runs in two passes: the first makes the fan-outs and
 * decides whether archiving is on, the second starts the stages and registers them for stopping.
 * In each pair the pusher starts before the stage that feeds it and stops after it.
 */
#include "fq/agent/workflow_run/archives.h"

#include "fq/archive/pairs.h"
#include "fq/archive/reporter.h"
#include "fq/archive/runtime.h"
#include "fq/archive/split_writer.h"
#include "fq/base/format.h"
#include "fq/model/records.h"
#include "fq/workflow/ptypes/contracts.h"

namespace fq::agent {
namespace v2 = config::v2;

namespace {

// Adapts any stage with Name and Stop to the Stopper interface, so stages of unrelated types fit
// one register. The shared pointer keeps the stage alive for as long as the stopper exists.
template <class S>
class ArchiveStageStopper final : public runtime::Stopper {
 public:
  explicit ArchiveStageStopper(std::shared_ptr<S> s) : s_(std::move(s)) {}
  std::string Name() const override { return s_->Name(); }
  Result<void> Stop(const Context& ctx) override { return s_->Stop(ctx); }

 private:
  std::shared_ptr<S> s_;
};
template <class S>
std::shared_ptr<runtime::Stopper> ArchiveStageOf(std::shared_ptr<S> s) {
  return std::make_shared<ArchiveStageStopper<S>>(std::move(s));
}

// Matches whole spellings, so an empty text or a mixed one such as "tRUE" gives nullopt, which the
// caller reports as a syntax error.
std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False")
    return false;
  return std::nullopt;
}

// Works on its own copy, leaving the map key as it was: "s3|gzip|json|false|false" becomes
// "s3_gzip_json_false_false" for use in a pusher name.
std::string Underscored(std::string key) {
  for (auto& c : key)
    if (c == '|') c = '_';
  return key;
}

}  // namespace

ArchiveKeyParams ArchiveKeyOf(const v2::Destination& d) {
  ArchiveKeyParams p;
  p.name = d.Name;
  // An empty setting counts as unset, so the record's own "gzip" and "json" stay in place.
  if (!d.Compression.empty()) p.compression = d.Compression;
  if (!d.Encoding.empty()) p.encoding = d.Encoding;
  p.use_native_compression = d.UseNativeCompression.value_or(false);
  p.disable_metadata_ingestion = d.DisableMetadataIngestion.value_or(false);
  p.path_prefix = d.PathPrefix;
  return p;
}

// A destination s3 with default settings gives "s3|gzip|json|false|false". The order of the fields
// must match the positions that ParseArchiveDestinationKey reads.
std::string ToArchiveDestinationKey(const ArchiveKeyParams& p) {
  if (p.path_prefix)
    return Sprintf("%s|%s|%s|%v|%v|%s", p.name, p.compression, p.encoding,
                   p.use_native_compression, p.disable_metadata_ingestion,
                   p.path_prefix->Serialize());
  return Sprintf("%s|%s|%s|%v|%v", p.name, p.compression, p.encoding, p.use_native_compression,
                 p.disable_metadata_ingestion);
}

Result<ArchiveKeyParams> ParseArchiveDestinationKey(std::string_view key) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t bar = key.find('|', start);
    // The last part has no bar after it and takes the rest of the key. Neighbouring bars give an
    // empty part, and an empty key gives one empty part, which the count below refuses.
    parts.push_back(key.substr(start, bar == std::string_view::npos ? key.npos : bar - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  // Five parts mean four bars. A sixth part, the serialised path prefix, is accepted but not read
  // back, so path_prefix stays unset in the result.
  if (parts.size() < 5)
    return Errorf("failed to parse archive destination key, it should have at least 4 divisions");
  ArchiveKeyParams p;
  p.name = std::string(parts[0]);
  p.compression = std::string(parts[1]);
  p.encoding = std::string(parts[2]);
  auto native = ParseBool(parts[3]);
  if (!native)
    return Errorf("failed to parse use native compression, err: %v",
                  Errorf("strconv.ParseBool: parsing %q: invalid syntax", parts[3]));
  auto disable = ParseBool(parts[4]);
  if (!disable)
    return Errorf("failed to parse disable metadata ingestion, err: %v",
                  Errorf("strconv.ParseBool: parsing %q: invalid syntax", parts[4]));
  p.use_native_compression = *native;
  p.disable_metadata_ingestion = *disable;
  return p;
}

ArchiveGroups GroupArchives(const v2::Config& cfg, const PusherMap& pushers,
                            std::string_view agent_mode) {
  ArchiveGroups g;
  const bool archiver_mode = agent_mode == "archiver";
  for (const auto& d : cfg.Outputs.Archives) {
    std::shared_ptr<model::StoppablePusher> pusher;
    // A destination without a pusher still gets its group below, only with no entry in the group's
    // pushers.
    if (auto it = pushers.find(d.Name); it != pushers.end()) pusher = it->second;
    // A destination without an archiver section is grouped in any mode. One with the section is
    // grouped in archiver mode, and in other modes its pusher goes to the forwarding map, where
    // its own encoding and compression are not recorded.
    if (!d.Archiver || archiver_mode) {
      auto params = ArchiveKeyOf(d);
      const bool plain = !d.PathPrefix || d.Archiver;
      // The prefix is dropped before the key is made, so an archiver destination with a path
      // prefix gets a plain key and a plain group. Groups in the path_prefix map therefore have a
      // prefix in their params.
      if (plain) params.path_prefix.reset();
      const std::string key = ToArchiveDestinationKey(params);
      // Indexing creates the group on first use. The name is part of the key, so s3a and s3b with
      // equal settings still get two groups.
      auto& group = (plain ? g.plain : g.path_prefix)[key];
      group.params = params;
      if (pusher) group.pushers[d.Name] = pusher;
    } else if (pusher) {
      g.archiver_forwarding[d.Name] = pusher;
    }
  }
  return g;
}

Result<WorkflowArchives> BuildWorkflowArchives(const WorkflowArchiveRequest& req) {
  WorkflowArchives out;
  const std::string& w = req.workflow.Name;
  const bool aggregator = req.agent_mode == model::kAgentModeAggregator;
  auto archiver = ArchiveFanOut(req.workflow, Sprintf("%s_archiver", w),
                                req.groups.archiver_forwarding, req.multi_pusher);
  // One fan-out is enough to turn archiving on, unless the agent is an aggregator, where the flag
  // stays false whatever the fan-outs are.
  bool enabled = archiver && !aggregator;
  // Points into req.groups, which stays unchanged during the call, so the pointers hold through
  // the second pass.
  struct Fanout {
    const ArchiveGroup* group;
    std::shared_ptr<model::StoppablePusher> pusher;
  };
  std::vector<Fanout> plain, prefixed;
  for (const auto& [key, group] : req.groups.plain) {
    auto p = ArchiveFanOut(req.workflow, Sprintf("%s_archive_%s", w, Underscored(key)),
                           group.pushers, req.multi_pusher);
    enabled = enabled || (p && !aggregator);
    plain.push_back({&group, std::move(p)});
  }
  for (const auto& [key, group] : req.groups.path_prefix) {
    auto p = ArchiveFanOut(req.workflow, Sprintf("%s_archive_path_prefix_%s", w, Underscored(key)),
                           group.pushers, req.multi_pusher);
    enabled = enabled || (p && !aggregator);
    prefixed.push_back({&group, std::move(p)});
  }
  out.enabled = enabled;
  // Returning here leaves nothing started or registered, since the first pass only makes fan-outs.
  if (!enabled) return out;

  const auto& s = req.cfg.FQSettings;
  archive::ReporterOptions options;
  options.MaxByteLimit = req.rt.max_byte_limit;
  options.FlushInterval = req.rt.flush_interval;
  options.FlushOnFQAC = s.GetArchiveFlushOnFQAC();
  options.FlushOnMetricFinding = s.GetArchiveFlushOnMetricFinding();
  options.EventMgr = req.events;
  auto& sr = req.stoppers;
  for (const auto& f : plain) {
    // Another group may have turned archiving on, so each fan-out still has to be tested for null.
    if (!f.pusher) continue;
    const auto& k = f.group->params;
    auto writer = archive::GetBinaryLogWriter(req.rt, "", k.encoding, k.compression,
                                              k.use_native_compression, "ArchiveLogPayload",
                                              !k.disable_metadata_ingestion, true);
    if (!writer)
      return Errorf(
          "Failed to create encode/compress writer for config archive destination, err: %v",
          writer.error());
    // The writer is made first, so a bad encoding or compression fails before this pusher starts.
    // The pusher then starts ahead of the reporter that pushes into it.
    if (auto r = f.pusher->Start(req.ctx); !r) return std::unexpected(r.error());
    auto reporter = archive::NewArchiveReporter(req.rt, "user", f.pusher, *writer, k.encoding,
                                                k.compression, options);
    if (auto r = reporter->Start(req.ctx); !r) return std::unexpected(r.error());
    // The higher priority stops first: the reporter can hand over its last archive while the
    // pusher at 0 is still running.
    sr.Add(ArchiveStageOf(reporter), runtime::WithPriority(1));
    sr.Add(ArchiveStageOf(f.pusher), runtime::WithPriority(0));
    // The empty order and format mark a writer without a path prefix; the split writers below fill
    // in both.
    out.writers.push_back({k.name, *writer, {}, ""});
    req.rt.logger->Debug(
        "User specified archive reporter for encoding: %q, compression: %q and "
        "useNativeCompression: %v is created for workflow %s",
        k.encoding, k.compression, k.use_native_compression, w);
  }
  for (const auto& f : prefixed) {
    if (!f.pusher) continue;
    const auto& k = f.group->params;
    archive::ArchiveSettings as;
    as.Encoding = k.encoding;
    as.Compression = k.compression;
    as.UseNativeCompression = k.use_native_compression;
    as.DisableMetadataIngestion = k.disable_metadata_ingestion;
    if (auto r = f.pusher->Start(req.ctx); !r) return std::unexpected(r.error());
    // The split writer takes the fan-out itself, so this branch has no separate reporter, and the
    // writer is what gets started and stopped at priority 1.
    auto writer = archive::NewPathPrefixSplitWriter(req.rt, as, k.path_prefix->Format,
                                                    k.path_prefix->Order, f.pusher);
    if (auto r = writer->Start(req.ctx); !r) return std::unexpected(r.error());
    sr.Add(ArchiveStageOf(writer), runtime::WithPriority(1));
    sr.Add(ArchiveStageOf(f.pusher), runtime::WithPriority(0));
    out.writers.push_back({k.name, writer, k.path_prefix->Order, k.path_prefix->Format});
    req.rt.logger->Debug(
        "User specified path prefix split writer for encoding: %q, compression: %q, "
        "useNativeCompression: %v and path prefix: %+v is created for workflow %s",
        k.encoding, k.compression, k.use_native_compression, k.path_prefix->Serialize(), w);
  }
  if (archiver) {
    // Forwarded archives have one fixed format, parquet with snappy and native compression,
    // whatever the destinations configure. Their writer is listed as "fq" rather than under a
    // destination's name.
    auto writer = archive::GetBinaryLogWriter(req.rt, "", "parquet", "snappy", true,
                                              "ArchiveLogPayload", true, false);
    if (!writer)
      return Errorf("Failed to create encode/compress writer for workflow archiver, err: %v",
                    writer.error());
    if (auto r = archiver->Start(req.ctx); !r) return std::unexpected(r.error());
    auto reporter = archive::NewArchiveReporter(req.rt, "user", archiver, *writer, "parquet",
                                                "snappy", options);
    if (auto r = reporter->Start(req.ctx); !r) return std::unexpected(r.error());
    sr.Add(ArchiveStageOf(reporter), runtime::WithPriority(1));
    sr.Add(ArchiveStageOf(archiver), runtime::WithPriority(0));
    out.writers.push_back({"fq", *writer, {}, ""});
    req.rt.logger->Debug(
        "Workflow archiver defined archive reporter for encoding: %q, compression: %q and "
        "useNativeCompression: %v is created for workflow %s",
        "parquet", "snappy", true, w);
  }
  return out;
}

}  // namespace fq::agent
