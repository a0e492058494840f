// Textual tests of pattern texts, made without compiling them.
#pragma once

#include <string_view>

namespace fq::text::patterns {

// Whether the pattern holds a named group ("(?P<name>...)") and no group opened by "(" followed
// by anything other than "?". Characters only: an escaped "\(x\)" counts as an unnamed group.
bool ContainsOnlyNamedGroups(std::string_view pattern);

}  // namespace fq::text::patterns
