// What every discovery strategy does alike with the attributes of an item: the "logicalSource"
// hierarchy text of the source type, the template's predefined attributes added without
// overwriting computed ones, and the filter view of a template's include and exclude rules.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "fq/ingest/discovery/strategy.h"
#include "fq/text/filter/filter.h"

namespace fq::ingest::discovery {

// "K8s,<namespace>,<kind>,<logical name>,<container>", "Docker,<image>", "ECS,..." of the
// source tags the custom attributes carry for `source_type`.
std::string LogicalSource(std::string_view source_type, const AttributeMap& custom);

// The logical-source attributes: the keys whose values make up the hierarchy text, each
// present (empty when the custom attributes lack it), and "logicalSource".
AttributeMap LogicalSourceAttributes(std::string_view source_type, const AttributeMap& custom);

// Adds each predefined key that the custom attributes do not hold to the custom and the
// logical-source attributes.
void AddPredefined(ItemAttributes& attrs, const AttributeMap& predefined);

// "<includes joined by ,>" and "<excludes joined by ,>" filled into `format`
// ("K8s-strategy-incl:%s-excl:%s").
std::string RulesName(std::string_view format, const std::vector<std::string>& includes,
                      const std::vector<std::string>& excludes);

// The include and exclude texts of a template's Pods or Containers rules.
class RuleTexts final : public text::filter::Filterer {
 public:
  RuleTexts(std::vector<std::string> includes, std::vector<std::string> excludes)
      : includes_(std::move(includes)), excludes_(std::move(excludes)) {}
  template <class Rules>
  explicit RuleTexts(const Rules& rules) : RuleTexts(rules.Include, rules.Exclude) {}
  std::vector<std::string> Excludes() const override { return excludes_; }
  std::vector<std::string> Includes() const override { return includes_; }

 private:
  std::vector<std::string> includes_;
  std::vector<std::string> excludes_;
};

}  // namespace fq::ingest::discovery
