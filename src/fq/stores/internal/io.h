// Reading answers with a size cap and writing gzip members: what every store client does with
// the bodies it receives and the objects it uploads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "fq/base/clock.h"
#include "fq/base/error.h"
#include "fq/net/http.h"

namespace fq::stores::internal {

// The cap of an API answer (XML, JSON, error bodies) a client reads into memory.
inline constexpr size_t kMaxAnswerBytes = size_t{16} << 20;

// Reads the rest of `body` and closes it. More than `cap` bytes fails with
// "<what>: answer larger than <cap> bytes"; a read error with "<what>: reading the answer
// failed, err: <cause>".
Result<std::string> ReadCapped(net::Body& body, size_t cap, std::string_view what);

// One gzip member of `data` at the default compression level whose header carries `name` and
// `mtime`.
Result<std::string> GzipNamed(std::string_view data, std::string_view name, WallTime mtime);

// The gzip header name of uploaded objects.
inline constexpr std::string_view kGzipName = "fernquill";

}  // namespace fq::stores::internal
