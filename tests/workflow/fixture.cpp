/*
 * Puts stubs in place of a workflow's processors and filters and builds run views around them, so
 * that a test can check which pipeline comes out. Rows swaps a factory into each table row it
 * covers; those factories note what was asked for under a mutex, and tests read copies of the
 * notes. Engine hands these tables, its clock, logger and fake attributes to NewRunViews, and
 * keeps the stores that Workflow starts until its destructor stops them. Tree turns a finished
 * pipe into indented text in which the stubs appear by name.
 */
#include "workflow/fixture.h"

#include "fq/base/format.h"
#include "fq/ingest/runtime.h"
#include "fq/metrics/registry.h"
#include "fq/model/filter_def.h"
#include "fq/workflow/pipeline/stat_pipe.h"
#include "fq/workflow/store/cluster_provider.h"

namespace fq::workflow::wftest {

namespace {

// Rows stubs the constructors in this list; for others the table keeps what it has.
constexpr std::string_view kConstructors[] = {
    ptypes::ctor::kRegexParser,
    ptypes::ctor::kFieldAdder,
    ptypes::ctor::kRegexFilter,
    ptypes::ctor::kTimeFilter,
    ptypes::ctor::kOTLPLogTransformer,
    ptypes::ctor::kDefaultLogLevelDetector,
    ptypes::ctor::kFieldMatcher,
    ptypes::ctor::kDetectorFilter,
    ptypes::ctor::kAnomalyContextRecorder,
    ptypes::ctor::kArchiveRecorder,
    ptypes::ctor::kIncomingLineTracker,
    ptypes::ctor::kNoOpIncomingLineTracker,
    ptypes::ctor::kLogBufferedPusher,
    ptypes::ctor::kEventPusher,
    ptypes::ctor::kOnDemandProcessor,
    ptypes::ctor::kRatioProcessor,
    ptypes::ctor::kTracer,
    ptypes::ctor::kClusterer,
    ptypes::ctor::kTopK,
    ptypes::ctor::kOccurrenceStatGenerator,
    ptypes::ctor::kNumericCaptureStatGenerator,
    ptypes::ctor::kDimensionOccurrenceStatGenerator,
    ptypes::ctor::kDimensionNumericStatGenerator,
    ptypes::ctor::kMultiDimsOccurrenceStatGenerator,
    ptypes::ctor::kMultiDimsNumericStatGenerator,
    ptypes::ctor::kDistinctCountStatGenerator,
    ptypes::ctor::kLogToMetricJavascriptTransformer,
    ptypes::ctor::kOpenTSDBProcessor,
};

// The suffix a real constructor adds, so that trees read like the agent's.
std::string StubName(const ptypes::ProcessorRequest& r) {
  static const std::map<std::string_view, std::string_view> suffix = {
      {ptypes::ctor::kRegexFilter, "-regex-filter"},
      {ptypes::ctor::kTimeFilter, "-time-filter"},
      {ptypes::ctor::kOTLPLogTransformer, "-otlp-log-transformer"},
      {ptypes::ctor::kDefaultLogLevelDetector, "-log-level-detector"},
      {ptypes::ctor::kFieldMatcher, "-field-matcher"},
      {ptypes::ctor::kDetectorFilter, "-detector-filter"},
      {ptypes::ctor::kAnomalyContextRecorder, "-anomaly-context-recorder"},
      {ptypes::ctor::kArchiveRecorder, "-archive-recorder"},
      {ptypes::ctor::kIncomingLineTracker, "-incoming-line-tracker"},
      {ptypes::ctor::kLogBufferedPusher, "-log-buffered-pusher"},
      {ptypes::ctor::kEventPusher, "-event-pusher"},
      {ptypes::ctor::kOnDemandProcessor, "-on-demand"},
      {ptypes::ctor::kRatioProcessor, "-ratio-processor"},
      {ptypes::ctor::kTracer, "-tracer"},
      {ptypes::ctor::kClusterer, "-clusterer"},
      {ptypes::ctor::kTopK, "-topk"},
      {ptypes::ctor::kOccurrenceStatGenerator, "-occurrence"},
      {ptypes::ctor::kNumericCaptureStatGenerator, "-numeric"},
      {ptypes::ctor::kDimensionOccurrenceStatGenerator, "-dim-occurrence"},
      {ptypes::ctor::kDimensionNumericStatGenerator, "-dim-numeric"},
      {ptypes::ctor::kMultiDimsOccurrenceStatGenerator, "-multi-occurrence"},
      {ptypes::ctor::kMultiDimsNumericStatGenerator, "-multi-numeric"},
      {ptypes::ctor::kDistinctCountStatGenerator, "-distinct-count"},
      {ptypes::ctor::kLogToMetricJavascriptTransformer, "-js"},
      {ptypes::ctor::kOpenTSDBProcessor, "-opentsdb"},
  };
  // A request named "x" gives "x-topk" for kTopK, but plain "x" for kRegexParser, which has no
  // entry above.
  auto it = suffix.find(r.Constructor);
  return it == suffix.end() ? r.Name : r.Name + std::string(it->second);
}

// Appends one line for the pipe, then its stat pipes, then its successors one level deeper. Each
// level indents by two spaces, so stat lines stand at the same column as the successors.
void TreeLines(const std::shared_ptr<ptypes::LogPipe>& pipe, int depth, std::string& out) {
  std::string indent(static_cast<size_t>(depth) * 2, ' ');
  auto p = std::dynamic_pointer_cast<pipeline::DefaultLogPipe>(pipe);
  // For another kind of pipe just the name is written, and nothing below it is visited.
  if (!p) {
    out += indent + pipe->Name() + "\n";
    return;
  }
  std::string procs;
  for (const auto& proc : p->Processors()) {
    if (!procs.empty()) procs += ", ";
    procs += proc->Name();
  }
  out += Sprintf("%s%s %s [%s]\n", indent, p->Name(), model::ScopeString(static_cast<int>(p->Scope())),
                 procs);
  for (const auto& d : p->Dependents()) {
    auto s = std::dynamic_pointer_cast<pipeline::DefaultStatPipe>(d);
    // Dependents that are not default stat pipes leave no trace in the text.
    if (!s) continue;
    std::string names;
    for (const auto& proc : s->Processors()) {
      if (!names.empty()) names += ", ";
      names += proc->Name();
    }
    out += Sprintf("%s  stat %s [%s] %v\n", indent, s->Name(), names, s->Interval());
  }
  // Nothing marks the pipes already visited: one reached by two ways is printed twice, and a cycle
  // would not end.
  for (const auto& s : p->Successors()) TreeLines(s, depth + 1, out);
}

}  // namespace

// The handles that Replace returns are kept, since letting go of one undoes its replacement. The
// factories capture this, so the object must stay where it is for as long as the tables can call
// them.
Rows::Rows() {
  for (auto ctor : kConstructors) {
    processor_rows_.emplace_back(std::string(ctor), processors_->Replace(
        std::string(ctor),
        [this](const ptypes::ProcessorRequest& r) -> Result<std::shared_ptr<ptypes::LogProcessor>> {
          {
            // The lock covers the note alone and is released before the stub is made.
            std::lock_guard lock(mu_);
            requests_.push_back(Request{r.Constructor, r.Name, r.Args});
          }
          return std::make_shared<Stub>(StubName(r), r.Constructor);
        }));
  }
  for (auto type : model::FilterDefTypes()) {
    // The empty type gets no row of its own.
    if (type.empty()) continue;
    filter_rows_.push_back(filters_->Replace(
        std::string(type),
        [this](const ptypes::FilterRequest& r) -> Result<std::shared_ptr<ptypes::LogProcessor>> {
          {
            std::lock_guard lock(mu_);
            filter_names_.push_back(r.Name);
          }
          // Filter stubs keep the requested name without a suffix, and the filter type is not
          // recorded.
          return std::make_shared<Stub>(r.Name, "filter");
        }));
  }
}

void Rows::Replace(std::string_view ctor, ptypes::ProcessorFactory factory) {
  // The new row lies on top of the stub, so requests for this constructor go to the given factory
  // and no longer show up in Requests.
  processor_rows_.emplace_back(std::string(ctor),
                               processors_->Replace(std::string(ctor), std::move(factory)));
}

void Rows::Drop(std::string_view ctor) {
  // Undoing the replacements newest first leaves the table without the row.
  for (auto it = processor_rows_.end(); it != processor_rows_.begin();) {
    --it;
    // erase returns the place after the removed row, which was already checked, so the next step
    // back reaches the older neighbour. With rows A, B, A, dropping A removes the last, passes B
    // and then removes the first.
    if (it->first == ctor) it = processor_rows_.erase(it);
  }
}

std::vector<Request> Rows::Requests() const {
  std::lock_guard lock(mu_);
  // Returns a copy, so the caller can go through it while factories add more.
  return requests_;
}

std::vector<Request> Rows::RequestsOf(std::string_view ctor) const {
  std::vector<Request> out;
  // Works on the copy from Requests, which takes mu_ itself; locking here as well would hang on a
  // plain mutex.
  for (auto& r : Requests())
    if (r.ctor == ctor) out.push_back(r);
  return out;
}

std::vector<std::string> Rows::FilterNames() const {
  std::lock_guard lock(mu_);
  return filter_names_;
}

// A source without tags still gets its name back, with CustomTags left empty.
model::ObservationAttributes FakeAttributes::Get(std::string_view source) {
  model::ObservationAttributes a;
  a.Name = std::string(source);
  std::lock_guard lock(mu_);
  if (auto it = tags_.find(source); it != tags_.end()) a.CustomTags = it->second;
  return a;
}

model::TagsData FakeAttributes::GetCustomTags(std::string_view source) {
  model::TagsData t;
  std::lock_guard lock(mu_);
  if (auto it = tags_.find(source); it != tags_.end()) t.Tags = it->second;
  return t;
}

void FakeAttributes::RegisterCustomTags(std::string_view source, const model::TagsData& tags) {
  std::lock_guard lock(mu_);
  // Kept apart from tags_: what is registered here shows in Registered but does not change what
  // Get and GetCustomTags answer. A second call for the same source replaces the first.
  registered_[std::string(source)] = tags;
}

void FakeAttributes::UnregisterSource(std::string_view source) {
  std::lock_guard lock(mu_);
  // Adds an entry on each call, so repeats and their order can be checked; the registered tags
  // stay.
  unregistered_.emplace_back(source);
}

void FakeAttributes::SetTags(std::string source, std::map<std::string, std::string> tags) {
  std::lock_guard lock(mu_);
  tags_[std::move(source)] = std::move(tags);
}

std::vector<std::string> FakeAttributes::Unregistered() const {
  std::lock_guard lock(mu_);
  return unregistered_;
}

std::map<std::string, model::TagsData> FakeAttributes::Registered() const {
  std::lock_guard lock(mu_);
  return registered_;
}

Engine::Engine(std::function<void(RunViewsConfig&)> tweak, bool tailing) {
  RunViewsConfig c;
  if (tailing) {
    // Brings the run clock to the system's time. This has to happen before init_time is read
    // below, which would otherwise hold the old time.
    run.clock.Advance(std::chrono::system_clock::now() - run.clock.Now());
    ingest::RunHooks hooks;
    hooks.vars = &tail_vars;
    c.ingest = ingest::RuntimeFrom(run.Services(), hooks);
  }
  c.logger = run.log.logger;
  // The configuration holds bare addresses of this object's clock and tables, so the Engine must
  // not move while the views are in use.
  c.clock = &run.clock;
  c.tag = "fq";
  c.attributes = attributes;
  c.events = run.events;
  c.health = run.health;
  c.prom_enabled = false;
  c.filter_types = &rows.filters();
  c.processors = &rows.processors();
  c.init_time = run.clock.Now();
  // Runs last so that a test can override any value set above; once the views are built, the
  // configuration has been moved away.
  if (tweak) tweak(c);
  views = NewRunViews(std::move(c));
}

Engine::~Engine() {
  // The body of a destructor runs before the members go, so the stores stop while the clock,
  // logger and views still exist. A failing stop is ignored so that the others get their turn.
  for (auto& s : stores) (void)s->Stop(Background());
}

std::shared_ptr<ptypes::WorkflowContext> Engine::Workflow(const std::string& name,
                                                          std::shared_ptr<model::Pusher> pusher) {
  // Aggregator mode has no merging store here: the local one stands in.
  auto made = store::NewClusterProvider(*views->Store(), name);
  std::shared_ptr<store::ClusterProvider> clusters =
      made ? *made : std::make_shared<store::DefaultClusterProvider>(*views->Store(), name);
  auto s = store::NewProvider(*views->Store(), clusters,
                              std::make_shared<store::RuleContextLogProvider>(), run.health,
                              {store::WithName(name)});
  (void)(*s)->Start();
  // The store is already started when the workflow gets it; keeping it here lets the destructor
  // stop it.
  stores.push_back(*s);
  auto wf = std::make_shared<ptypes::WorkflowContext>();
  wf->Name = name;
  wf->Pusher = std::move(pusher);
  wf->Store = *s;
  wf->HealthManager = run.health;
  // Each workflow has its own metrics registries, while the health manager is shared by all
  // workflows of the run.
  wf->MetricsRegistryManager = std::make_shared<metrics::RegistryManager>(run.log, run.clock);
  return wf;
}

// Reads the configuration held by the views and not run, so changes made by tweak count here too.
// The logger is a bare pointer and is good for as long as the views keep theirs.
pipeline::PipeRuntime Engine::Pipes() const {
  pipeline::PipeRuntime rt;
  rt.logger = views->Config().logger.get();
  rt.clock = views->Config().clock;
  return rt;
}

model::SourceDef FileSource(const std::string& path, const std::string& tag) {
  model::SourceDef s;
  s.Type = "File";
  s.Path = path;
  s.Tag = tag;
  return s;
}

// Source and rule come by value and are moved in, so a caller can reuse its own for several
// definitions.
model::PipelineDef Def(const std::string& workflow, model::SourceDef source, model::RuleDef rule) {
  model::PipelineDef d;
  d.Workflow = workflow;
  d.Source = std::move(source);
  d.Rule = std::move(rule);
  return d;
}

// The pipe must not be null, as TreeLines asks it for its name. Each line ends with a line break,
// the last one included, and an expected text needs it too.
std::string Tree(const std::shared_ptr<ptypes::LogPipe>& pipe) {
  std::string out;
  TreeLines(pipe, 0, out);
  return out;
}

}  // namespace fq::workflow::wftest
