/*
 * Turns an item's custom attributes into source tags and reads these back as hierarchy text or as
 * a map of its parts, then merges in the template's predefined values.
 */
#include "fq/ingest/discovery/attributes.h"

#include "fq/base/format.h"
#include "fq/model/source_tags.h"

namespace fq::ingest::discovery {

std::string LogicalSource(std::string_view source_type, const AttributeMap& custom) {
  return model::MapToSourceTags(source_type, &custom).ToHierarchyString(source_type, "");
}

AttributeMap LogicalSourceAttributes(std::string_view source_type, const AttributeMap& custom) {
  AttributeMap out =
      model::MapToSourceTags(source_type, &custom).ToMapWithHierarchyComponents(source_type);
  // The text already stored in custom replaces what the tags gave for this key, so callers set it
  // there before calling.
  if (auto it = custom.find("logicalSource"); it != custom.end()) out["logicalSource"] = it->second;
  return out;
}

void AddPredefined(ItemAttributes& attrs, const AttributeMap& predefined) {
  for (const auto& [k, v] : predefined) {
    // A key held with an empty value still counts as held, so neither map takes the predefined
    // one.
    if (attrs.custom.contains(k)) continue;
    attrs.custom[k] = v;
    attrs.logical_source[k] = v;
  }
}

namespace {

std::string JoinComma(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ',';
    out += parts[i];
  }
  return out;
}

}  // namespace

std::string RulesName(std::string_view format, const std::vector<std::string>& includes,
                      const std::vector<std::string>& excludes) {
  return Sprintf(format, JoinComma(includes), JoinComma(excludes));
}

}  // namespace fq::ingest::discovery
