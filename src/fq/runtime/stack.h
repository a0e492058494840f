// Call stacks as text, for FATAL lines and crashed tasks.
#pragma once

#include <string>

namespace fq::runtime {

// The calling thread's stack, one frame per line, innermost first, leaving out `skip` frames
// besides this function's own.
std::string CurrentStack(int skip = 0);

}  // namespace fq::runtime
