// The general-purpose function library of the agent's templates (expressions, notifiers,
// custom tags). It reads nothing outside its arguments: no environment, no files, no clock.
#pragma once

#include "fq/expr/template/template.h"

namespace fq::expr::tmpl {

// toString lower upper title trim trimAll trimPrefix trimSuffix replace contains hasPrefix
// hasSuffix default empty coalesce ternary split join quote squote atoi int int64 float64
// add sub mul div mod max min toJson b64enc b64dec regexMatch regexFind regexReplaceAll.
// As in the common template libraries, the value a pipeline passes in is the last argument:
// `{{ .host | replace "-" "_" }}` is replace("-", "_", .host).
FuncMap LibraryFuncs();

// The text form toString gives: text as it is, bytes as text, anything else as Go's %v.
std::string ToString(const Value& v);

// Whether `default` and `coalesce` treat a value as unset: null, false, zero, and empty text,
// bytes, lists and maps.
bool IsEmpty(const Value& v);

}  // namespace fq::expr::tmpl
