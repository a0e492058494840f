// The little URL and path handling the RPC layer needs. Included only by the rpc module.
#pragma once

#include <string>
#include <string_view>

#include "fq/base/error.h"

namespace fq::rpc::internal {

// The scheme of an absolute URI ("http"), or "" when the text starts with none.
std::string_view SchemeOf(std::string_view url);

// Whether the text reads as a URI reference: no control characters, and without a scheme its
// first path segment holds no ":" ("127.0.0.1:8080" is no reference).
Result<void> CheckURIReference(std::string_view url);

// Repeated slashes collapsed, "." and ".." resolved, no trailing slash; "" becomes ".".
std::string CleanPath(std::string_view path);

// %XX escapes replaced by their bytes; a malformed escape stays as it is.
std::string PercentDecode(std::string_view text);

}  // namespace fq::rpc::internal
