// How secrets appear in messages and log lines.
#pragma once

#include <string>
#include <string_view>

namespace fq::model {

// "<first 8 bytes>-xxxx-xxxx-xxxx-xxxxxxxxxxxx" for a 36-byte key, else "Invalid apiKey:
// invalid".
std::string MaskAPIKey(std::string_view api_key);

}  // namespace fq::model
