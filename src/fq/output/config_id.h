// The form of the configuration identifier that may leave the agent in user-visible text.
#pragma once

#include <string>
#include <string_view>

namespace fq::output {

// The identifier is the agent's API key, so templates and bodies never see it as it is: the
// lower-case hex of the first 8 bytes of its SHA-256 names the configuration without giving the
// key away. An empty identifier stays empty.
std::string PublicConfigID(std::string_view config_id);

}  // namespace fq::output
