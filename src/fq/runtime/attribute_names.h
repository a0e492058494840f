// Older attribute names (camel case, snake case, run-together words) and their dotted names.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace fq::runtime {

// The whole table, read-only.
const std::unordered_map<std::string, std::string>& AttributeNameConversion();
// The dotted name of an older name (exact match, letter case included), or nothing.
std::optional<std::string_view> ConvertAttributeName(std::string_view older_name);

}  // namespace fq::runtime
