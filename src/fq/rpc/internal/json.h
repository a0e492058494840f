// JSON helpers of the RPC layer: the first value of a body, strings escaped as the peers expect
// them, and a writer for parsed trees. Included only by the rpc module's sources.
#pragma once

#include <boost/json/value.hpp>
#include <string>
#include <string_view>

#include "fq/base/error.h"

namespace fq::rpc::internal {

struct FirstValue {
  boost::json::value value;
  // Bytes of the body the value took; what follows is ignored.
  size_t length = 0;
};

// The first complete JSON value of `text` (leading white space allowed).
Result<FirstValue> ParseFirstValue(std::string_view text);

// `text` as a JSON string, quotes included; <, > and & are written as \u escapes.
std::string QuoteJSON(std::string_view text);

// One line, numbers in their shortest exact form.
std::string WriteJSON(const boost::json::value& value);

}  // namespace fq::rpc::internal
