/*
 * Builds expression managers in the order of the given expressions and evaluates them in that same
 * order, so key i of an item comes from expression i.
 */
#include "fq/graph/processors/group_by.h"

#include "fq/base/format.h"

namespace fq::graph::processors {

Result<GroupByManagers> GetGroupByExpressionForProcessorDef(
    std::string_view processor_name, const std::vector<std::string>& expressions) {
  GroupByManagers out;
  out.reserve(expressions.size());
  for (size_t i = 0; i < expressions.size(); ++i) {
    auto m = expr::NewManager(Sprintf("%s-group-by-%d", processor_name, i), expressions[i]);
    if (!m) {
      // The first expression that fails ends the call, and the managers built before it are
      // discarded.
      return Errorf("failed to create an expression manager for group by expression: %s, err: %v",
                    expressions[i], m.error());
    }
    out.push_back(std::move(*m));
  }
  return out;
}

std::vector<std::string> GetGroupByKeys(const GroupByManagers& managers, const item::Item& item) {
  std::vector<std::string> keys;
  if (managers.empty()) return keys;
  const ValueMap* data = item.GetData();
  // Built once for all managers; without a data map, "item" is still present but holds a default
  // Value.
  const Value vars(ValueMap{{"item", data ? Value(*data) : Value()}});
  keys.reserve(managers.size());
  for (const auto& m : managers) {
    auto key = m->EvalToString(vars);
    // Skipping a failed key would shift later ones out of line with their expressions.
    keys.push_back(key ? std::move(*key) : std::string());
  }
  return keys;
}

}  // namespace fq::graph::processors
