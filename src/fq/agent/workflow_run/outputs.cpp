/*
 * Turns the destinations named by a run's workflows into working notifiers and pushers.
 * GetApplicableOutputs first narrows the configuration to the outputs in use, and the two check
 * functions can test that selection against the registered types. PrepareWorkflowOutputs gathers
 * the views that outputs are built from, and BuildOutputMaps then builds, registers for stopping
 * and starts them. The type registries must be filled before the checks or the build, as both look
 * types up there.
 */
#include "fq/agent/workflow_run/outputs.h"

#include <set>

#include "fq/agent/workflow_run/archiver_server.h"
#include "fq/agent/workflow_run/selection.h"
#include "fq/archive/destinations.h"
#include "fq/base/ascii.h"
#include "fq/base/format.h"
#include "fq/base/multierr.h"
#include "fq/destinations/register.h"
#include "fq/holders/process_runtime.h"
#include "fq/net/http_server.h"
#include "fq/runtime/logger.h"
#include "fq/workflow/adaptor/outputs.h"

namespace fq::agent {
namespace v2 = config::v2;

using runtime::StopperOf;

// The three groups go into the same registry in turn, and the first failure ends the sequence with
// the earlier groups already added.
Result<void> RegisterWorkflowDestinations(output::WorkflowDestinationRegistry& types) {
  if (auto r = destinations::Register({.workflow = &types}); !r) return r;
  if (auto r = workflow::adaptor::RegisterPortDestinations(types); !r) return r;
  return archive::RegisterDestinations(types);
}

v2::Output GetApplicableOutputs(const v2::Config& cfg, const model::WorkflowFilter& filter,
                                std::string_view agent_mode, runtime::Logger& logger) {
  v2::Output out;
  std::set<std::string> triggers, streams, archives;
  // Matches an entry by its name or its integration name and returns a pointer into the
  // configuration's own list, or null when nothing matches.
  const auto find = [](const auto& list, const std::string& name) -> decltype(&list[0]) {
    for (const auto& e : list)
      if (e.Name == name || e.IntegrationName == name) return &e;
    return nullptr;
  };
  for (const auto& [key, wf] : cfg.Workflows) {
    if (!PassesWorkflowFilter(filter, key)) continue;
    for (const auto& d : wf.Destinations) {
      // A processor does not look at triggers, so a name found only among them goes on through
      // streams and archives to the warning below.
      if (agent_mode != model::kAgentModeProcessor) {
        if (const auto* t = find(cfg.Outputs.Triggers, d)) {
          // The set keeps a destination named by several workflows from being added again:
          // workflows with t1, s1 and with s1 give one trigger and one stream. The continue
          // applies to repeats too, so a name is settled by the first kind that has it: trigger,
          // then stream, then archive.
          if (triggers.insert(d).second) out.Triggers.push_back(*t);
          continue;
        }
      }
      if (const auto* s = find(cfg.Outputs.Streams, d)) {
        if (streams.insert(d).second) out.Streams.push_back(*s);
        continue;
      }
      if (const auto* a = find(cfg.Outputs.Archives, d)) {
        if (archives.insert(d).second) out.Archives.push_back(*a);
        continue;
      }
      logger.Warn("Destination %q is referred by workflow %q but not defined. Will ignore it", d,
                  key);
    }
  }
  return out;
}

Result<void> RegisterNotifierTypes(const RegisterNotifiersFunc& register_notifiers,
                                   output::NotifierRegistry& types) {
  // An empty function means the caller has no registration of its own, and the standard set is
  // used; a given one replaces that set entirely.
  return register_notifiers ? register_notifiers(types) : output::notify::RegisterNotifiers(types);
}

Result<void> RegisterDestinationTypes(const RegisterDestinationsFunc& register_destinations,
                                      output::WorkflowDestinationRegistry& types) {
  return register_destinations ? register_destinations(types) : RegisterWorkflowDestinations(types);
}

Result<void> RegisterOutputTypes(const RegisterNotifiersFunc& register_notifiers,
                                 const RegisterDestinationsFunc& register_destinations,
                                 OutputTypes& types) {
  if (auto r = RegisterNotifierTypes(register_notifiers, types.notifiers); !r) return r;
  return RegisterDestinationTypes(register_destinations, types.destinations);
}

// Only looks types up and creates no notifier. Errors are collected over all triggers, so a single
// check reports every unsupported type.
Result<void> CheckTriggers(const v2::Output& applicable, const output::NotifierRegistry& types) {
  multierr::Error errs;
  for (const auto& t : applicable.Triggers) {
    // The look-up is in lower case, so a type written "Email" is sought as "email", while the
    // message keeps the configured spelling.
    if (!types.Contains(ascii::ToLower(t.Type)))
      errs.Append(Errorf("failed to create notifier: %s, err: %v", t.Type,
                         Errorf("notifier type: %s is not supported", t.Type)));
  }
  if (auto e = errs.ErrorOrNil()) return Errorf("failed to initialize output streams, err: %v", *e);
  return {};
}

Result<void> CheckDestinations(const v2::Output& applicable,
                               const output::WorkflowDestinationRegistry& types,
                               std::string_view agent_mode, bool config_test) {
  // Only the mode and the test flag are filled in; the streamer view and the backend pusher that
  // BuildOutputMaps supplies are not set for a check.
  workflow::adaptor::OutputView ov;
  ov.agent_mode = std::string(agent_mode);
  ov.config_test = config_test;
  multierr::Error errs;
  for (const auto* list : {&applicable.Streams, &applicable.Archives}) {
    for (const auto& d : *list) {
      auto checked = workflow::adaptor::CheckPusher(types, ov, d);
      if (!checked) {
        errs.Append(Errorf("failed to create pusher: %s, err: %v", d.Type, checked.error()));
      }
    }
  }
  if (auto e = errs.ErrorOrNil()) return Errorf("failed to initialize output streams, err: %v", *e);
  return {};
}

Result<OutputViews> PrepareWorkflowOutputs(const RunEnv& env, const RunFacts& facts,
                                           const v2::Config& cfg,
                                           const model::WorkflowFilter& filter,
                                           std::shared_ptr<model::HealthManager> health,
                                           std::shared_ptr<model::EventManager> events,
                                           const OutputSettings& settings) {
  auto& holder = holders::ProcessRuntime::Process();
  OutputViews views;
  views.applicable = GetApplicableOutputs(cfg, filter, facts.mode, *env.logger);
  output::StreamerView& out = views.streamer;
  out.logger = env.logger;
  // Copied here because the notifier view below needs the manager as well; that later use moves
  // it, so reversing the two would leave this field null.
  out.health_manager = health;
  out.report_interval = holder.GetReportIntervalConfigurator();
  out.fq_pusher = holder.FQPusher();
  out.tag = facts.tag;
  out.config_id = facts.config_id;
  out.org_id = facts.org_id;
  out.agent_mode = facts.mode;
  out.running_config_test = settings.running_config_test;
  out.host_name = facts.host;
  out.api_endpoint = settings.api_endpoint;
  // The clock and the variables are held by plain pointer in the views, so what env refers to must
  // outlive them.
  out.clock = &env.clock;
  out.vars = &env.vars;
  out.archive_flush_interval = settings.archive_flush_interval;
  out.archive_max_byte_limit = settings.archive_max_byte_limit;
  auto archiver_server = NewArchiverServer(cfg, facts.mode, env.vars);
  if (!archiver_server) return std::unexpected(archiver_server.error());
  views.archiver_server = *archiver_server;
  // A plain pointer into the server that views.archiver_server holds. Anyone who copies the
  // streamer view must keep that server alive too; it is null when no server was made.
  out.archiver_server = views.archiver_server ? &views.archiver_server->server() : nullptr;

  output::notify::IntegrationView& nv = views.notify;
  nv.tag = facts.tag;
  nv.config_id = facts.config_id;
  nv.org_id = facts.org_id;
  nv.host = facts.host;
  nv.health_manager = std::move(health);
  nv.admin_client = holder.FQClient();
  nv.event_manager = std::move(events);
  nv.logger = env.logger;
  nv.clock = &env.clock;
  nv.capture_size = settings.capture_size;
  nv.suppression_mode = env.vars.Get("FQ_SUPPRESSION_MODE");
  nv.default_suppression_window = env.vars.Get("FQ_DEFAULT_SUPPRESSION_WINDOW");
  return views;
}

Result<RunOutputs> BuildOutputMaps(const Context& ctx, runtime::StopRegister& sr,
                                   const v2::Config& cfg, std::string_view agent_mode,
                                   const OutputViews& views, const OutputTypes& types,
                                   bool config_test) {
  RunOutputs out;
  auto notifiers =
      workflow::adaptor::GetNotifierMap(types.notifiers, views.notify, views.applicable);
  // Registered before the error is examined, because the result can carry both: notifiers that
  // were made before another one failed still get their stop.
  for (const auto& [n, notifier] : notifiers.notifiers) sr.Add(StopperOf(notifier));
  out.notifiers = std::move(notifiers.notifiers);
  if (notifiers.error)
    return Errorf("failed to initialize output streams, err: %v", *notifiers.error);
  workflow::adaptor::OutputView ov;
  ov.output = views.streamer;
  ov.agent_mode = std::string(agent_mode);
  ov.config_test = config_test;
  ov.backend_pusher = holders::ProcessRuntime::Process().FQPusher();
  auto pushers = workflow::adaptor::GetPusherMap(types.destinations, ov, views.applicable);
  // The pushers follow the same order, stops first and the error after. The backend pusher is left
  // out because it comes from the process holder and was not made here, so stopping it is not this
  // register's task.
  for (const auto& [n, p] : pushers.pushers)
    if (n != workflow::adaptor::kBackendPusherName) sr.Add(StopperOf(p), runtime::WithPriority(0));
  out.pushers = std::move(pushers.pushers);
  if (pushers.error) return Errorf("failed to initialize output streams, err: %v", *pushers.error);
  // Started only once all are built; one that does not start fails the run the way a failed
  // build does, and the stop register stops what was made.
  if (auto failed = workflow::adaptor::StartPushers(ctx, out.pushers, views.applicable))
    return Errorf("failed to initialize output streams, err: %v", *failed);
  // Thresholds are read from the whole configuration, not from the filtered outputs.
  auto thresholds = workflow::adaptor::GetThresholdMap(cfg.Thresholds);
  if (!thresholds) return Errorf("failed to initialize thresholds, err: %v", thresholds.error());
  out.thresholds = std::move(*thresholds);
  // Groups the finished pushers, so it has to come after out.pushers has been filled.
  out.archives = GroupArchives(cfg, out.pushers, agent_mode);
  return out;
}

}  // namespace fq::agent
