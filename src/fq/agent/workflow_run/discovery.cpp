/*
 * Assembles source discovery for a run in stages. StartRunDiscovery makes the attribute provider,
 * the detector that reads it, the pod listener and the health forwarder, but leaves the detector
 * idle. StartRunSourceDetector later sets it going, once there is a pipeline manager to act as its
 * controller. RunWatchMasterParams and RunWorkflowSources gather what the watch master needs from
 * the process holder and the configuration. Small adapters in between delay the look-up of the
 * aggregator client and keep the detector from owning the manager.
 */
#include "fq/agent/workflow_run/discovery.h"

#include "fq/agent/services/pods.h"
#include "fq/base/format.h"
#include "fq/graph/processors/enrichment/cloud_clients.h"
#include "fq/holders/aggregator_views.h"
#include "fq/model/records.h"
#include "fq/stats/health/forwarder.h"

namespace fq::agent {

namespace {

// The holder's aggregator client of the moment: the run installs it after the detector and
// the watch master's parameters are made.
class HolderDetectionAnnouncer final : public ingest::detection::Announcer {
 public:
  Result<void> AddPipelineDef(const Context& ctx,
                              const ingest::detection::Announcement& a) override {
    // Looked up on each call and not kept in a member, so a client installed after this object was
    // made is still found. Until then the announcement fails with an error and the null client is
    // not used.
    auto client = holders::ProcessRuntime::Process().GetAggregatorClient();
    if (!client) return Errorf("no aggregator client");
    return holders::NewDetectionAnnouncer(client)->AddPipelineDef(ctx, a);
  }
  Result<void> RemovePipelineDef(const Context& ctx,
                                 const ingest::detection::Announcement& a) override {
    auto client = holders::ProcessRuntime::Process().GetAggregatorClient();
    if (!client) return Errorf("no aggregator client");
    return holders::NewDetectionAnnouncer(client)->RemovePipelineDef(ctx, a);
  }
};

// Follows the same late look-up as HolderDetectionAnnouncer. It is a separate class because the
// watch master has its own announcement type and interface, served by a different holder function.
class HolderWatcherAnnouncer final : public workflow::discovery::PipelineAnnouncer {
 public:
  Result<void> AddPipelineDef(const Context& ctx,
                              const workflow::discovery::Announcement& a) override {
    auto client = holders::ProcessRuntime::Process().GetAggregatorClient();
    if (!client) return Errorf("no aggregator client");
    return holders::NewWatcherAnnouncer(client)->AddPipelineDef(ctx, a);
  }
  Result<void> RemovePipelineDef(const Context& ctx,
                                 const workflow::discovery::Announcement& a) override {
    auto client = holders::ProcessRuntime::Process().GetAggregatorClient();
    if (!client) return Errorf("no aggregator client");
    return holders::NewWatcherAnnouncer(client)->RemovePipelineDef(ctx, a);
  }
};

// The manager as the detector's controller, held weakly: the manager holds the detector as its
// source generator, and neither may keep the other after the run.
class WeakController final : public model::PipelineController {
 public:
  explicit WeakController(std::weak_ptr<model::PipelineController> c) : c_(std::move(c)) {}
  Result<std::shared_ptr<model::MessageChannel>> Add(const model::PipelineDef& def) override {
    // The locked pointer keeps the manager alive until the call returns. Once the manager is gone,
    // Add and CreateIngester report an error.
    auto c = c_.lock();
    if (!c) return Errorf("the pipeline manager has ended");
    return c->Add(def);
  }
  Result<std::shared_ptr<model::Ingester>> CreateIngester(
      const model::PipelineDef& def, std::shared_ptr<model::MessageChannel> messages) override {
    auto c = c_.lock();
    if (!c) return Errorf("the pipeline manager has ended");
    return c->CreateIngester(def, std::move(messages));
  }
  void Remove(const model::PipelineDef& def) override {
    // There is no result to report a failure through, so a removal after the manager's end does
    // nothing.
    if (auto c = c_.lock()) c->Remove(def);
  }

 private:
  std::weak_ptr<model::PipelineController> c_;
};

// Holds a share of the detector, so the detector still exists when the register stops it, even if
// the caller has let go of its own pointer.
class DetectorStopper final : public runtime::Stopper {
 public:
  explicit DetectorStopper(std::shared_ptr<ingest::detection::DynamicSourceDetector> d)
      : d_(std::move(d)) {}
  std::string Name() const override { return d_->Name(); }
  Result<void> Stop(const Context& ctx) override { return d_->Stop(ctx); }

 private:
  std::shared_ptr<ingest::detection::DynamicSourceDetector> d_;
};

}  // namespace

Result<std::shared_ptr<ingest::detection::DynamicSourceDetector>> NewRunSourceDetector(
    const RunDetectorRequest& r) {
  ingest::detection::DetectorRuntime rt;
  rt.logger = r.logger;
  rt.clock = r.clock;
  rt.attributes = r.attributes;
  rt.events = r.events;
  rt.host = r.host;
  rt.tag = r.tag;
  rt.processor = r.agent_mode == model::kAgentModeProcessor;
  // Only a processor gets an announcer; in the other modes the field keeps the value
  // DetectorRuntime gives it.
  if (rt.processor) rt.aggregator = std::make_shared<HolderDetectionAnnouncer>();
  ingest::detection::DetectorOptions options;
  // Zero or a negative value means "not set" and keeps the DetectorOptions default.
  // StartRunDiscovery passes its eviction explicitly, so the request's own 15 minutes do not apply
  // there: an eviction of 0 ends at the options' default, one of 5 minutes is used as given.
  if (r.time_to_live > Duration::zero()) options.time_to_live = r.time_to_live;
  return ingest::detection::NewDynamicSourceDetector(std::move(rt), options);
}

void StartRunSourceDetector(const std::shared_ptr<ingest::detection::DynamicSourceDetector>& d,
                            std::shared_ptr<model::PipelineController> manager,
                            runtime::StopRegister& run_register) {
  // The manager argument is released when this function returns and the wrapper holds it only
  // weakly, so the caller must keep its own reference for as long as detected sources are to
  // become pipelines.
  d->Start(std::make_shared<WeakController>(manager));
  run_register.Add(std::make_shared<DetectorStopper>(d));
}

workflow::discovery::WatchMasterParams RunWatchMasterParams(
    holders::ProcessRuntime& holder, const std::string& host, runtime::StopRegister& run_register,
    std::shared_ptr<const workflow::adaptor::View> adaptor, bool granular_incoming_metrics,
    const runtime::Vars& vars, std::shared_ptr<const ingest::file::ReadProgress> read_progress,
    std::shared_ptr<const ingest::discovery::StrategyTables> strategies) {
  workflow::discovery::WatchMasterParams wp;
  wp.rt.run = holder.Services();
  wp.rt.attributes = holder.GetAttributeProvider();
  wp.rt.host = host;
  wp.rt.pod_listener = holder.GetPodListener();
  wp.rt.pod_counter = holder.GetPodCounter();
  // Kept as a plain pointer, like run_register below, so both must outlive these parameters and
  // whatever goes on using them.
  wp.rt.vars = &vars;
  wp.rt.read_progress = std::move(read_progress);
  wp.rt.strategies = std::move(strategies);
  wp.rt.aggregator = std::make_shared<HolderWatcherAnnouncer>();
  // The holder is asked once, here. The callback captures the generator it finds; with none
  // installed yet, register_pipeline_defs stays as it was and a later generator is not picked up.
  // The run's detector therefore has to be in the holder before this call.
  if (auto generator = holder.GetDynamicSourceGenerator()) {
    wp.rt.register_pipeline_defs = [generator](const std::vector<model::PipelineDef>& defs) {
      return generator->RegisterPipelineDefs(defs);
    };
  }
  // Only the exact text "1" switches this on; "true" leaves it off.
  wp.rt.parent_controllers = vars.Get("FQ_ENABLE_PARENT_K8S_CONTROLLER_DISCOVERY") == "1";
  // Wraps a client factory in a function that makes the client when called, not now. A failure to
  // make one comes back as that call's error, and a client that was made is handed over under its
  // MetadataGetter base.
  const auto getter = [](graph::processors::enrichment::MetadataClientFactory make) {
    return [make = std::move(make)]() -> Result<std::shared_ptr<expr::MetadataGetter>> {
      auto made = make();
      if (!made) return std::unexpected(made.error());
      return std::shared_ptr<expr::MetadataGetter>(std::move(*made));
    };
  };
  platform::cloud::EC2Settings ec2;
  ec2.session.logger = holder.Services().logger;
  wp.rt.cloud.ec2 = getter(graph::processors::enrichment::EC2ClientFactory(ec2));
  wp.rt.cloud.gcp =
      getter(graph::processors::enrichment::GCPClientFactory(platform::cloud::GCPSettings()));
  // The clients are passed around as MetadataGetter, so the cast finds out whether this one is a
  // MetadataClient that can be stopped; other getters are left alone.
  wp.rt.cloud.forget = [](expr::MetadataGetter& client) {
    if (auto* c = dynamic_cast<graph::processors::enrichment::MetadataClient*>(&client)) c->Stop();
  };
  // One pair of cloud clients for every watcher of the run: each reads the instance's metadata
  // and tags once, not once per discovered input.
  wp.rt.enricher = std::make_shared<ingest::enrichment::Enricher>(
      ingest::enrichment::EnricherRuntime{.logger = wp.rt.run.logger.get(),
                                          .clock = wp.rt.run.clock,
                                          .attributes = nullptr,
                                          .cloud = wp.rt.cloud});
  wp.run_register = &run_register;
  wp.events = holder.GetEventManager();
  wp.adaptor = std::move(adaptor);
  wp.granular_incoming_metrics = granular_incoming_metrics;
  return wp;
}

workflow::discovery::WorkflowSources RunWorkflowSources(
    const config::v2::Config& cfg, const config::v2::WorkflowConfig& workflow,
    const std::vector<config::v2::Inputs>& inputs, std::vector<model::PipelineDef> defs,
    std::shared_ptr<workflow::discovery::PipelineQueue> output) {
  workflow::discovery::WorkflowSources sources;
  sources.workflow = workflow.Name;
  sources.output = std::move(output);
  sources.defs = std::move(defs);
  // The document gets the rules, filters and conditions of the whole configuration, not just those
  // this workflow refers to, while the inputs are the list the caller chose.
  auto doc = std::make_shared<workflow::discovery::WorkflowDocument>();
  doc->workflow = workflow;
  doc->rules = cfg.ProcessingRules;
  doc->inputs = inputs;
  doc->filters = cfg.Filters;
  doc->conditions = cfg.WorkflowConditions;
  sources.document = std::move(doc);
  return sources;
}

Result<RunDiscovery> StartRunDiscovery(const RunEnv& env, const RunFacts& facts,
                                       std::shared_ptr<model::EventManager> events,
                                       Duration detection_eviction,
                                       std::shared_ptr<model::PodListener> pods) {
  RunDiscovery d;
  ingest::attributes::ProviderOptions ao;
  ao.events = events;
  if (facts.mode == model::kAgentModeAggregator) ao.expire = std::chrono::minutes(40);
  d.attributes = ingest::attributes::NewProvider(*env.logger, env.clock, ao);
  // Registered before the detector is made, so that if the detector fails and this function
  // returns early, the register already knows the provider.
  env.stoppers.Add(runtime::StopperOf(d.attributes));
  // The values are matched to RunDetectorRequest by position. Host, tag and mode are all strings,
  // so swapping two of them, or reordering the struct's fields, would still compile.
  auto detector = NewRunSourceDetector({env.logger.get(), &env.clock, d.attributes, events,
                                        facts.host, facts.tag, facts.mode, detection_eviction});
  if (!detector)
    return Errorf("failed to initialize dynamic source generator, err: %v", detector.error());
  d.detector = *detector;
  // Inside a cluster the run follows the node's pods (the enrichment of pod sources, the pod
  // counter); the listener watches only while a subscriber needs it.
  d.pods = pods ? std::move(pods)
                : NewRunPodListener(runtime::env::Lookup("KUBERNETES_SERVICE_HOST").has_value(), {},
                                    std::move(events), env.logger, env.vars, env.clock);
  // A listener passed in by the caller is registered in the same way as one made here, so the
  // run's register stops it too.
  env.stoppers.Add(runtime::StopperOf(d.pods, Sprintf("PodListener-%s", "fq-agent")));
  d.forwarder = std::make_shared<stats::health::Forwarder>(*env.logger);
  return d;
}

}  // namespace fq::agent
