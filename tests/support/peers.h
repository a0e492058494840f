// Real peers for tests: where their programs are, how to run them, and the CI switch.
//
// Outside CI a test whose peer is not installed skips with a clear message; under CI
// (CI=true), where scripts/install-deps has installed every peer, a missing peer fails.
//
//   const std::string promtool = fq::test::FindProgram("promtool");
//   FQ_REQUIRE_PEER(promtool, "promtool");
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace fq::test {

// Whether the tests run under CI: the environment variable CI is "true".
bool InCI();

struct RunResult {
  int exit_code = -1;
  std::string output;  // standard output and standard error
};

// Runs `command` through the shell and collects what it printed.
RunResult RunShell(const std::string& command);

// The path of an executable `name` in the usual program folders or on PATH; "" when absent.
std::string FindProgram(std::string_view name);

// The test data kept in the repository (tests/data/), so a fresh clone runs every test.
std::string DataDir();

// "node" when Node.js runs and the npm package `package` is installed under tests/peers; ""
// otherwise (for FQ_REQUIRE_PEER).
std::string FindNodePeer(std::string_view package);
// Runs a Node.js script, given as its text, from tests/peers (so that require and import find
// the peers) with `args` appended to the command line.
RunResult RunNodeScript(std::string_view script, const std::string& args);

}  // namespace fq::test

// Skips (or under CI fails) the current test when `found` is empty.
#define FQ_REQUIRE_PEER(found, what)                                                  \
  do {                                                                                \
    if ((found).empty()) {                                                            \
      if (::fq::test::InCI()) FAIL() << what << " is not installed";                  \
      GTEST_SKIP() << what << " is not installed (scripts/install-deps installs it)"; \
    }                                                                                 \
  } while (0)
