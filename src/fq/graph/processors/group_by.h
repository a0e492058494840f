// Group-by keys of the aggregating processors: one expression per key, evaluated over
// {"item": the item's data map}.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/error.h"
#include "fq/expr/manager.h"
#include "fq/item/item.h"

namespace fq::graph::processors {

using GroupByManagers = std::vector<std::shared_ptr<const expr::Manager>>;

// One manager per expression, named "<processor>-group-by-<i>".
Result<GroupByManagers> GetGroupByExpressionForProcessorDef(
    std::string_view processor_name, const std::vector<std::string>& expressions);

// One key per manager; a failing evaluation gives the empty key at its place.
std::vector<std::string> GetGroupByKeys(const GroupByManagers& managers, const item::Item& item);

}  // namespace fq::graph::processors
