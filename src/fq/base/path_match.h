// Shell file-name patterns: "*" matches any run of characters other than "/", "?" one such
// character, "[...]" one character of a class ("[^...]" negated, "a-z" ranges), "\" escapes.
#pragma once

#include <string_view>

#include "fq/base/error.h"

namespace fq {

// The error of a malformed pattern: "syntax error in pattern".
const Error& ErrBadPattern();

// Whether `name` matches `pattern` as a whole. A malformed pattern is an error, also when the
// malformed part is never reached by `name`.
Result<bool> PathMatch(std::string_view pattern, std::string_view name);

}  // namespace fq
