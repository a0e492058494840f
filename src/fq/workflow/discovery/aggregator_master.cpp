/*
 * Turns the pipeline announcements that arrive as bus events into add and remove operations on the
 * outputs of this run's workflows. Add first stores a workflow's configuration; ProcessEvent then
 * picks a handler, Locate rebuilds the logical source and its pipeline definitions from that
 * configuration, and a count per logical group and workflow decides whether anything is sent.
 * Several announced sources can share one logical group, so pipelines go out with the first and
 * are withdrawn with the last, while mapping events are emitted for each source. details_ and
 * logical_ have separate locks, and cancelling stop_ctx_ releases handlers blocked in Send.
 */
#include "fq/workflow/discovery/aggregator_master.h"

#include "aggregator.pb.h"
#include "fq/base/format.h"
#include "fq/model/proto_convert.h"

namespace fq::workflow::discovery {

namespace {

std::vector<model::DroppedColumn> DefaultDroppedColumns() {
  std::vector<model::DroppedColumn> out;
  for (const char* name : {"docker_id", "pod_name", "pod_id", "labels.*", "annotations.*"}) {
    out.push_back(model::DroppedColumn{name, {}, {}});
  }
  return out;
}

// Replaces each comma, so "a,b" becomes "a##b"; other characters pass unchanged.
std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == ',') {
      out += "##";
    } else {
      out += c;
    }
  }
  return out;
}

std::map<std::string, std::string> Tags(const ::aggregator::TagsData& t) {
  return {t.tags().begin(), t.tags().end()};
}

}  // namespace

AggregatorWatchMaster::AggregatorWatchMaster(AggregatorMasterRuntime rt,
                                             runtime::StopRegister& register_)
    : rt_(std::move(rt)), sr_(register_) {
  columns_ = std::make_unique<backend::columnfilter::MetricColumnFilter>(
      rt_.rt.Logger(), rt_.granular_incoming_metrics ? std::vector<model::DroppedColumn>{}
                                                     : DefaultDroppedColumns());
  auto [ctx, cancel] = WithCancel(Background(rt_.rt.GetClock()));
  stop_ctx_ = ctx;
  cancel_ = cancel;
}

AggregatorWatchMaster::~AggregatorWatchMaster() {
  if (cancel_) cancel_();
}

// Must run before events for the workflow arrive, as Locate fails for a name it does not find.
// Adding the same name again replaces the entry, while a handler that already holds the old Detail
// keeps it alive through its shared pointer.
Result<void> AggregatorWatchMaster::Add(const WorkflowSources& wf) {
  if (!wf.document) return Errorf("%s got workflow %s without its configuration", Name(), wf.workflow);
  auto detail = std::make_shared<Detail>();
  detail->doc = *wf.document;
  // The name under which the workflow is registered wins over the one in the document, so
  // generated definitions carry the name that requests look up.
  detail->doc.workflow.Name = wf.workflow;
  detail->output = wf.output;
  detail->attributes = rt_.rt.attributes;
  std::unique_lock lock(details_mu_);
  details_[wf.workflow] = std::move(detail);
  return {};
}

Result<void> AggregatorWatchMaster::Stop(const Context&) {
  EndSends();
  return {};
}

void AggregatorWatchMaster::EndSends() {
  bool expected = false;
  if (stopped_.compare_exchange_strong(expected, true)) {
    cancel_();
    rt_.rt.Logger().Debug("%s stopped", Name());
  }
}

int64_t AggregatorWatchMaster::Count(const std::string& group, const std::string& workflow) const {
  std::lock_guard lock(logical_mu_);
  auto it = logical_.find(group);
  if (it == logical_.end()) return 0;
  auto w = it->second.find(workflow);
  return w == it->second.end() ? 0 : w->second;
}

// Rewrites a processor's source as the aggregator's own: sources from hosts "p1" and "p2" both get
// this run's host, so the host no longer tells them apart. The "logicalSource" tag fills
// LogicalSource only when the source leaves it empty, and the parent is passed without tags.
model::SourceDef AggregatorWatchMaster::ToLogicalSource(
    const model::SourceDef& def, const std::map<std::string, std::string>* tags) const {
  model::SourceDef out = def;
  if (out.LogicalSource.empty() && tags) {
    if (auto it = tags->find("logicalSource"); it != tags->end()) out.LogicalSource = it->second;
  }
  out.EscapedLogicalSource = Escape(out.LogicalSource);
  out.EscapedParentLogicalSource = Escape(out.ParentLogicalSource);
  out.Host = rt_.rt.host;
  out.AgentMode = rt_.rt.run.settings ? rt_.rt.run.settings->EffectiveAgentMode()
                                      : std::string(model::kAgentModeAggregator);
  return out;
}

std::vector<model::PipelineDef> AggregatorWatchMaster::GeneratePipelineDefs(
    const model::SourceDef& logical, const model::SourceDef* parent, const Detail& d) const {
  const config::v2::WorkflowConfig& wf = d.doc.workflow;
  adaptor::FilterDefMap all;
  if (auto made = adaptor::CreateFilterDefs(*rt_.adaptor, d.doc.filters); made) {
    all = std::move(*made);
  } else {
    // Goes on with an empty filter map, so the definitions are still built but their Filters stay
    // empty.
    rt_.rt.Logger().Error("%s could not convert the filters of workflow %s, err: %v", Name(),
                          wf.Name, made.error());
  }
  const auto rules = adaptor::FromRuleMapToRuleDefs(*rt_.adaptor, wf, all, d.doc.rules);
  std::vector<model::FilterDef> filters;
  // A single Filter takes precedence: with Filter "f1" and Filters "f2", "f3" only f1 is used.
  // Names with no converted filter are skipped without a log line.
  if (!wf.Filter.empty()) {
    if (auto it = all.find(wf.Filter); it != all.end()) filters.push_back(it->second);
  } else {
    for (const auto& name : wf.Filters) {
      if (auto it = all.find(name); it != all.end()) filters.push_back(it->second);
    }
  }
  std::vector<model::WorkflowConditionDef> conditions;
  if (!d.doc.conditions.empty()) {
    // If two conditions share a name the later one is kept, and the result follows the order in
    // wf.Conditions.
    std::map<std::string, const config::v2::WorkflowCondition*> by_name;
    for (const auto& c : d.doc.conditions) by_name[c.Name] = &c;
    for (const auto& name : wf.Conditions) {
      if (auto it = by_name.find(name); it != by_name.end()) {
        conditions.push_back({it->second->Name, it->second->Type});
      }
    }
  }
  std::vector<model::PipelineDef> out;
  for (const auto& rule : rules) {
    model::PipelineDef p;
    p.Workflow = wf.Name;
    p.Filters = filters;
    p.WorkflowConditions = conditions;
    p.Source = logical;
    p.Rule = rule;
    p.AllFilterDefs = all;
    if (parent) p.ParentSource = std::make_shared<const model::SourceDef>(*parent);
    out.push_back(std::move(p));
  }
  return out;
}

Result<AggregatorWatchMaster::Located> AggregatorWatchMaster::Locate(
    const std::string& workflow, const ::aggregator::SourceDef& source,
    const ::aggregator::SourceDef* parent, const std::map<std::string, std::string>& tags) const {
  Located out;
  {
    // The lock covers only the lookup; the shared pointer keeps the configuration alive while
    // definitions are built outside it, so Add is not held up.
    std::shared_lock lock(details_mu_);
    auto it = details_.find(workflow);
    if (it == details_.end()) return Errorf("%s couldn't find workflow %s", Name(), workflow);
    out.detail = it->second;
  }
  out.announced = model::SrcDefFromProto(source);
  std::optional<model::SourceDef> logical_parent;
  if (parent) logical_parent = ToLogicalSource(model::SrcDefFromProto(*parent), nullptr);
  out.logical = ToLogicalSource(out.announced, &tags);
  rt_.rt.Logger().Trace("%s found logical source with group name: %s, def: %+v", Name(),
                        out.logical.GroupName(), out.logical);
  out.defs = GeneratePipelineDefs(out.logical, logical_parent ? &*logical_parent : nullptr,
                                  *out.detail);
  return out;
}

// Counts one more announced source for the logical group and workflow and tells whether that
// workflow already had an entry. The first source leaves a count of 1 and returns false, so the
// caller sends pipelines; a second leaves 2 and returns true. The announced name is only logged:
// the count is of calls, not of distinct names.
bool AggregatorWatchMaster::AddChanges(std::map<std::string, std::string> logical_tags,
                                       const std::string& workflow, const Detail& detail,
                                       const std::string& announced, const std::string& logical) {
  std::lock_guard lock(logical_mu_);
  auto group = logical_.find(logical);
  // Tags are registered once for a new logical group, whichever workflow comes first, and under
  // the lock so that two handlers cannot both find the group new. logical_tags was taken by value,
  // so dropping columns leaves the request untouched.
  if (group == logical_.end()) {
    group = logical_.emplace(logical, std::map<std::string, int64_t>{}).first;
    columns_->DropAttributeColumns(logical_tags, "");
    model::TagsData tags;
    tags.AddAll(logical_tags, "source");
    if (detail.attributes) detail.attributes->RegisterCustomTags(logical, tags);
  }
  auto it = group->second.find(workflow);
  const bool existed = it != group->second.end();
  const int64_t count = existed ? it->second : 0;
  rt_.rt.Logger().Trace(
      "workflow: %s, original src: %s, logical src: %s, existing logical src: %v, original "
      "source count for this workflow: %d",
      workflow, announced, logical, existed, count);
  group->second[workflow] = count + 1;
  return existed;
}

// The reverse of AddChanges: true means the pipelines must be withdrawn. A count of 2 becomes 1
// and returns false; a count of 1 erases the entry and returns true. An unknown logical group is
// logged and returns false, so nothing is sent.
bool AggregatorWatchMaster::RemoveChanges(const std::string& workflow,
                                          const std::string& announced,
                                          const std::string& logical) {
  std::lock_guard lock(logical_mu_);
  auto group = logical_.find(logical);
  if (group == logical_.end()) {
    rt_.rt.Logger().Error(
        "%s couldn't find logical source: %s in logicalSrcsSeen map which is unexpected for "
        "RemotePipelineDefRemovedEvent",
        Name(), logical);
    return false;
  }
  auto it = group->second.find(workflow);
  const bool existed = it != group->second.end();
  const int64_t count = existed ? it->second : 0;
  rt_.rt.Logger().Trace(
      "workflow: %s, original src: %s, logical src: %s, existing logical src: %v, original "
      "source count for this workflow: %d",
      workflow, announced, logical, existed, count);
  const int64_t left = count - 1;
  if (left <= 0) {
    group->second.erase(workflow);
    // An emptied group must go too, or the next AddChanges would take it for known and skip
    // registering its tags. The erase invalidates the iterator, so it comes last.
    if (group->second.empty()) {
      rt_.rt.Logger().Debug(
          "Logical source %s doesn't exist in any workflow. Removing it from internal map",
          logical);
      logical_.erase(group);
    }
    return true;
  }
  group->second[workflow] = left;
  rt_.rt.Logger().Trace(
      "%s got an event about original source: %s and workflow: %q being removed but "
      "corresponding logical source: %s still has reference count %d greater than 0. so not "
      "removing corresponding pipelines",
      Name(), announced, workflow, logical, left);
  return false;
}

void AggregatorWatchMaster::Emit(std::string_view type, const std::string& announced,
                                 const std::string& logical) {
  if (!rt_.events) return;
  model::EventData e;
  e.Type = std::string(type);
  e.Payload = std::map<std::string, std::string>{{announced, logical}};
  e.SyncMode = true;
  rt_.events->Emit(e);
}

bool AggregatorWatchMaster::Send(const Detail& d, model::PipelineOp op) {
  // Copied first because op is moved into the output below and the log line still needs both.
  const std::string name = op.Name();
  const std::string kind = op.Operation;
  // Ends when the run stops, so the RPC handler that delivered the event is let go.
  if (auto sent = d.output->Send(stop_ctx_, std::move(op)); !sent) {
    rt_.rt.Logger().Info("%s stopped before handing %s of %s to workflow %s", Name(), kind, name,
                         d.doc.workflow.Name);
    return false;
  }
  return true;
}

void AggregatorWatchMaster::OnAdded(const model::EventData& event) {
  const auto* req = event.Payload.As<rpc::v1::AddPipelineDefRequest>();
  if (!req) {
    rt_.rt.Logger().Error(
        "%s got a %s event with invalid payload type: %s, expected *svc.AddPipelineDefRequest",
        Name(), event.Type, event.Payload.TypeName());
    return;
  }
  auto located = Locate(req->workflow(), req->source(),
                        req->has_parent_source() ? &req->parent_source() : nullptr,
                        Tags(req->custom_tags()));
  if (!located) {
    rt_.rt.Logger().Error("%s failed to locate pipeline defs. wf: %s, src: %v, err: %s", Name(),
                          req->workflow(), req->source().ShortDebugString(), located.error());
    return;
  }
  const std::string announced = located->announced.GroupNameModeIndependent();
  const std::string logical = located->logical.GroupName();
  const bool existed =
      AddChanges({req->logical_source_tags().begin(), req->logical_source_tags().end()},
                 req->workflow(), *located->detail, announced, logical);
  // Emitted even when the workflow already had pipelines, since each processor source needs its
  // own mapping: a second source joining the same logical group gets a mapping but no new
  // pipelines.
  Emit(model::kLogicalSourceGroupMappingEvent, announced, logical);
  if (existed) return;
  rt_.rt.Logger().Debug("%s generated %d pipeline defs for logical src: %s, wf: %s", Name(),
                        located->defs.size(), logical, req->workflow());
  // Must come before the loop, which moves the definitions out. A failed registration is only
  // logged and the pipelines are still sent.
  if (rt_.rt.register_pipeline_defs) {
    if (auto r = rt_.rt.register_pipeline_defs(located->defs); !r) {
      rt_.rt.Logger().Warn("Failed to register pipeline defs, wf: %s, src: %v, err: %s",
                           req->workflow(), req->source().ShortDebugString(), r.error());
    }
  }
  for (auto& def : located->defs) {
    model::PipelineOp op;
    static_cast<model::PipelineDef&>(op) = std::move(def);
    op.Operation = std::string(model::kPipelineOpAdd);
    if (!Send(*located->detail, std::move(op))) return;
  }
}

void AggregatorWatchMaster::OnRemoved(const model::EventData& event) {
  const auto* req = event.Payload.As<rpc::v1::RemovePipelineDefRequest>();
  if (!req) {
    rt_.rt.Logger().Error(
        "%s got a %s event with invalid payload type: %s, expected *svc.RemovePipelineDefRequest",
        Name(), event.Type, event.Payload.TypeName());
    return;
  }
  // Builds the definitions again from the request and configuration, since those sent on add are
  // not kept; the request must lead to the same logical group, or the count is not found.
  auto located = Locate(req->workflow(), req->source(),
                        req->has_parent_source() ? &req->parent_source() : nullptr,
                        Tags(req->custom_tags()));
  if (!located) {
    rt_.rt.Logger().Error("%s failed to locate pipeline defs. wf: %s, src: %v, err: %s", Name(),
                          req->workflow(), req->source().ShortDebugString(), located.error());
    return;
  }
  const std::string announced = located->announced.GroupNameModeIndependent();
  const std::string logical = located->logical.GroupName();
  // The unmapping is per source and so precedes the count check; with other sources remaining, the
  // pipelines stay while this one loses its mapping.
  Emit(model::kLogicalSourceGroupUnmappingEvent, announced, logical);
  if (!RemoveChanges(req->workflow(), announced, logical)) return;
  rt_.rt.Logger().Debug(
      "%s is removing %d pipeline defs because reference count is 0 for logical src: %s, wf: %s",
      Name(), located->defs.size(), logical, req->workflow());
  for (const auto& def : located->defs) {
    model::PipelineOp op;
    op.Workflow = def.Workflow;
    op.Source = def.Source;
    op.Rule = def.Rule;
    op.Filters = def.Filters;
    op.AllFilterDefs = def.AllFilterDefs;
    op.Operation = std::string(model::kPipelineOpRemove);
    if (!Send(*located->detail, std::move(op))) return;
  }
}

// Refreshes tags only: the counts stay as they are and no operation is sent. Locate is used here
// for the logical group name and the workflow's attributes, and its definitions are left aside.
void AggregatorWatchMaster::OnChanged(const model::EventData& event) {
  const auto* req = event.Payload.As<::aggregator::SyncPipelineDefAttributesRequest>();
  if (!req) {
    rt_.rt.Logger().Error(
        "%s got a %s event with invalid payload type: %s, expected "
        "*svc.SyncPipelineDefAttributesRequest",
        Name(), event.Type, event.Payload.TypeName());
    return;
  }
  auto located = Locate(req->workflow(), req->source(),
                        req->has_parent_source() ? &req->parent_source() : nullptr,
                        Tags(req->custom_tags()));
  if (!located) {
    rt_.rt.Logger().Error("%s failed to locate pipeline defs. wf: %s, src: %v, err: %s", Name(),
                          req->workflow(), req->source().ShortDebugString(), located.error());
    return;
  }
  model::TagsData tags = model::TagsDataFromProto(req->custom_tags());
  columns_->DropAttributeColumns(tags.Tags, "");
  if (located->detail->attributes) {
    located->detail->attributes->RegisterCustomTags(located->logical.GroupName(), tags);
  }
}

// Event types other than these three are logged and otherwise ignored. Each handler checks its
// payload type itself, so a mismatch ends in an error line and changes nothing.
void AggregatorWatchMaster::ProcessEvent(const model::EventData& event) {
  rt_.rt.Logger().Debug("%s got event: %s", Name(), event.Type);
  if (event.Type == model::kRemotePipelineDefAddedEvent) {
    OnAdded(event);
  } else if (event.Type == model::kRemotePipelineDefRemovedEvent) {
    OnRemoved(event);
  } else if (event.Type == model::kRemotePipelineDefChangedEvent) {
    OnChanged(event);
  }
}

Result<std::shared_ptr<AggregatorWatchMaster>> NewAggregatorWatchMaster(
    AggregatorMasterRuntime rt, runtime::StopRegister& run_register) {
  // GeneratePipelineDefs dereferences the adaptor without a check, so a missing one is refused
  // here.
  if (!rt.adaptor) return Errorf("%s needs the configuration view", kAggregatorWatchMasterName);
  runtime::Logger& logger = rt.rt.Logger();
  runtime::StopRegister& sr = runtime::NewChildStopRegister(
      run_register, "AggregatorWatchMaster-Stopper", kWatcherStopTimeout, logger);
  auto master = std::make_shared<AggregatorWatchMaster>(std::move(rt), sr);
  sr.Add(master);
  // Subscribing waits until the master is fully built, because an event may be delivered as soon
  // as a subscription exists. Without an event manager the master is still returned but subscribes
  // to nothing.
  if (master->rt_.events) {
    for (std::string_view type :
         {model::kRemotePipelineDefAddedEvent, model::kRemotePipelineDefRemovedEvent,
          model::kRemotePipelineDefChangedEvent}) {
      if (auto s = master->rt_.events->Subscribe(type, "", master); !s) {
        // Stopped, so that the register's later stop does nothing and the slot replaces it.
        master->EndSends();
        return Errorf("%s: failed to subscribe to event %s, err: %s", kAggregatorWatchMasterName,
                      type, s.error());
      }
    }
  }
  logger.Debug("Initialized %s", master->Name());
  return master;
}

}  // namespace fq::workflow::discovery
