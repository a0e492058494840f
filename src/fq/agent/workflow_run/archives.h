// Archive routing of a workflow run: the archive destinations grouped by what their archives
// are written as (compression, encoding, flags, path prefix), and per workflow one archive
// writer and reporter per group the workflow writes to. A group's parameters travel in a record
// beside its key; the key only names the fan-out pushers.
//
//   auto groups = GroupArchives(cfg, pushers, agent_mode);
//   auto writers = BuildWorkflowArchives(request);   // reporters and writers, registered
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fq/agent/workflow_run/fan_outs.h"
#include "fq/base/error.h"
#include "fq/config/v2/config.h"
#include "fq/runtime/stop_register.h"

namespace fq::archive {
struct WriterView;
}
namespace fq::workflow::ptypes {
struct ObservationWriterAndArchiveConf;
}

namespace fq::agent {

struct ArchiveKeyParams {
  std::string name;
  std::string compression = "gzip";
  std::string encoding = "json";
  bool use_native_compression = false;
  bool disable_metadata_ingestion = false;
  std::optional<config::v2::PathPrefix> path_prefix;
};
// The parameters of a destination, defaults applied.
ArchiveKeyParams ArchiveKeyOf(const config::v2::Destination& d);
// "%s|%s|%s|%v|%v", and "|" with the serialised path prefix when there is one.
std::string ToArchiveDestinationKey(const ArchiveKeyParams& p);
// The first five parts; "failed to parse archive destination key, it should have at least 4
// divisions", "failed to parse use native compression, err: %v" and "failed to parse disable
// metadata ingestion, err: %v".
Result<ArchiveKeyParams> ParseArchiveDestinationKey(std::string_view key);

struct ArchiveGroup {
  ArchiveKeyParams params;
  PusherMap pushers;  // by destination name; absent pushers are left out
};
struct ArchiveGroups {
  std::map<std::string, ArchiveGroup> plain;        // by key
  std::map<std::string, ArchiveGroup> path_prefix;  // by key
  PusherMap archiver_forwarding;                    // outside archiver mode
};
// Every archive destination of the configuration, with the run's pushers of those names.
ArchiveGroups GroupArchives(const config::v2::Config& cfg, const PusherMap& pushers,
                            std::string_view agent_mode);

struct WorkflowArchiveRequest {
  const config::v2::WorkflowConfig& workflow;
  const ArchiveGroups& groups;
  const config::v2::Config& cfg;
  const archive::WriterView& rt;
  std::string agent_mode;
  runtime::StopRegister& stoppers;
  // Makes the fan-out over a group's pushers that the workflow names.
  MultiPusherFactory multi_pusher;
  std::shared_ptr<model::EventManager> events;
  const Context& ctx;
};
struct WorkflowArchives {
  bool enabled = false;  // the workflow's CustomerArchiveEnabled
  std::vector<workflow::ptypes::ObservationWriterAndArchiveConf> writers;
};
// The workflow's archive writers and reporters (priority 1) over their fan-outs (priority 0),
// all started and registered; none in aggregator mode.
Result<WorkflowArchives> BuildWorkflowArchives(const WorkflowArchiveRequest& req);

}  // namespace fq::agent
