// Include and exclude rules of discovered containers and pods.
//
//   // One rule text: terms joined by ",", each a label and a pattern joined by "=".
//   auto f = filter::NewFilter(source.Pods, "K8s");   // {"namespace=prod,pod=^web-"}
//   if (f && (*f)->ShouldInclude(attributes)) ...
//
// The terms of one text must all hold, the texts of one list are alternatives, and exclusion
// wins over inclusion. A filter without include texts includes nothing. Labels are converted
// into the attribute keys that discovery fills, through a table per source type.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/error.h"

namespace fq::text::filter {

// Source type -> filter label -> attribute key.
using LabelMap =
    std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>>;

// Discovery's own conversion table ("K8s", "ECS", "Docker", "K8sTraffic").
const LabelMap& ConversionLabelMap();
// The pod-label prefix of "K8s" terms: "labels.".
inline constexpr std::string_view kK8sPodLabelsFilterPrefix = "labels.";

// Where the rule texts of a source come from.
class Filterer {
 public:
  virtual ~Filterer() = default;
  virtual std::vector<std::string> Excludes() const = 0;
  virtual std::vector<std::string> Includes() const = 0;
};

// A built filter; immutable, safe to consult from any thread.
class Filter {
 public:
  virtual ~Filter() = default;
  virtual bool ShouldInclude(
      const std::map<std::string, std::string, std::less<>>& attrs) const = 0;
};

// The parameters in force while a rule text is built.
struct Params {
  LabelMap conversionLabelMap;
  std::string k8sPodLabelsFilterPrefix;
};
using Option = std::function<void(Params&)>;
// Replaces the conversion table.
Option WithConversionLabelMap(LabelMap table);
// Replaces the pod-label prefix.
Option WithK8sPodLabelsFilterPrefix(std::string prefix);

// One rule per include text, then one per exclude text; the first text that fails to build
// ends construction with its error.
Result<std::unique_ptr<Filter>> NewFilter(const Filterer& source, std::string_view source_type);

// Builds the rule of one text with the options and keeps nothing:
// "invalid %s filter provided for %s as %q err: %v" (kind, source type, text, cause).
Result<void> Validate(std::string_view kind, std::string_view source_type, std::string_view text,
                      const std::vector<Option>& options = {});

}  // namespace fq::text::filter
