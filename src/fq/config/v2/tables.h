// The fixed patterns and value sets of the workflow configuration, built once and only read
// afterwards. Sets that messages print ("Allowed ones: %v") are maps to true, which print as
// "map[and:true or:true]".
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace fq {
class Regex;
}  // namespace fq

namespace fq::config::v2 {

using AllowedSet = std::map<std::string, bool>;

// Five groups of lower-case hexadecimal digits (8-4-4-4-12) joined by "-", nothing else.
const Regex& APIKeyPattern();
// {{ .Field }} and {{ index .Field "key" }}: references that the expansion leaves as written.
const Regex& PlainReferencePattern();
const Regex& IndexReferencePattern();
// {{ Param "p" }}: a pack parameter that is filled in later and never looked up.
const Regex& ParamPlaceholderPattern();

const AllowedSet& ComparisonOperators();     // "==", ">", ">=", "<", "<="
const AllowedSet& ThresholdJoinOperators();  // "and"
const AllowedSet& FilterJoinOperators();     // "and", "or"
const AllowedSet&
EnrichmentFailureBehaviors();  // "skip_failing_fields", "stop_enrichment", "drop_source"

// What GetConfigYmlContent leaves out: the text of an empty section.
inline constexpr std::string_view kEmptySectionText = "{}\n";

bool IsS3LogType(std::string_view t);     // "", "alb", "cloudtrail"
bool IsOTLPDataType(std::string_view t);  // "trace", "log", "metric"
// The field names that archive queries reserve: "sourcetype", "fq_cluster_name",
// "fq.cluster.name".
bool IsReservedFieldName(std::string_view name);
bool IsCaptureFlushMode(std::string_view mode);

// Workflow names of the workflows that the assembly injects itself.
inline constexpr std::string_view kAgentStatsWorkflow = "fq-agent-stats-workflow";
inline constexpr std::string_view kK8sTrafficWorkflow = "fq-k8s-traffic-workflow";
// The processor name of the injected traffic rule.
inline constexpr std::string_view kK8sTrafficProcessor = "fq-k8s-traffic";

}  // namespace fq::config::v2
