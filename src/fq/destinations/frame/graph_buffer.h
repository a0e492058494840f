// The output buffer a graph output node asks for: its "buffer_path", "buffer_ttl" and
// "buffer_max_bytesize", as the destinations that keep failed sends read them.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "fq/config/v3/config.h"
#include "fq/output/outputbuffer/client.h"

namespace fq::destinations::frame {

// No buffer without a path. A negative time-to-live or size fails with the reason alone
// ("buffer_ttl must not be negative"), for the caller to put in its own error.
std::expected<std::optional<output::outputbuffer::Config>, std::string> GraphBufferOf(
    const config::v3::Output& o);

}  // namespace fq::destinations::frame
