// Tests of single values of the workflow document: regular expressions, templates, custom tag
// keys and cloud identifiers.
#pragma once

#include <optional>
#include <string_view>

#include "fq/base/error.h"
#include "fq/config/value_rules.h"

namespace fq::config::v2 {

// The text compiles as a regular expression (RE2 syntax; the empty text compiles).
bool IsValidRegex(std::string_view text);
// The text parses as a template ("[[ ]]" when it begins with "[[", "{{ }}" otherwise) with no
// functions beyond the language's own; never executed.
bool IsValidTemplate(std::string_view text);
// Not "env", "tag" or "host", and not beginning with "labels." or "annotations." (exact case).
bool IsValidTagKey(std::string_view key);

using config::IsValidElasticCloudID;
using config::TryCreateTemplate;

}  // namespace fq::config::v2
