// Reading the container engine's statistics records (Boost.JSON stays behind the module).
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "fq/base/error.h"

namespace fq::stats::internal {

// The value under the keys, one object level per key; null when a level is missing.
const boost::json::value* Path(const boost::json::value& v,
                               std::initializer_list<std::string_view> keys);
// An unsigned count; 0 for a missing, negative or non-numeric value.
uint64_t U64(const boost::json::value* v);
// One statistics record: "failed to unmarshal error %v" when it is not a JSON object.
Result<boost::json::value> ParseSample(std::string_view body);

}  // namespace fq::stats::internal
