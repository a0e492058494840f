// The pattern factory backed by the pattern library: texts that are keys of the built-in
// matcher table run their hand-made matcher, other texts compile as regular expressions. Every
// program uses it unless given another (expr::WithPatternFactory).
#pragma once

#include "fq/expr/pattern.h"

namespace fq::expr {

PatternFactory PatternLibraryFactory();

}  // namespace fq::expr
