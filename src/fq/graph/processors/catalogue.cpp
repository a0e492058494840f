// The catalogue entries, forms and checks of the processor node types.
#include <map>

#include "fq/config/v3/rules.h"
#include "fq/graph/processors/forms.h"
#include "fq/graph/processors/register.h"

namespace fq::graph::processors {
namespace {

namespace rules = config::v3::rules;
using config::v3::NodeCheck;
using config::v3::NodeOnly;

// One row of the table: what the catalogue shows, the check run on a node, and two flags. Rows are
// filled by position, so a new field belongs at the end with a default; placed earlier, it would
// shift the values of the rows below it.
struct ProcessorFacts {
  nodespec::Listing listing;
  // Null for types that carry no check of their own here, such as base64_decode and observer, so a
  // reader of this field has to allow for null.
  NodeCheck check;
  // True for top_k, log_to_metric, log_to_pattern and ratio; the other rows leave it or write it
  // as false.
  bool aggregates = false;
  // Comes after aggregates, so a row that sets it must spell out aggregates first, as
  // archive_buffered does with "nullptr, false, true".
  bool engine_only = false;
};

// Looks up facts by node type name. The transparent comparator std::less<> lets a caller search
// with a string view without building a std::string.
const std::map<std::string, ProcessorFacts, std::less<>>& Facts() {
  // The lambda runs once, on the first call, and the language makes that initialisation
  // thread-safe. The map is held by pointer and is not deleted, so references into it stay valid
  // even while other static objects are being destroyed at exit.
  static const auto* facts = [] {
    // Shared lists for the common single-kind inputs and outputs. They are copied into the
    // listings, so they need not outlive this lambda.
    const std::vector<std::string> log{"log"}, metric{"metric"};
    // Used only by observer, as both its input and its output. A data kind added to the graph must
    // be added here too if observer is to accept it.
    const std::vector<std::string> every = {"signal",     "archive",
                                            "fqac",       "health",
                                            "diagnostic", "heartbeat",
                                            "metric",     "otlp_log",
                                            "otlp_trace", "otlp_metric",
                                            "k8s_event",  "k8s_traffic",
                                            "log",        "cluster_pattern_and_sample"};
    // What item_buffered takes and gives back: the same three kinds on both sides.
    const std::vector<std::string> buffered = {"log", "metric", "cluster_pattern_and_sample"};
    // Bound once and copied into the paths of each type that routes failures apart from successes.
    // Types without it, such as mask, leave paths at its default; route has its own list, with
    // "unmatched" and "success".
    const auto& success_failure = nodespec::SuccessFailurePaths();
    using S = std::vector<std::string>;
    // Keys must match NodeType::type exactly, since Described finds rows by that name. A std::map
    // built from a list keeps the first of two equal keys, so a duplicated row would be dropped
    // without any error. Fields left out of a listing keep their defaults: log_transform, for
    // example, names no subcategories. As an example, ratio reads as log in, metric out,
    // aggregates true and engine_only false.
    return new std::map<std::string, ProcessorFacts, std::less<>>{
        {"route",
         {{.subcategories = S{"filters"},
           .in = log,
           .out = log,
           .release = "experimental",
           .visibility = "basic",
           .paths = {{"unmatched", "success"}}},
          NodeOnly<rules::ValidateRouteNode>}},
        {"regex_filter",
         {{.subcategories = S{"filters", "optimizations"},
           .in = log,
           .out = log,
           .release = "released"},
          NodeOnly<rules::ValidateRegexFilterProcessorNode>}},
        {"mask",
         {{.subcategories = S{"filters", "transformations"},
           .in = log,
           .out = log,
           .release = "released",
           .mutates = true},
          NodeOnly<rules::ValidateMaskProcessorNode>}},
        {"top_k",
         {{.subcategories = S{"filters", "optimizations"},
           .in = log,
           .out = log,
           .release = "experimental",
           .visibility = "basic"},
          NodeOnly<rules::ValidateTopKProcessorNode>,
          true}},
        {"log_level_detector",
         {{.subcategories = S{"enrichments"},
           .in = log,
           .out = log,
           .release = "beta",
           .visibility = "advanced",
           .mutates = true,
           .paths = success_failure},
          NodeOnly<rules::ValidateLogLevelDetectorNode>}},
        {"log_to_metric",
         {{.subcategories = S{"analytics", "optimizations"},
           .in = log,
           .out = metric,
           .release = "released"},
          NodeOnly<rules::ValidateLogToMetricNode>,
          true}},
        {"log_to_pattern",
         {{.subcategories = S{"analytics", "optimizations"},
           .in = log,
           .out = {"cluster_pattern_and_sample"},
           .release = "beta"},
          NodeOnly<rules::ValidateLogToPatternNode>,
          true}},
        {"split_with_delimiter",
         {{.subcategories = S{"transformations"}, .in = log, .out = log, .release = "beta"},
          NodeOnly<rules::ValidateSplitWithDelimiterNode>}},
        {"base64_decode",
         {{.subcategories = S{"transformations"},
           .in = log,
           .out = log,
           .release = "released",
           .mutates = true,
           .paths = success_failure},
          nullptr}},
        {"gzip_decompress",
         {{.subcategories = S{"transformations"},
           .in = log,
           .out = log,
           .release = "released",
           .mutates = true,
           .paths = success_failure},
          nullptr}},
        {"enrich",
         {{.subcategories = S{"enrichments"},
           .in = log,
           .out = log,
           .release = "beta",
           .mutates = true,
           .paths = success_failure},
          NodeOnly<rules::ValidateEnrichmentNode>}},
        {"extract_json_field",
         {{.subcategories = S{"transformations"},
           .in = log,
           .out = log,
           .release = "beta",
           .visibility = "advanced",
           .mutates = true,
           .paths = success_failure},
          NodeOnly<rules::ValidateExtractJSONFieldNode>}},
        {"threshold",
         {{.subcategories = S{"analytics", "optimizations"},
           .in = metric,
           .out = {"signal"},
           .release = "beta"},
          NodeOnly<rules::ValidateThresholdNode>}},
        {"source_manipulate",
         {{.subcategories = S{"transformations"},
           .in = log,
           .out = log,
           .release = "experimental",
           .visibility = "basic",
           .mutates = true,
           .paths = success_failure},
          NodeOnly<rules::ValidateSourceManipulatorNode>}},
        {"opentsdb_parse",
         {{.subcategories = S{"transformations"},
           .in = log,
           .out = metric,
           .release = "experimental",
           .visibility = "hidden",
           .mutates = true,
           .paths = success_failure},
          nullptr}},
        {"ratio",
         {{.subcategories = S{"analytics", "optimizations"},
           .in = log,
           .out = metric,
           .release = "experimental",
           .visibility = "basic"},
          NodeOnly<rules::ValidateRatioNode>,
          true}},
        {"log_transform",
         {{.in = log,
           .out = log,
           .release = "experimental",
           .visibility = "basic",
           .mutates = true},
          NodeOnly<rules::ValidateLogTransformNode>}},
        {"output_transform",
         {{.in = {"custom", "log"},
           .out = {"custom"},
           .release = "experimental",
           .visibility = "basic",
           .mutates = true},
          NodeOnly<rules::GeneralTransformationValidations>}},
        {"archive_buffered",
         {{.in = log, .out = {"archive"}, .release = "beta", .not_visible = true},
          nullptr,
          false,
          true}},
        {"item_buffered",
         {{.in = buffered, .out = buffered, .release = "beta", .not_visible = true},
          nullptr,
          false,
          true}},
        {"incoming_stats_processor",
         {{.in = log, .out = log, .release = "beta", .not_visible = true}, nullptr, false, true}},
        {"observer",
         {{.in = every, .out = every, .release = "beta", .not_visible = true}, nullptr}},
    };
  }();
  // A reference to the one shared map; callers only read it, so no lock is needed.
  return *facts;
}

}  // namespace

// Takes the list by value and fills it in place, so a caller that moves its list in gets the same
// elements back, in the same order, without a copy.
std::vector<NodeType> Described(std::vector<NodeType> types) {
  // Built once for the membership test below, rather than once for each type in the loop.
  const auto forms = nodespec::forms::ProcessorForms();
  for (auto& t : types) {
    auto it = Facts().find(t.type);
    // A type with no row passes through untouched and keeps whatever entry, check and flags it
    // came with.
    if (it == Facts().end()) continue;
    const ProcessorFacts& f = it->second;
    // The category comes from the node's kind, not from the table, so a row cannot disagree with
    // the kind the type was declared with.
    t.entry = nodespec::MakeSpec(CategoryOf(t.kind), t.type, f.listing);
    // These three assignments replace earlier values, even with null or false: for a type that has
    // a row, the table wins.
    t.check = f.check;
    t.aggregates = f.aggregates;
    t.engine_only = f.engine_only;
    if (forms.contains(t.type)) {
      // The form is built when it is asked for, not here. The lambda owns a copy of the type name
      // because it outlives this loop, and a reference to t would dangle once the vector is gone.
      t.form = [type = t.type] { return nodespec::forms::ProcessorForms()[type]; };
    }
  }
  return types;
}

}  // namespace fq::graph::processors
