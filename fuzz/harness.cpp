/*
 * Backs the harness macros: under replay it holds the registered harnesses and the failed checks
 * in two process-wide lists, otherwise it ends the process at the first failed check.
 */
#include "harness.h"

#include <cstdio>
#include <cstdlib>

#include "fq/runtime/logger.h"

namespace fq::fuzz {
namespace {

#ifdef FQ_FUZZ_REPLAY
std::vector<std::string>& Failures() {
  static std::vector<std::string> failures;
  return failures;
}
#endif

}  // namespace

void Fail(const char* file, int line, std::string_view what) {
#ifdef FQ_FUZZ_REPLAY
  // Returns here, so the harness runs on past a failed check and must itself guard any later use
  // of an empty result.
  Failures().push_back(std::string(file) + ":" + std::to_string(line) + ": " + std::string(what));
#else
  // The precision bounds the print, as a string_view need not end in a NUL.
  std::fprintf(stderr, "%s:%d: check failed: %.*s\n", file, line, static_cast<int>(what.size()),
               what.data());
  std::abort();
#endif
}

#ifdef FQ_FUZZ_REPLAY
std::vector<Registered>& Targets() {
  // Built on first call because registrars in other source files add to it during static
  // initialization, whose order across files is unspecified.
  static std::vector<Registered> targets;
  return targets;
}
std::vector<std::string> TakeFailures() {
  std::vector<std::string> out;
  out.swap(Failures());
  return out;
}
#else
// Parsers that warn about skipped input would otherwise spend the run writing to stderr.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  runtime::DefaultInstance().SetLevelWithName("error");
  return 0;
}
#endif

}  // namespace fq::fuzz
