// Reading, setting and deleting fields of an item's data map by a dotted path with list
// indices: "a.b.[2].c"; "/." is a literal dot inside a key.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/error.h"
#include "fq/base/value.h"
#include "fq/runtime/logger.h"

namespace fq::graph::processors {

// One segment of a path: a key, or a list index when written "[n]".
struct PathValue {
  bool is_index = false;
  std::string Path;
  int64_t Index = 0;
};
std::vector<PathValue> SplitPath(std::string_view path);

// The value at `path` (also a null one); nothing when any step is missing or of another kind.
// Walks lists and maps of every kind.
std::optional<Value> ExtractValueFromDataMap(std::string_view path, const ValueMap& data);

// Stores `value` at `path`, making the maps on the way and growing a list with nulls up to an
// index past its end. Walks generic maps and lists only.
Result<void> UpsertDataFromDataMap(ValueMap& data, std::string_view path, Value value);

// Removes the entry at `path`; a missing one is no error. `data` is a generic map or list.
Result<void> DeleteDataFromDataMap(Value& data, std::string_view path,
                                   runtime::Logger* logger = nullptr);

}  // namespace fq::graph::processors
