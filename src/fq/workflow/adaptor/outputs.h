// The output maps of a workflow run: the destinations, notifiers and thresholds its workflows
// name, each keyed by the configured name. Destinations and notifiers are built by the
// constructors their modules register by type; every entry is attempted before one joined
// error is returned, so a failing destination leaves the others built.
//
//   auto notifiers = adaptor::GetNotifierMap(notifier_types, notify_view, selected);
//   auto pushers = adaptor::GetPusherMap(destination_types, output_view, selected);
//   if (pushers.error) ...   // "failed to initialize output streams, err: %v"
//   auto failed = adaptor::StartPushers(ctx, pushers.pushers, selected);   // the same wording
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/context.h"
#include "fq/base/error.h"
#include "fq/base/value.h"
#include "fq/config/v2/outputs.h"
#include "fq/config/v2/rules.h"
#include "fq/config/v2/workflows.h"
#include "fq/model/notification.h"
#include "fq/model/notifier.h"
#include "fq/model/pipeline_def.h"
#include "fq/model/pusher.h"
#include "fq/output/destination_registry.h"
#include "fq/output/notify/registry.h"
#include "fq/output/streamer.h"

namespace fq::workflow::adaptor {

// The key of the backend pusher in the destination map.
inline constexpr std::string_view kBackendPusherName = "###FernQuillBackendPusherName###";

// The run's destinations and notifiers by configured name.
using PusherMap = std::map<std::string, std::shared_ptr<model::StoppablePusher>>;
using NotifierMap = std::map<std::string, std::shared_ptr<model::StoppableNotifier>>;

// What the destination factory reads of the run.
struct OutputView {
  output::StreamerView output;  // handed to every constructor
  std::string agent_mode = "standalone";
  bool config_test = false;
  // Stored under kBackendPusherName; the map has no such entry when absent.
  std::shared_ptr<model::StoppablePusher> backend_pusher;
};

// The settings a destination's constructor receives: the destination's own keys, completed
// with what the factory decides ("name", the alert switches), and the features it is built
// with ("archive" for the archive kinds).
struct DestinationArgs {
  model::Features features;
  std::string name;
  Value settings;
};
// The destination types this factory knows, in lower case: the archive kinds, the stream
// kinds and the port family.
// The destination types of a workflow document: archives and streams.
const std::set<std::string, std::less<>>& ArchiveTypes();
const std::set<std::string, std::less<>>& StreamTypes();

bool KnownDestinationType(std::string_view lower_type);
// All of them.
std::vector<std::string> KnownDestinationTypes();

Result<DestinationArgs> PrepareDestination(const OutputView& view,
                                           const config::v2::Destination& destination);

// The pusher of one destination, built and not started. "unknown streaming pusher type %q for
// config" for a type no row names; a known type whose constructor `types` lacks fails with the
// registry's own error.
Result<std::shared_ptr<model::StoppablePusher>> CreatePusher(
    const output::WorkflowDestinationRegistry& types, const OutputView& view,
    const config::v2::Destination& destination);

// What CreatePusher would refuse from the destination's settings alone (its preparation, its
// type, the port family's settings), without building it.
Result<void> CheckPusher(const output::WorkflowDestinationRegistry& types, const OutputView& view,
                         const config::v2::Destination& destination);

struct PusherMapResult {
  PusherMap pushers;
  std::optional<Error> error;  // "failed to create pusher: %s, err: %v" per failure, joined
};
PusherMapResult GetPusherMap(const output::WorkflowDestinationRegistry& types,
                             const OutputView& view, const config::v2::Output& outputs);

// Starts every pusher of the map that `outputs` names with the run's context; the backend
// pusher is the process's and is left alone. "failed to create pusher: %s, err: %v" per pusher
// that does not start, joined; the others are started all the same, and the map's owner stops
// them all.
std::optional<Error> StartPushers(const Context& ctx, const PusherMap& pushers,
                                  const config::v2::Output& outputs);

// The notification settings of a trigger.
model::TriggerNotificationDef FromTriggerToTriggerNotificationDef(const config::v2::Trigger& t);

struct NotifierMapResult {
  NotifierMap notifiers;
  std::optional<Error> error;  // "failed to create notifier: %s, err: %v" per failure, joined
};
NotifierMapResult GetNotifierMap(const output::NotifierRegistry& types,
                                 const output::notify::IntegrationView& view,
                                 const config::v2::Output& outputs);

// Name -> definition, the type lower-cased; a pattern that does not compile fails the whole
// map with "failed to compile metric_name_pattern %q of threshold %s, err: %v".
Result<std::map<std::string, model::ThresholdDef>> GetThresholdMap(
    const std::vector<config::v2::AdvancedThreshold>& thresholds);

// The port family's constructors ("fqport", "fluentd", "graylog", "observeinc").
Result<void> RegisterPortDestinations(output::WorkflowDestinationRegistry& types);

}  // namespace fq::workflow::adaptor
