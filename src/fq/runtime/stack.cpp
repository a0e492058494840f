/*
 * Renders the calling thread's stack as text without trailing newlines. The defines must precede
 * the Boost include, which reads them.
 */
#define BOOST_STACKTRACE_LINK
#define BOOST_STACKTRACE_USE_BACKTRACE
#include "fq/runtime/stack.h"

#include <boost/stacktrace.hpp>

namespace fq::runtime {

std::string CurrentStack(int skip) {
  // The extra 1 leaves out CurrentStack itself.
  std::string text = boost::stacktrace::to_string(boost::stacktrace::stacktrace(
      static_cast<std::size_t>(skip) + 1, static_cast<std::size_t>(-1)));
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace fq::runtime
