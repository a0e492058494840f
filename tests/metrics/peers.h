// The independent exposition readers this machine has: promtool's checker and the Python
// client's text parser. Outside CI a missing peer skips the test; under CI=true it fails.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace fq::metrics::testing {

struct RunResult {
  int exit_code = -1;
  std::string output;  // standard output and standard error
};

inline RunResult RunShell(const std::string& command) {
  RunResult r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.output.append(buf.data(), n);
  const int status = ::pclose(p);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

inline bool InCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

inline std::string WriteTemp(const std::string& text) {
  char path[] = "/tmp/fq_exposition_XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd >= 0) ::close(fd);
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

inline std::string FindPromtool() {
  for (const char* p : {"/usr/bin/promtool", "/usr/local/bin/promtool"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

// A Python that can import the client's parser.
inline std::string FindPythonParser() {
  for (const char* p : {"/usr/bin/python3", "python3"}) {
    auto r = RunShell(std::string(p) +
                      " -c 'from prometheus_client.parser import text_string_to_metric_families'");
    if (r.exit_code == 0) return p;
  }
  return "";
}

#define FQ_REQUIRE_PEER(found, what)                                                  \
  do {                                                                                \
    if ((found).empty()) {                                                            \
      if (::fq::metrics::testing::InCI()) FAIL() << what << " is not installed";      \
      GTEST_SKIP() << what << " is not installed (scripts/install-deps installs it)"; \
    }                                                                                 \
  } while (0)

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
