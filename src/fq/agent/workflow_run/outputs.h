// The outputs of a workflow run: the triggers, streams and archives its workflows refer to, the
// notifier and destination types a document may name, the views the run's destinations and
// notifiers are made from, and the run's notifier, pusher and threshold maps with its archive
// destinations grouped.
//
//   OutputTypes types;
//   if (auto r = RegisterOutputTypes({}, {}, types); !r) return r;
//   auto views = PrepareWorkflowOutputs(env, facts, cfg, filter, health, events, settings);
//   auto outputs = BuildOutputMaps(ctx, env.stoppers, cfg, facts.mode, *views, types, false);
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "fq/agent/workflow_run/archives.h"
#include "fq/agent/workflow_run/facts.h"
#include "fq/agent/workflow_run/fan_outs.h"
#include "fq/base/context.h"
#include "fq/base/duration.h"
#include "fq/base/error.h"
#include "fq/config/v2/config.h"
#include "fq/model/pipeline_def.h"
#include "fq/model/records.h"
#include "fq/output/destination_registry.h"
#include "fq/output/notify/registry.h"
#include "fq/output/notify/view.h"
#include "fq/output/streamer.h"

namespace fq::model {
class EventManager;
class HealthManager;
}  // namespace fq::model
namespace fq::net {
class HttpServerComponent;
}

namespace fq::agent {

// The triggers, streams and archives the filtered workflows refer to, each once; a processor
// builds no notifiers. "Destination %q is referred by workflow %q but not defined. Will ignore
// it" for a name nothing defines.
config::v2::Output GetApplicableOutputs(const config::v2::Config& cfg,
                                        const model::WorkflowFilter& filter,
                                        std::string_view agent_mode, runtime::Logger& logger);

// Every destination type a workflow document may name: the destinations' own, the port family
// and the archives.
Result<void> RegisterWorkflowDestinations(output::WorkflowDestinationRegistry& types);

using RegisterNotifiersFunc = std::function<Result<void>(output::NotifierRegistry&)>;
using RegisterDestinationsFunc = std::function<Result<void>(output::WorkflowDestinationRegistry&)>;

// The notifier and destination types the run's document may name.
struct OutputTypes {
  output::NotifierRegistry notifiers{"notifier"};
  output::WorkflowDestinationRegistry destinations{"destination"};
};
// `register_notifiers` (output::notify::RegisterNotifiers when empty) fills the notifiers,
// `register_destinations` (RegisterWorkflowDestinations when empty) the destinations.
Result<void> RegisterNotifierTypes(const RegisterNotifiersFunc& register_notifiers,
                                   output::NotifierRegistry& types);
Result<void> RegisterDestinationTypes(const RegisterDestinationsFunc& register_destinations,
                                      output::WorkflowDestinationRegistry& types);
Result<void> RegisterOutputTypes(const RegisterNotifiersFunc& register_notifiers,
                                 const RegisterDestinationsFunc& register_destinations,
                                 OutputTypes& types);

// What building the outputs would refuse of their settings alone, with the build's texts
// ("failed to initialize output streams, err: %v"): a trigger whose type no notifier has, a
// stream or archive its destination type refuses.
Result<void> CheckTriggers(const config::v2::Output& applicable,
                           const output::NotifierRegistry& types);
Result<void> CheckDestinations(const config::v2::Output& applicable,
                               const output::WorkflowDestinationRegistry& types,
                               std::string_view agent_mode, bool config_test);

// What the output views take of the run's settings.
struct OutputSettings {
  std::string api_endpoint;
  bool running_config_test = false;
  Duration archive_flush_interval{0};
  int64_t archive_max_byte_limit = 0;
  int64_t capture_size = 0;
};

// The outputs the filtered workflows refer to and the views their destinations and notifiers
// are made from; in archiver mode the server the archive destinations with an `archiver`
// section serve their upload endpoints on, made and not started.
struct OutputViews {
  config::v2::Output applicable;
  output::StreamerView streamer;
  output::notify::IntegrationView notify;
  std::shared_ptr<net::HttpServerComponent> archiver_server;  // archiver mode only
};
Result<OutputViews> PrepareWorkflowOutputs(const RunEnv& env, const RunFacts& facts,
                                           const config::v2::Config& cfg,
                                           const model::WorkflowFilter& filter,
                                           std::shared_ptr<model::HealthManager> health,
                                           std::shared_ptr<model::EventManager> events,
                                           const OutputSettings& settings);

// What every workflow of the run picks its outputs from.
struct RunOutputs {
  PusherMap pushers;
  NotifierMap notifiers;
  std::map<std::string, model::ThresholdDef> thresholds;
  ArchiveGroups archives;
};
// The notifiers and pushers of the applicable outputs, registered with `stoppers` and the
// pushers started once all are built ("failed to initialize output streams, err: %v"), the
// thresholds ("failed to initialize thresholds, err: %v") and the archive destinations grouped.
// The process holder's backend pusher joins the pushers.
Result<RunOutputs> BuildOutputMaps(const Context& ctx, runtime::StopRegister& stoppers,
                                   const config::v2::Config& cfg, std::string_view agent_mode,
                                   const OutputViews& views, const OutputTypes& types,
                                   bool config_test);

}  // namespace fq::agent
