// The pattern factory backed by the pattern library: texts that are keys of the built-in
// matcher table run their hand-made matcher, other texts compile as before. The agent installs
// it at start:
//
//   expr::SetPatternFactory(expr::PatternLibraryFactory());
#pragma once

#include "fq/expr/pattern.h"

namespace fq::expr {

PatternFactory PatternLibraryFactory();

}  // namespace fq::expr
