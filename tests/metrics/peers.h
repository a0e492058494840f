// The independent exposition readers this machine has: promtool's checker and the Python
// client's text parser, found through the shared peer lookup (a missing one skips the test
// outside CI and fails it under CI).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/peers.h"
#include "support/temp_dir.h"

namespace fq::metrics::testing {

using test::RunResult;
using test::RunShell;

inline std::string WriteTemp(const std::string& text) {
  char path[] = "/tmp/fq_exposition_XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd >= 0) ::close(fd);
  test::WriteFile(path, text);
  return path;
}

inline std::string FindPromtool() { return test::FindProgram("promtool"); }

// A Python that can import the client's parser.
inline std::string FindPythonParser() {
  const std::string python = test::FindProgram("python3");
  if (python.empty()) return "";
  auto r = RunShell(python +
                    " -c 'from prometheus_client.parser import "
                    "text_string_to_metric_families'");
  return r.exit_code == 0 ? python : "";
}

// promtool parses the text; lint remarks (exit code 3) are about naming conventions the
// agent's fixed metric names do not follow, parse errors (exit code 1) are failures.
inline ::testing::AssertionResult PromtoolAccepts(const std::string& promtool,
                                                  const std::string& text) {
  const std::string path = WriteTemp(text);
  auto r = RunShell(promtool + " check metrics < " + path);
  std::remove(path.c_str());
  if (r.exit_code == 0 ||
      (r.exit_code == 3 && r.output.find("error while linting") == std::string::npos)) {
    return ::testing::AssertionSuccess() << r.output;
  }
  return ::testing::AssertionFailure() << "exit " << r.exit_code << ": " << r.output << "\n"
                                       << text;
}

// The families as the Python parser reads them, one line per sample:
// "<family> <type> <sample name> <labels sorted> <value>".
inline RunResult PythonParse(const std::string& python, const std::string& text) {
  const std::string path = WriteTemp(text);
  const std::string script =
      "import sys\n"
      "from prometheus_client.parser import text_string_to_metric_families\n"
      "for f in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
      "  for s in f.samples:\n"
      "    labels = ','.join('%s=%s' % (k, s.labels[k]) for k in sorted(s.labels))\n"
      "    print(f.name, f.type, s.name, '{' + labels + '}', repr(s.value))\n";
  const std::string script_path = WriteTemp(script);
  auto r = RunShell(python + " " + script_path + " " + path);
  std::remove(path.c_str());
  std::remove(script_path.c_str());
  return r;
}

}  // namespace fq::metrics::testing
