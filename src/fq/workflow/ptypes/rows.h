// The two tables the pipe builders make processors from. The engine only looks rows up; the
// modules that write the filters and rule processors put their constructors in.
//
//   FilterTypeRegistry: keyed by the filter's type text ("regex", "mask", ...; an empty type is
//   looked up as "regex"); the row gets the processor's name "<pipe>-<filter>", the definition,
//   the source, the source generator, the filter map and the options the factory decided.
//
//   ProcessorRegistry: keyed by the constructor name ("regexParser", "NewTimeFilter",
//   "NewOccurrenceStatGenerator", ...); the row gets a ProcessorRequest whose Args hold the
//   constructor's argument record.
//
//   if (auto r = rows.Register("NewClusterer", [](const ProcessorRequest& req)
//           -> Result<std::shared_ptr<LogProcessor>> {
//         const auto& args = std::get<ClustererArgs>(req.Args);
//         return std::make_shared<Clusterer>(req.Name, args.Provider, args.Def);
//       }); !r) return r;
//
// A missing row is an error naming it: no pipe is built without one of its stages.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fq/base/data_size.h"
#include "fq/base/duration.h"
#include "fq/base/registry.h"
#include "fq/base/regex.h"
#include "fq/model/contracts.h"
#include "fq/model/event.h"
#include "fq/model/health.h"
#include "fq/model/pipeline_def.h"
#include "fq/workflow/ptypes/contracts.h"

namespace fq::rpc::v1 {
class Aggregator;
}  // namespace fq::rpc::v1
namespace fq::runtime {
class Logger;
}  // namespace fq::runtime

namespace fq::workflow::ptypes {

// ---- filters -------------------------------------------------------------------------------

struct FilterRequest {
  // "<pipe name>-<filter name>"; the row adds its own suffix.
  std::string Name;
  const model::FilterDef* Def = nullptr;
  const model::SourceDef* Source = nullptr;
  std::shared_ptr<model::SourceGenerator> SourceGenerator;
  const std::map<std::string, model::FilterDef>* FilterMap = nullptr;
  // The negate option of regex, combination and custom-attributes filters.
  bool Negate = false;
  // A regex filter matches this entry of the log's fields instead of its line ("_value" for a
  // port collector with a schema); empty for the line.
  std::string FieldName;
  // Gzip and script filters: whether a failure drops the line (not KeepLogIfFailed).
  bool Required = true;
  // The trace processors' settings, filled from the definition for their three types.
  std::variant<std::monostate, model::BufferedTraceProcessorDef,
               model::BufferedOTLPTraceProcessorDef, model::BufferedElasticAPMProcessorDef>
      TraceDef;
};

using FilterFactory = std::function<Result<std::shared_ptr<LogProcessor>>(const FilterRequest&)>;
using FilterTypeRegistry = Registry<FilterFactory>;

// An empty table whose missing row reads "no processor is registered for filter type %q".
std::unique_ptr<FilterTypeRegistry> NewFilterTypeRegistry();

// ---- processors the builders make directly -------------------------------------------------

// "regexParser": stores the pattern's captures in the line's fields under the group names.
struct RegexParserArgs {
  RegexPtr Re;
  std::vector<std::string> Groups;
};
// "fieldAdder": sets every entry as a field of each line.
struct FieldAdderArgs {
  std::map<std::string, std::string> Fields;
};
// "NewRegexFilter" without options (the trace rule's start and finish stages).
struct RegexFilterArgs {
  RegexPtr Pattern;
};
// "NewTimeFilter".
struct TimeFilterArgs {
  std::string Kind;  // "metric-time-filter", "cluster-time-filer" or "no-op-time-filter"
  model::SourceDef Source;
};
// "NewOTLPLogTransformer" and "NewDefaultLogLevelDetector": the name alone.
struct NameOnlyArgs {};
// "NewFieldMatcher".
struct FieldMatcherArgs {
  std::string FieldPath;
  RegexPtr Regex;
};
// "NewDetectorFilter".
struct DetectorFilterArgs {
  model::DetectorFilterDef Def;
};
// "NewAnomalyContextRecorder": also a ptypes::ContextProvider.
struct AnomalyContextRecorderArgs {
  int64_t Capacity = 0;
  std::optional<Size> ByteLimit;
  std::optional<Duration> AgeLimit;
  bool Pooled = false;
};
// "NewArchiveRecorder".
struct ArchiveRecorderArgs {
  std::string Kind;
  std::string IntegrationName;
  std::shared_ptr<model::RawObservationsWriter> Writer;
  model::ArchivePayloadSchema Schema;
  model::SourceDef Source;
  std::map<std::string, std::string> CustomTags;
  std::map<std::string, model::TagMetadata> TagsMetadata;
  std::vector<std::string> PathOrder;
  std::string PathTemplate;
};
// "NewIncomingLineTracker" and, with Counting false, "NewNoOpIncomingLineTracker".
struct IncomingLineTrackerArgs {
  std::string Tag;
  std::string LogicalSource;
  std::string GroupName;
  Duration Retention{0};
  std::shared_ptr<StatCollector> Collector;
  bool EnableIncomingLineAnomalies = false;
  std::shared_ptr<model::MetricReportIntervalConfigurator> ReportInterval;
  // The parent source's type and short group name, when the source has a parent.
  std::optional<std::pair<std::string, std::string>> ParentSource;
};
// "NewLogBufferedPusher".
struct LogBufferedPusherArgs {
  model::LogBufferedPusherDef Def;
  std::shared_ptr<model::Pusher> Pusher;
  std::string DataFromField;              // WithDataFromField; empty when not given
  std::optional<std::string> DataAsOTLP;  // WithDataAsOTLP with the data type
};
// "NewEventPusher".
struct EventPusherArgs {
  std::shared_ptr<model::Pusher> Pusher;
  std::shared_ptr<const model::ObservationAttributes> Attributes;
};
// "NewOnDemandProcessor".
struct OnDemandProcessorArgs {
  model::WorkflowConditionDef Condition;
  std::shared_ptr<model::AttributeProvider> AttributeProvider;
  model::SourceDef Source;
};
// "NewRatioProcessor".
struct RatioProcessorArgs {
  std::string Tag;
  std::string LogicalSource;
  std::string SuccessName;
  RegexPtr SuccessPattern;
  std::string FailureName;
  RegexPtr FailurePattern;
  Duration Interval{0};
  Duration Retention{0};
  std::shared_ptr<StatCollector> Collector;
};
// "NewTracer": one tracer serves the start and the finish pipe of a rule, so the row is asked
// once and the builder puts the same processor in both.
struct TracerArgs {
  std::string Tag;
  std::string LogicalSource;
  Duration Interval{0};
  Duration Retention{0};
  model::TraceCaptureDef Def;
  std::shared_ptr<StatCollector> Collector;
  std::shared_ptr<model::Notifier> Notifier;
};
// "NewClusterer".
struct ClustererArgs {
  std::shared_ptr<MetricProvider> Provider;
  model::ClusterDef Def;
};
// "NewForAgentMode": the top-K processor of the agent mode's kind.
struct TopKArgs {
  model::TopKDef Def;
  std::shared_ptr<model::Pusher> Pusher;
  std::shared_ptr<model::EventManager> EventManager;
  std::shared_ptr<model::HealthManager> HealthManager;
  runtime::Logger* Logger = nullptr;
  std::shared_ptr<rpc::v1::Aggregator> AggregatorClient;
  std::string AgentMode;
};

// The occurrence generator's definition.
struct OccurrenceDef {
  std::vector<model::StatKind> EnabledStats;
  std::string MetricPrefix;
  model::AnomalySettings AnomalySettings;
  int64_t MaxHistogramsAllowed = 0;
};

// The stat generators ("NewOccurrenceStatGenerator", "NewNumericCaptureStatGenerator",
// "NewDimensionOccurrenceStatGenerator", "NewDimensionNumericStatGenerator",
// "NewMultiDimsOccurrenceStatGenerator", "NewMultiDimsNumericStatGenerator"): the five leading
// values and the settings record; Definition holds the kind's capture definition (for the
// dimension-numeric generator the dimension definition, with NumericFieldPath).
struct StatGeneratorArgs {
  std::string Tag;
  std::string LogicalSource;
  std::string SourceID;
  bool ReportToPrometheus = false;
  std::string AggregationKey;
  Duration Interval{0};
  Duration Retention{0};
  std::variant<OccurrenceDef, model::NumericCaptureDef, model::DimensionCaptureDef,
               model::MultiDimsCaptureDef>
      Definition;
  std::string NumericFieldPath;
  std::shared_ptr<StatCollector> Collector;
  bool GranularMetrics = false;
};
// "NewDistinctCountStatGenerator"; the options are the present ones of the three services.
struct DistinctCountArgs {
  std::string Tag;
  std::string SourceID;
  std::string Field;
  std::string AgentMode;
  Duration Interval{0};
  std::shared_ptr<model::HealthManager> HealthManager;
  runtime::Logger* Logger = nullptr;
  std::shared_ptr<rpc::v1::Aggregator> AggregatorClient;
  std::shared_ptr<model::EventManager> EventManager;
  std::shared_ptr<StatCollector> Collector;
};
// "NewLogToMetricJavascriptTransformer".
struct JavascriptTransformerArgs {
  std::string SourceID;
  std::string Script;
  std::shared_ptr<StatCollector> Collector;
};
// "NewOpenTSDBProcessor".
struct OpenTSDBArgs {
  std::string SourceID;
  std::shared_ptr<StatCollector> Collector;
};

using ProcessorArgs =
    std::variant<RegexParserArgs, FieldAdderArgs, RegexFilterArgs, TimeFilterArgs, NameOnlyArgs,
                 FieldMatcherArgs, DetectorFilterArgs, AnomalyContextRecorderArgs,
                 ArchiveRecorderArgs, IncomingLineTrackerArgs, LogBufferedPusherArgs,
                 EventPusherArgs, OnDemandProcessorArgs, RatioProcessorArgs, TracerArgs,
                 ClustererArgs, TopKArgs, StatGeneratorArgs, DistinctCountArgs,
                 JavascriptTransformerArgs, OpenTSDBArgs>;

struct ProcessorRequest {
  // The row's key: the constructor's name.
  std::string Constructor;
  // The name argument as the builder forms it; the row adds the constructor's suffix.
  std::string Name;
  ProcessorArgs Args;
};

using ProcessorFactory =
    std::function<Result<std::shared_ptr<LogProcessor>>(const ProcessorRequest&)>;
using ProcessorRegistry = Registry<ProcessorFactory>;

// An empty table whose missing row reads "no processor is registered for %s".
std::unique_ptr<ProcessorRegistry> NewProcessorRegistry();

// One row of a module's constructor table: the constructor's name and how the module builds it
// on its runtime view.
template <class Runtime>
struct ProcessorRow {
  std::string_view ctor;
  Result<std::shared_ptr<LogProcessor>> (*build)(const Runtime&, const ProcessorRequest&);
};

// "%s was given the arguments of another constructor": a request whose arguments are not the
// row's record is the builder's fault.
Error ArgumentsOfAnotherConstructor(std::string_view ctor);

// Puts every row in the table, each building on `runtime`.
template <class Runtime, size_t N>
Result<void> RegisterProcessorRows(ProcessorRegistry& processors,
                                   const ProcessorRow<Runtime> (&rows)[N], const Runtime& runtime) {
  for (const auto& row : rows) {
    auto r = processors.Register(
        std::string(row.ctor),
        [build = row.build, ctor = row.ctor,
         runtime](const ProcessorRequest& req) -> Result<std::shared_ptr<LogProcessor>> {
          try {
            return build(runtime, req);
          } catch (const std::bad_variant_access&) {
            return ArgumentsOfAnotherConstructor(ctor);
          }
        });
    if (!r) return r;
  }
  return Ok();
}

// The constructor names the builders ask for.
namespace ctor {
inline constexpr std::string_view kRegexParser = "regexParser";
inline constexpr std::string_view kFieldAdder = "fieldAdder";
inline constexpr std::string_view kRegexFilter = "NewRegexFilter";
inline constexpr std::string_view kTimeFilter = "NewTimeFilter";
inline constexpr std::string_view kOTLPLogTransformer = "NewOTLPLogTransformer";
inline constexpr std::string_view kDefaultLogLevelDetector = "NewDefaultLogLevelDetector";
inline constexpr std::string_view kFieldMatcher = "NewFieldMatcher";
inline constexpr std::string_view kDetectorFilter = "NewDetectorFilter";
inline constexpr std::string_view kAnomalyContextRecorder = "NewAnomalyContextRecorder";
inline constexpr std::string_view kArchiveRecorder = "NewArchiveRecorder";
inline constexpr std::string_view kIncomingLineTracker = "NewIncomingLineTracker";
inline constexpr std::string_view kNoOpIncomingLineTracker = "NewNoOpIncomingLineTracker";
inline constexpr std::string_view kLogBufferedPusher = "NewLogBufferedPusher";
inline constexpr std::string_view kEventPusher = "NewEventPusher";
inline constexpr std::string_view kOnDemandProcessor = "NewOnDemandProcessor";
inline constexpr std::string_view kRatioProcessor = "NewRatioProcessor";
inline constexpr std::string_view kTracer = "NewTracer";
inline constexpr std::string_view kClusterer = "NewClusterer";
inline constexpr std::string_view kTopK = "NewForAgentMode";
inline constexpr std::string_view kOccurrenceStatGenerator = "NewOccurrenceStatGenerator";
inline constexpr std::string_view kNumericCaptureStatGenerator = "NewNumericCaptureStatGenerator";
inline constexpr std::string_view kDimensionOccurrenceStatGenerator =
    "NewDimensionOccurrenceStatGenerator";
inline constexpr std::string_view kDimensionNumericStatGenerator =
    "NewDimensionNumericStatGenerator";
inline constexpr std::string_view kMultiDimsOccurrenceStatGenerator =
    "NewMultiDimsOccurrenceStatGenerator";
inline constexpr std::string_view kMultiDimsNumericStatGenerator =
    "NewMultiDimsNumericStatGenerator";
inline constexpr std::string_view kDistinctCountStatGenerator = "NewDistinctCountStatGenerator";
inline constexpr std::string_view kLogToMetricJavascriptTransformer =
    "NewLogToMetricJavascriptTransformer";
inline constexpr std::string_view kOpenTSDBProcessor = "NewOpenTSDBProcessor";
}  // namespace ctor

}  // namespace fq::workflow::ptypes
