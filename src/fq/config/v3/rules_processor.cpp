// Checks of the per-item processor nodes.
#include <map>
#include <set>
#include <vector>

#include "fq/base/format.h"
#include "fq/base/utils.h"
#include "fq/config/v3/messages.h"
#include "fq/config/v3/rules.h"
#include "fq/expr/cel/env.h"
#include "fq/text/mask_patterns.h"
#include "fq/base/regex.h"

namespace fq::config::v3::rules {
namespace {

// The required fields are a vector because a message prints them in this order. Each of them must
// be in eligible too, or ValidateSourceManipulatorNode would demand a field and then refuse it.
struct SourceFields {
  std::vector<std::string> required;
  std::set<std::string> eligible;
};

// The keys are the allowed target source types, and the message for an unknown type lists them, so
// a new entry extends both. The entry for custom is empty because the validator deals with that
// type before it reads the fields.
const std::map<std::string, SourceFields, std::less<>>& SourceFieldTables() {
  static const std::map<std::string, SourceFields, std::less<>> t = {
      {"docker",
       {{"docker_container_id", "docker_image_name"},
        {"docker_container_id", "docker_image_name", "docker_container_name"}}},
      {"ecs",
       {{"ecs_container_id", "ecs_container_image", "ecs_container_name"},
        {"ecs_container_id", "ecs_container_image", "ecs_container_name", "ecs_cluster",
         "ecs_task_family", "ecs_task_version"}}},
      {"file", {{"file_path", "file_glob_path"}, {"file_path", "file_glob_path"}}},
      {"k8s",
       {{"k8s_namespace", "k8s_pod_name", "k8s_container_name", "k8s_container_image"},
        {"k8s_namespace", "k8s_pod_name", "k8s_container_name", "k8s_container_image",
         "k8s_file_path", "k8s_controller_kind", "k8s_controller_name",
         "k8s_controller_logical_name", "k8s_pod_id", "k8s_docker_id"}}},
      {"custom", {}},
  };
  return t;
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out.append(", ");
    out.append(p);
  }
  return out;
}

// Fields a log transform may neither edit nor delete: the agent's own metadata and the raw line.
constexpr std::string_view kProtectedFields[] = {"_fq", "_raw"};

}  // namespace

void ValidateRouteNode(const Node& n, ValidationError& r) {
  const auto& paths = n.Route.Paths;
  // The index goes into the key as it is, from 0, so an empty path in the first entry is reported
  // at paths.0.path. One entry can give two errors.
  for (size_t i = 0; i < paths.size(); ++i) {
    if (paths[i].Path.empty()) r.AddNodeError(n.Name, Sprintf("paths.%d.path", i), msg::kRequired);
    if (paths[i].Condition.empty()) {
      r.AddNodeError(n.Name, Sprintf("paths.%d.condition", i), msg::kRequired);
    }
  }
}

void ValidateRegexFilterProcessorNode(const Node& n, ValidationError& r) {
  // Only a pattern that is present gets compiled, so the node has one error here at most.
  if (n.Pattern.empty()) {
    r.AddNodeError(n.Name, "pattern", msg::kRequired);
  } else if (auto e = RegexError(n.Pattern)) {
    r.AddNodeError(n.Name, "pattern", *e);
  }
}

// Exactly one of the predefined name and the pattern must be set. The checks of their contents run
// regardless: with both set, an unknown name and a regex that does not compile, the node gets four
// errors.
void ValidateMaskProcessorNode(const Node& n, ValidationError& r) {
  const std::string& predefined = n.Filter.PredefinedPattern;
  const bool has_predefined = !predefined.empty();
  const bool has_pattern = !n.Pattern.empty();
  if (has_predefined && has_pattern) {
    r.AddNodeError(n.Name, "predefined_pattern", msg::kPredefinedWithPattern);
    r.AddNodeError(n.Name, "pattern", msg::kPatternWithPredefined);
  }
  if (!has_predefined && !has_pattern) {
    r.AddNodeError(n.Name, "predefined_pattern", msg::kPredefinedRequired);
    r.AddNodeError(n.Name, "pattern", msg::kPatternRequired);
  }
  if (has_predefined && !text::PredefinedMaskPatterns().contains(predefined)) {
    r.AddNodeError(n.Name, "predefined_pattern", Sprintf(msg::kUnknownPredefined, predefined));
  }
  if (has_pattern) {
    if (auto e = RegexError(n.Pattern)) r.AddNodeError(n.Name, "pattern", *e);
  }
}

void ValidateLogLevelDetectorNode(const Node& n, ValidationError& r) {
  auto re = RequiredPattern(n, r);
  // RequiredPattern has already reported the absent or bad pattern, so there is nothing to add.
  if (!re) return;
  // One name is left out of the count: 2 names make one group and pass, 3 make two groups and are
  // refused. The list must not be empty, since the size is unsigned and would wrap round.
  size_t groups = re->GroupNames().size() - 1;
  if (groups > 1) {
    r.AddNodeError(n.Name, "pattern", Sprintf(msg::kTooManyGroups, groups));
  }
}

void ValidateSplitWithDelimiterNode(const Node& n, ValidationError& r) {
  if (n.Filter.Delimiter.empty()) r.AddNodeError(n.Name, "delimiter", msg::kRequired);
}

void ValidateExtractJSONFieldNode(const Node& n, ValidationError& r) {
  if (n.Filter.FieldPath.empty()) r.AddNodeError(n.Name, "field_path", msg::kRequired);
}

void ValidateEnrichmentNode(const Node& n, ValidationError& r) {
  std::set<std::string> seen;
  const auto& mappings = n.Filter.Enrichment.FieldMappings;
  for (size_t i = 0; i < mappings.size(); ++i) {
    const auto& m = mappings[i];
    // Either a value or a hint is enough; the error appears only when both are empty.
    if (m.Value.empty() && m.ValueHint.empty()) {
      r.AddNodeError(n.Name, Sprintf("field_mappings.%d.value", i), msg::kRequired);
    }
    // An empty name is reported as required and never enters seen, so two unnamed mappings are not
    // called duplicates. When a name is used twice, the later mapping is the one reported.
    if (m.FieldName.empty()) {
      r.AddNodeError(n.Name, Sprintf("field_mappings.%d.field_name", i), msg::kRequired);
    } else if (!seen.insert(m.FieldName).second) {
      r.AddNodeError(n.Name, Sprintf("field_mappings.%d.field_name", i),
                     Sprintf(msg::kDuplicated, m.FieldName));
    }
  }
}

// The filter is compiled in an environment that knows only item, and the condition in one that
// knows only value, so neither can use the other's variable. The filter is only compiled, while
// the condition is also run once. A failed step returns at once where the next one needs its
// result.
void ValidateThresholdNode(const Node& n, ValidationError& r) {
  namespace cel = expr::cel;
  const std::string& filter = n.Threshold.Filter;
  const std::string& condition = n.Threshold.Condition;
  if (filter.empty()) {
    r.AddNodeError(n.Name, "filter", msg::kRequired);
    return;
  }
  // A plain text search, which gives a clear message early. Whether value is used as a real name
  // is settled by the compile step below: a condition on "values" passes here and fails there as
  // undeclared.
  if (condition.find("value") == std::string::npos) {
    r.AddNodeError(n.Name, "condition", msg::kMustEvaluateValue);
    return;
  }
  auto item_env = cel::Env::NewStandard();
  if (auto a = item_env->AddVariable("item", cel::Type::Map(cel::Type::String(), cel::Type::Any()));
      !a) {
    r.AddNodeError(n.Name, "filter", Sprintf(msg::kCelEnv, a.error()));
    return;
  }
  auto value_env = cel::Env::NewStandard();
  if (auto b = value_env->AddVariable("value", cel::Type::Any()); !b) {
    r.AddNodeError(n.Name, "condition", Sprintf(msg::kCelEnv, b.error()));
    return;
  }
  if (auto f = item_env->Compile(filter); !f) {
    r.AddNodeError(n.Name, "filter", Sprintf(msg::kCelCompile, f.error().message(), filter));
    return;
  }
  auto ast = value_env->Compile(condition);
  if (!ast) {
    r.AddNodeError(n.Name, "condition",
                   Sprintf(msg::kCelCompile, ast.error().message(), condition));
    return;
  }
  auto program = value_env->NewProgram(*ast);
  if (!program) {
    r.AddNodeError(n.Name, "condition", Sprintf(msg::kCelProgram, program.error()));
    return;
  }
  cel::MapActivation activation;
  // As value is declared Any, compiling alone does not settle what the condition yields, so it is
  // run once with 0. "value > 10.0" gives false, which is a bool and passes; "value + 1.0" gives a
  // double and is refused.
  activation.Set("value", cel::Val::Double(0));
  cel::Val v = (*program)->Eval(activation);
  if (v.IsError()) {
    r.AddNodeError(n.Name, "condition", Sprintf(msg::kCelEval, v.AsError().message(), condition));
  }
  if (v.kind() != cel::Kind::kBool) {
    r.AddNodeError(n.Name, "condition", Sprintf(msg::kNotBool, condition));
  }
}

void ValidateSourceManipulatorNode(const Node& n, ValidationError& r) {
  const auto& tables = SourceFieldTables();
  const std::string& type = n.SourceManipulate.TargetSourceType;
  const auto& overrides = n.SourceManipulate.SourceFieldOverrides;
  auto table = tables.find(type);
  // Without a table there are no field lists to compare with, so nothing further can be checked.
  if (table == tables.end()) {
    std::vector<std::string> keys = utils::MapKeysListSorted(tables);
    r.AddNodeError(n.Name, "target_source_type",
                   Sprintf(msg::kSourceTypeInvalid, type, Join(keys)));
    return;
  }
  // This type has no fixed fields; the one demand made of it here is at least one override.
  if (type == "custom") {
    if (overrides.empty()) {
      r.AddNodeError(n.Name, "target_source_type", Sprintf(msg::kCustomNeedsOverride, type));
    }
    return;
  }
  // The set answers whether a field is overridden. The vector holds the same fields without
  // repeats in the order they were written, which is the order a message shows.
  std::set<std::string> fields;
  std::vector<std::string> ordered;
  for (const auto& o : overrides) {
    if (fields.insert(o.Field).second) ordered.push_back(o.Field);
  }
  std::vector<std::string> missing;
  // For docker with an override of docker_image_name alone, docker_container_id ends up in
  // missing. All missing fields go into one error.
  for (const auto& f : table->second.required) {
    if (!fields.contains(f)) missing.push_back(f);
  }
  if (!missing.empty()) {
    r.AddNodeError(n.Name, "source_field_overrides",
                   Sprintf(msg::kSourceFieldRequired, Join(missing), type));
  }
  std::vector<std::string> not_eligible;
  // For docker, docker_container_name passes although it is not required, while k8s_pod_name is
  // refused. The message lists the eligible fields, sorted.
  for (const auto& f : ordered) {
    if (!table->second.eligible.contains(f)) not_eligible.push_back(f);
  }
  if (!not_eligible.empty()) {
    r.AddNodeError(n.Name, "source_field_overrides",
                   Sprintf(msg::kSourceFieldNotEligible, Join(not_eligible), type,
                           Join(utils::MapKeysListSorted(table->second.eligible))));
  }
  // Goes over the overrides and not the list without repeats, so that each expression is tried
  // even when two share a field.
  for (const auto& o : overrides) {
    if (auto e = ExpressionError(o.Expression)) {
      r.AddNodeError(n.Name, "source_field_overrides",
                     Sprintf(msg::kInvalidExpression, o.Expression, *e));
    }
  }
}

void GeneralTransformationValidations(const Node& n, ValidationError& r) {
  // An absent list is no error at this point; ValidateLogTransformNode reports it itself.
  if (!n.Transformation.Transformations) return;
  std::set<std::string> seen;
  for (const auto& t : *n.Transformation.Transformations) {
    // The first use of a field path is accepted and each later one is reported, with the path
    // itself as the key of the error.
    if (!seen.insert(t.FieldPath).second) {
      r.AddNodeError(n.Name, t.FieldPath, msg::kFieldPathRedefined);
    }
    if (t.Operation != "upsert" && t.Operation != "delete") {
      r.AddNodeError(n.Name, t.FieldPath, Sprintf(msg::kUnsupportedOperation, t.Operation));
    }
  }
}

void ValidateLogTransformNode(const Node& n, ValidationError& r) {
  if (!n.Transformation.Transformations) {
    r.AddNodeError(n.Name, n.Name, msg::kNoTransformations);
  }
  GeneralTransformationValidations(n, r);
  // The call above copes with an absent list by itself, but the loop below dereferences the
  // optional and must not be reached without one.
  if (!n.Transformation.Transformations) return;
  for (const auto& t : *n.Transformation.Transformations) {
    // The message takes the first two entries by index, so the array needs at least two, and a
    // third would be enforced without being named.
    for (std::string_view p : kProtectedFields) {
      if (t.FieldPath == p) {
        r.AddNodeError(n.Name, t.FieldPath,
                       Sprintf(msg::kProtectedField, kProtectedFields[0], kProtectedFields[1]));
      }
    }
  }
}

}  // namespace fq::config::v3::rules
