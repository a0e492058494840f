/*
 * Compiles comma-separated rule texts into lists of attribute key and regex, then tests attribute
 * maps against them. NewFilter and Validate share BuildAndRule, so both apply the same syntax;
 * NewFilter works with the default parameters, while Validate first applies the caller's options.
 * Labels are resolved to attribute keys at build time, which leaves ShouldInclude with map lookups
 * and regex matches only.
 */
#include "fq/text/filter/filter.h"

#include <utility>

#include "fq/base/ascii.h"
#include "fq/base/format.h"
#include "fq/base/regex.h"

namespace fq::text::filter {
namespace {

struct Rule {
  std::string label;
  std::shared_ptr<const Regex> rule;
};
using AndRule = std::vector<Rule>;

// Keeps empty pieces: "" gives one empty view and "a," gives "a" and "". BuildAndRule therefore
// rejects an empty text or a trailing comma. The views point into s and must not outlive it.
std::vector<std::string_view> SplitAll(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

Result<AndRule> BuildAndRule(std::string_view text, std::string_view source_type,
                             const Params& params) {
  AndRule out;
  for (std::string_view term : SplitAll(text, ',')) {
    auto parts = SplitAll(term, '=');
    // Exactly one "=" is accepted, so a pattern can contain neither "=" nor ",": "pod=a=b" splits
    // into three parts and fails.
    if (parts.size() != 2) return Error("no label provided");
    auto re = Regex::Compile(parts[1]);
    if (!re) return re.error();
    // Lowercased before the lookup, so "Namespace" finds "namespace"; a replacement table needs
    // lower-case label keys to be matched. The source type is compared exactly.
    std::string label = ascii::ToLower(parts[0]);
    std::string key;
    if (auto table = params.conversionLabelMap.find(source_type);
        table != params.conversionLabelMap.end()) {
      if (auto it = table->second.find(label); it != table->second.end()) key = it->second;
    }
    // Reached only when the table gave no key, so a table entry wins over the prefix. The whole
    // label, prefix included, becomes the key: "labels.app" looks up the attribute "labels.app".
    if (key.empty() && source_type == "K8s" && label.starts_with(params.k8sPodLabelsFilterPrefix)) {
      key = label;
    }
    if (key.empty()) {
      return Errorf("%s is not a supported filter for source type: %s", label, source_type);
    }
    out.push_back(Rule{std::move(key), std::move(*re)});
  }
  return out;
}

// Copies the shared table, so options change the copy and not what ConversionLabelMap returns.
Params DefaultParams() {
  return Params{ConversionLabelMap(), std::string(kK8sPodLabelsFilterPrefix)};
}

// A missing attribute fails the rule, for exclusion as well: an exclude on "pod" leaves out
// nothing that lacks "pod_name".
bool Holds(const AndRule& rule, const std::map<std::string, std::string, std::less<>>& attrs) {
  for (const auto& r : rule) {
    auto it = attrs.find(r.label);
    if (it == attrs.end() || !r.rule->Match(it->second)) return false;
  }
  return true;
}

// NewFilter fills the lists before handing the object out as a Filter; after that they are only
// read, through the const ShouldInclude.
class FilterDef final : public Filter {
 public:
  std::vector<AndRule> include;
  std::vector<AndRule> exclude;
  std::string sourceType;

  bool ShouldInclude(const std::map<std::string, std::string, std::less<>>& attrs) const override {
    for (const auto& r : exclude) {
      if (Holds(r, attrs)) return false;
    }
    for (const auto& r : include) {
      if (Holds(r, attrs)) return true;
    }
    return false;
  }
};

}  // namespace

const LabelMap& ConversionLabelMap() {
  static const LabelMap table = {
      {"ECS",
       {{"container-name", "com.amazonaws.ecs.container-name"},
        {"task-family", "com.amazonaws.ecs.task-definition-family"},
        {"task-version", "com.amazonaws.ecs.task-definition-version"}}},
      {"K8s",
       {{"pod", "pod_name"},
        {"namespace", "namespace_name"},
        {"kind", "controllerKind"},
        {"container-name", "container_name"},
        {"container-image", "container_image"}}},
      {"K8sTraffic", {{"namespace", "namespace_name"}}},
      {"Docker", {{"name", "name"}, {"image", "image"}}},
  };
  return table;
}

Option WithConversionLabelMap(LabelMap table) {
  // Assigns a copy rather than moving the captured table, so the same option can be applied more
  // than once.
  return [table = std::move(table)](Params& p) { p.conversionLabelMap = table; };
}

Option WithK8sPodLabelsFilterPrefix(std::string prefix) {
  return [prefix = std::move(prefix)](Params& p) { p.k8sPodLabelsFilterPrefix = prefix; };
}

Result<std::unique_ptr<Filter>> NewFilter(const Filterer& source, std::string_view source_type) {
  auto f = std::make_unique<FilterDef>();
  f->sourceType = source_type;
  const Params params = DefaultParams();
  for (const auto& text : source.Includes()) {
    auto r = BuildAndRule(text, source_type, params);
    if (!r) return r.error();
    f->include.push_back(std::move(*r));
  }
  for (const auto& text : source.Excludes()) {
    auto r = BuildAndRule(text, source_type, params);
    if (!r) return r.error();
    f->exclude.push_back(std::move(*r));
  }
  return std::unique_ptr<Filter>(std::move(f));
}

Result<void> Validate(std::string_view kind, std::string_view source_type, std::string_view text,
                      const std::vector<Option>& options) {
  Params params = DefaultParams();
  // Applied in order, so of two options that set the same field the later one wins.
  for (const auto& o : options) o(params);
  if (auto r = BuildAndRule(text, source_type, params); !r) {
    return Errorf("invalid %s filter provided for %s as %q err: %v", kind, source_type, text,
                  r.error());
  }
  return Ok();
}

}  // namespace fq::text::filter
