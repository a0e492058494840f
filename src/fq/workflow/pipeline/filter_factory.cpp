/*
 * Builds the processors that go at the head of log pipes, mostly by looking a constructor up in a
 * registry by name and calling it with a filled-in request. A lookup error, a constructor error or
 * a null processor ends the build at once, and the processors made so far are dropped with the
 * local list. Nothing here starts a processor. The order of a returned list is the order in which
 * its entries were requested, with a time filter ahead of the definitions.
 */
#include "fq/workflow/pipeline/filter_factory.h"

#include <atomic>
#include <set>

#include "fq/base/format.h"

namespace fq::workflow::pipeline {

namespace {

// Keeps no state, and Start and Stop do nothing, so pipes can share one instance and stopping one
// pipe leaves the others unaffected.
class NoOpFilter final : public ptypes::LogProcessor {
 public:
  fq::Health Health() override { return fq::Health{std::string(kHealthOK), {}}; }
  std::string Name() const override { return "noop-filter-processor"; }
  ptypes::LogProcessResult Process(model::Log&) override { return {}; }
  Result<void> Start(ptypes::LogPipeHead&) override { return Ok(); }
  Result<void> Stop(const Context&) override { return Ok(); }
};

// Stops every line: what traffic sources produce is counted elsewhere on this platform.
class K8sTrafficProcessor final : public ptypes::LogProcessor {
 public:
  explicit K8sTrafficProcessor(std::string name) : name_(std::move(name)) {}
  fq::Health Health() override {
    // The status is OK whether or not the processor runs; only the "running" detail tells the two
    // apart.
    return fq::Health{std::string(kHealthOK),
                      ValueMap{{"running", Value(running_.load())},
                               {"component", Value("k8s_traffic_processor")}}};
  }
  std::string Name() const override { return name_; }
  ptypes::LogProcessResult Process(model::Log&) override {
    ptypes::LogProcessResult r;
    r.StopProcessing = true;
    return r;
  }
  Result<void> Start(ptypes::LogPipeHead&) override {
    running_.store(true);
    return Ok();
  }
  Result<void> Stop(const Context&) override {
    running_.store(false);
    return Ok();
  }

 private:
  const std::string name_;
  // Atomic so that Health can read it while Start or Stop writes it on another thread. Process
  // doesn't consult it.
  std::atomic<bool> running_{false};
};

}  // namespace

const std::shared_ptr<ptypes::LogProcessor>& NoOpFilterProcessor() {
  // The heap-held pointer is never deleted, so the returned reference stays valid even while other
  // statics are destroyed at exit. The function-local static is initialised once, even with
  // concurrent first calls.
  static const auto* p = new std::shared_ptr<ptypes::LogProcessor>(std::make_shared<NoOpFilter>());
  return *p;
}

Result<std::shared_ptr<ptypes::LogProcessor>> BuildProcessor(
    const ptypes::ProcessorRegistry& processors, ptypes::ProcessorRequest request) {
  auto row = processors.Find(request.Constructor);
  if (!row) return std::unexpected(row.error());
  // The request is passed without a move because the error texts below still read its names.
  auto built = (**row)(request);
  if (!built) {
    return Errorf("failed to build %s for %s, err: %v", request.Constructor, request.Name,
                  built.error());
  }
  if (!*built) return Errorf("%s gave no processor for %s", request.Constructor, request.Name);
  return built;
}

Result<std::vector<std::shared_ptr<ptypes::LogProcessor>>> CreateFilterProcessors(
    const ptypes::FilterTypeRegistry& filters, const ptypes::ProcessorRegistry& processors,
    std::string_view name, const std::vector<model::FilterDef>& defs, std::string_view time_kind,
    std::shared_ptr<model::SourceGenerator> generator, const model::SourceDef& source,
    const std::map<std::string, model::FilterDef>& filter_map) {
  std::vector<std::shared_ptr<ptypes::LogProcessor>> out;
  // This runs before the empty-list check, so a source with late arrival handling gets its time
  // filter even without definitions.
  if (source.LateArrivalHandling && time_kind != kNoOpTimeFilter) {
    auto tf = BuildProcessor(processors,
                             {std::string(ptypes::ctor::kTimeFilter), std::string(name),
                              ptypes::TimeFilterArgs{std::string(time_kind), source}});
    if (!tf) return std::unexpected(tf.error());
    out.push_back(std::move(*tf));
  }
  if (defs.empty()) {
    // The placeholder keeps the result from being empty; with a time filter already in the list it
    // isn't needed.
    if (out.empty()) out.push_back(NoOpFilterProcessor());
    return out;
  }
  static const std::set<std::string, std::less<>> kKnown = [] {
    std::set<std::string, std::less<>> known;
    for (auto t : model::FilterDefTypes()) known.emplace(t);
    return known;
  }();
  for (const auto& def : defs) {
    // The check sees the type as written, before an empty one is turned into regex below, so an
    // empty type gets through only if FilterDefTypes lists it.
    if (!kKnown.contains(def.Type)) return Errorf("filter type %s is not supported", def.Type);
    const std::string_view type = def.Type.empty() ? model::filter_type::kRegex : def.Type;
    ptypes::FilterRequest req;
    req.Name = Sprintf("%s-%s", name, def.Name);
    // Def, Source and FilterMap are borrowed pointers to the caller's objects. A processor that
    // needs them after the build must copy what it uses or rely on the caller keeping them alive.
    req.Def = &def;
    req.Source = &source;
    // Copied, not moved, because the next definition needs the generator too.
    req.SourceGenerator = generator;
    req.FilterMap = &filter_map;
    req.Negate = def.Negate;
    // Tests the resolved type, so a definition without a type is covered as well. In other cases
    // FieldName keeps its default.
    if (type == model::filter_type::kRegex && source.Type == "fqportcollector" &&
        !source.Schema.empty()) {
      req.FieldName = "_value";
    }
    // The meaning is inverted: KeepLogIfFailed true gives Required false.
    req.Required = !def.KeepLogIfFailed;
    if (type == model::filter_type::kBufferedTrace) {
      // The values are matched by position, so their order must follow the struct's field order;
      // swapping two of the same type would still compile. Types other than the three buffered
      // ones leave TraceDef at its default.
      req.TraceDef = model::BufferedTraceProcessorDef{def.TraceIDPattern,   def.FailurePattern,
                                                      def.LatencyPattern,   def.LatencyThreshold,
                                                      def.SuccessSampleRate, def.TraceDeadline};
    } else if (type == model::filter_type::kBufferedOTLPTrace) {
      req.TraceDef = model::BufferedOTLPTraceProcessorDef{
          def.TraceDeadline,       def.ShouldFilterTraces, def.FailurePath,
          def.FailureValuePattern, def.LatencyThreshold,   def.SuccessSampleRate};
    } else if (type == model::filter_type::kBufferedElasticAPM) {
      model::BufferedElasticAPMProcessorDef apm;
      apm.PayloadSeparator = def.PayloadSeparator;
      apm.EnabledTypes = model::ParseElasticApmTypes(def.EnabledTypes, true);
      apm.OptimizeTypes = model::ParseElasticApmTypes(def.OptimizeTypes, false);
      apm.TraceDeadline = def.TraceDeadline;
      apm.ShouldFilterTraces = def.ShouldFilterTraces;
      apm.FailurePath = def.FailurePath;
      apm.FailureValuePattern = def.FailureValuePattern;
      apm.TransactionLatencyPath = def.TransactionLatencyPath;
      apm.SpanLatencyPath = def.SpanLatencyPath;
      apm.LatencyThreshold = def.LatencyThreshold;
      apm.SuccessSampleRate = def.SuccessSampleRate;
      req.TraceDef = std::move(apm);
    }
    auto row = filters.Find(type);
    if (!row) return std::unexpected(row.error());
    auto built = (**row)(req);
    if (!built) {
      return Errorf("failed to build filter %s of type %s, err: %v", req.Name, type,
                    built.error());
    }
    if (!*built) return Errorf("filter type %s gave no processor for %s", type, req.Name);
    out.push_back(std::move(*built));
  }
  return out;
}

// The two source types exclude each other, so the result holds at most one processor. Unlike
// CreateFilterProcessors, it returns an empty list instead of a no-op placeholder when nothing
// applies.
Result<std::vector<std::shared_ptr<ptypes::LogProcessor>>> SourceSpecificRulePipeProcessors(
    const ptypes::ProcessorRegistry& processors, std::string_view name,
    const model::PipelineDef& def) {
  std::vector<std::shared_ptr<ptypes::LogProcessor>> out;
  if (def.Source.Type == "otlp" && def.Source.DataType == "otlp_log") {
    auto p = BuildProcessor(processors, {std::string(ptypes::ctor::kOTLPLogTransformer),
                                         std::string(name), ptypes::NameOnlyArgs{}});
    if (!p) return std::unexpected(p.error());
    out.push_back(std::move(*p));
  }
  if (def.Source.Type == "K8sTraffic") {
    // Made directly, without a registry row, so this branch has no lookup that could fail.
    out.push_back(std::make_shared<K8sTrafficProcessor>(Sprintf("%s-k8s-traffic-processor", name)));
  }
  return out;
}

}  // namespace fq::workflow::pipeline
