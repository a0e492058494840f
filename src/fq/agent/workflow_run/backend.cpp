/*
 * Brings up the backend side of a workflow run in three steps: read the organisation's preferences
 * and onboarding state, start the services, then start the archive of the organisation's logs. The
 * preferences from the first step decide what the later two switch on. Services reach one another
 * through the process holder and through pointers passed along, so their order matters: the loader
 * comes first, and the compaction client comes before the pusher and the self-log uploader. The
 * stop register takes them down by priority.
 */
#include "fq/agent/workflow_run/backend.h"

#include "fq/agent/services/organisation.h"
#include "fq/agent/services/backend_v0.h"
#include "fq/archive/pairs.h"
#include "fq/backend/columnfilter/filter.h"
#include "fq/backend/selfconfig/loader.h"
#include "fq/backend/selflog/uploader.h"
#include "fq/backend/throttle/manager.h"
#include "fq/base/format.h"
#include "fq/holders/process_runtime.h"
#include "fq/ingest/discovery/kubernetes/pod_counter.h"
#include "fq/metrics/report_interval.h"
#include "fq/model/backend_services.h"
#include "fq/model/masking.h"
#include "fq/model/pusher.h"
#include "fq/runtime/logger.h"
#include "fq/workflow/store/provider.h"

namespace fq::agent {

Result<WorkflowBackendStart> PrepareWorkflowBackend(const Context& ctx, runtime::Logger& logger,
                                                    const WorkflowBackendRequest& req) {
  WorkflowBackendStart out;
  // The disabled case returns before the admin check, so such a run may leave admin null and gets
  // the default result.
  if (!req.enabled) return out;
  if (req.admin == nullptr) return Errorf("the backend-enabled run needs an admin client");
  const runtime::Vars& vars = req.vars ? *req.vars : runtime::env::ProcessVars();
  Clock& clock = req.clock ? *req.clock : SystemClock();

  auto prefs = InitDataPreferencesV0(ctx, logger, true, *req.admin, req.data_preferences);
  if (!prefs) return std::unexpected(prefs.error());
  out.data_preferences = std::move(*prefs);

  // With onboarding disabled the check is skipped altogether, and rate_limiter stays null.
  // Otherwise a positive answer sets the flag, the source interval and the limiter together.
  if (!req.disable_onboarding &&
      CheckOnboarding(ctx, logger, *req.admin, req.agent_mode, vars, clock)) {
    out.onboarding = true;
    out.onboarding_source_interval = OnboardingSourceWait(vars);
    out.rate_limiter = std::make_shared<workflow::store::StaticRateLimitProvider>();
    logger.Info(
        "Agent is in onboarding state. Agent will run in onboarding state until next config "
        "reload");
  }
  return out;
}

Result<void> StartWorkflowBackendServices(const Context& ctx, holders::ProcessRuntime& holder,
                                          runtime::StopRegister& stoppers,
                                          const WorkflowBackendServicesRequest& req) {
  // Checked before anything is started, so this failure leaves the holder and the stop register as
  // they were.
  if (!req.logger || !req.events || !req.admin)
    return Errorf("the backend services need a logger, an event bus and an admin client");
  const runtime::Vars& vars = req.vars ? *req.vars : runtime::env::ProcessVars();
  Clock& clock = req.clock ? *req.clock : SystemClock();
  runtime::Logger& logger = *req.logger;

  // Self-configuration, and the two configurators that follow it.
  auto loader = std::make_shared<backend::selfconfig::SelfConfigurationLoader>(
      req.events, req.admin, logger, backend::selfconfig::CheckInterval(vars, logger),
      [&holder]() -> std::shared_ptr<model::ICompactorClient> {
        return holder.GetCompactorClient();
      },
      &clock);
  // The loader starts before Get is called, and that one result seeds both configurators below.
  // The callback given to it asks the holder on each call, because the compaction client is made
  // later; it captures the holder by reference, so the holder must outlive the loader.
  loader->Start(true);
  stoppers.Add(runtime::StopperOf(loader));
  holder.WithOptions({holders::WithSelfConfigurationLoader(loader)});
  auto self = loader->Get();
  logger.Debug("Self configuration: %+v", self);

  auto intervals = metrics::NewDefaultReportIntervalConfigurator(*req.events, logger, self);
  if (auto started = intervals->Start(ctx); !started) return started;
  // Each service is registered right after its start succeeds. If a later one fails, the caller
  // can still stop the earlier ones through the register.
  stoppers.Add(runtime::StopperOf(intervals));
  auto column_filter = backend::columnfilter::NewDefaultConfigurator(
      req.events, req.logger, req.dropped_columns, self.get());
  if (auto started = column_filter->Start(ctx); !started) return started;
  stoppers.Add(runtime::StopperOf(column_filter));
  holder.WithOptions({holders::WithMetricReportIntervalConfigurator(intervals)});

  // Throttle status.
  auto throttle = std::make_shared<backend::throttle::Manager>(
      ctx,
      backend::throttle::ThrottleView{
          .admin = req.admin, .health = req.health, .logger = &logger, .clock = &clock},
      "runner");
  if (auto started = throttle->Start(ctx); !started)
    return Errorf("failed to start throttle manager, err: %v", started.error());
  stoppers.Add(runtime::StopperOf(throttle));
  holder.WithOptions({holders::WithThrottleManager(throttle)});

  // The compaction client, which the backend pusher and the self-log uploader send through.
  CompactorClientV0Request compaction = req.compaction;
  // The request is const and the loader has only just been made, so a copy carries it. This is a
  // plain pointer that gives the client no ownership.
  compaction.loader = loader.get();
  // Has to come before the pusher and the uploader, as both fetch the client from the holder when
  // they are made.
  if (auto made = InitCompactorClientV0(ctx, compaction, holder, stoppers); !made)
    return std::unexpected(made.error());

  // The backend pusher over what the organisation ingests.
  backend::pusher::PusherView prt;
  prt.admin = req.admin;
  prt.events = req.events;
  prt.health = req.health;
  // The pusher shares the throttle manager and the loader made above, so both must exist by now.
  prt.throttle = throttle;
  prt.loader = loader;
  prt.logger = req.logger;
  prt.clock = &clock;
  prt.tag = req.facts.tag;
  prt.config_id = req.facts.config_id;
  prt.org_id = req.facts.org_id;
  prt.agent_mode = req.facts.mode;
  prt.host = req.facts.host;
  // The pusher stops after everything that pushes to it at its own stop: the reporters, the
  // backend archive's reporter (priority 1) and the fan-outs (priority 0, registered later).
  auto pusher =
      InitPusherV0(ctx, true, req.data_preferences, column_filter, stoppers,
                   holder.GetCompactorClient(), std::move(prt), vars, kBackendPusherStopPriority);
  // An error ends the start, but success with a null pusher is accepted: the holder then gets no
  // pusher and the pod counter is skipped, while the self-log uploader can still start.
  if (!pusher) return std::unexpected(pusher.error());
  if (*pusher) holder.WithOptions({holders::WithFqPusher(*pusher)});

  // Pods of this node, counted once the pod listener starts the counter.
  if (*pusher) {
    // The strategy is built on the pusher, which is why the counter depends on it. The counter
    // also follows the report intervals configured above.
    auto counter = std::make_shared<ingest::discovery::kubernetes::PodCounter>(
        ingest::discovery::kubernetes::PodCounterOptions{
            .tag = req.facts.tag,
            .config_id = req.facts.config_id,
            .strategy = std::make_shared<ingest::discovery::kubernetes::DefaultPodCounterStrategy>(
                *pusher, clock),
            .intervals = intervals,
            .logger = req.logger,
            .clock = &clock});
    // The counter is named after the configuration ID, which is the API key: the stop
    // register's lines show it masked.
    stoppers.Add(runtime::StopperOf(std::shared_ptr<model::PodCounter>(counter),
                                    "PodCounter-" + model::MaskAPIKey(req.facts.config_id)));
    holder.WithOptions({holders::WithPodCounter(counter)});
  }

  // The agent's own logs, when the organisation takes them.
  if (IngestsDataSet(req.data_preferences, model::dataset::kAgentSelfLog)) {
    backend::selflog::UploaderView srt;
    srt.admin = req.admin;
    srt.events = req.events;
    srt.health = req.health;
    srt.logger = req.logger;
    srt.loader = loader;
    srt.tag = req.facts.tag;
    srt.org_id = req.facts.org_id;
    srt.host = req.facts.host;
    srt.vars = &vars;
    srt.clock = &clock;
    auto uploader = std::make_shared<backend::selflog::SelfLogUploaderComponent>(
        std::move(srt), holder.GetCompactorClient());
    // A failed start is logged and the run goes on, unlike the services before it, and the
    // uploader is then not registered. Priority -1 stops it after the stages at 0 and 1, so it is
    // still running while they shut down.
    if (auto started = uploader->Start(ctx); started) {
      stoppers.Add(runtime::StopperOf(uploader), runtime::WithPriority(-1));
    } else {
      logger.Error("failed to start self log uploader, err: %v", started.error());
    }
  }
  return {};
}

Result<WorkflowBackendArchive> StartWorkflowBackendArchive(
    const Context& ctx, runtime::Logger& logger, runtime::StopRegister& stoppers,
    const WorkflowBackendArchiveRequest& req) {
  WorkflowBackendArchive out;
  // The pusher is tested for null before its store is asked for. When any condition fails the call
  // still succeeds, with enabled false and no writer or reporter, so callers must look at the
  // flag.
  out.enabled = req.enabled && req.pusher && req.pusher->GetArchiveStoreConf() &&
                IngestsDataSet(req.data_preferences, model::dataset::kArchive) &&
                req.agent_mode != model::kAgentModeAggregator &&
                req.agent_mode != model::kAgentModeArchiver;
  if (!out.enabled) return out;
  // Tested after the switch, so a run without a backend archive may leave both out.
  if (!req.admin || req.rt == nullptr)
    return Errorf("the backend archive needs an admin client and an archive runtime");

  auto search = req.admin->GetLogSearchSettings(ctx);
  if (!search) return Errorf("failed to get log search settings of the org, err: %v", search.error());
  logger.Debug("Log search settings: %v", *search);
  // An empty schema means the organisation has set none and is accepted. Any other value must
  // equal the schema the writer below is made with, or the run fails before a writer exists.
  if (!search->ArchivePayloadSchema.empty() &&
      search->ArchivePayloadSchema != model::kArchiveLogPayloadSchema) {
    return Errorf(
        "schema for log search settings is not currently supported, supported one is %s, current "
        "value is %s",
        model::kArchiveLogPayloadSchema, search->ArchivePayloadSchema);
  }
  // The format is fixed to gzip'd JSON here, and the reporter below is given the same two names,
  // so both places must change together.
  auto writer = archive::GetBinaryLogWriter(*req.rt, "", "json", "gzip", false,
                                            model::kArchiveLogPayloadSchema, true, true);
  if (!writer)
    return Errorf("failed to create encode/compress for backend archive destination, err: %v",
                  writer.error());
  out.writer = *writer;

  // The store may be gone since the switch was read: then the reporter keeps its defaults.
  const config::v2::FQSetting none;
  const config::v2::FQSetting& s = req.settings ? *req.settings : none;
  if (auto store = req.pusher->GetArchiveStoreConf()) {
    // The setting only decides the source; the value itself is read from rt. Interval and limit
    // are chosen separately: with just the interval configured, FlushInterval comes from rt and
    // MaxByteLimit from the store's SizeByte.
    if (s.ArchiveFlushInterval) {
      out.options.FlushInterval = req.rt->flush_interval;
    } else if (auto window = ParseDuration(store->Window); window) {
      out.options.FlushInterval = *window;
    }
    if (s.ArchiveMaxByteLimit) {
      out.options.MaxByteLimit = req.rt->max_byte_limit;
    } else if (auto size = ParseDecimalSize(store->SizeByte); size) {
      out.options.MaxByteLimit = *size;
    }
    // The two flush switches have no counterpart taken from the store, so they come from the
    // settings alone.
    out.options.FlushOnFQAC = s.GetArchiveFlushOnFQAC();
    out.options.FlushOnMetricFinding = s.GetArchiveFlushOnMetricFinding();
  }
  out.reporter = archive::NewArchiveReporter(*req.rt, "fq", req.pusher, out.writer, "json", "gzip",
                                             out.options);
  // The reporter is registered only once it has started. Its priority of 1 must stay above
  // kBackendPusherStopPriority, so that it stops while the pusher can still take its last archive.
  if (auto started = out.reporter->Start(ctx); !started) return std::unexpected(started.error());
  stoppers.Add(runtime::StopperOf(out.reporter), runtime::WithPriority(1));
  return out;
}

}  // namespace fq::agent
