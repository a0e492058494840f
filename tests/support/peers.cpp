/*
 * Locates external programs and runs them through the shell on behalf of tests. The Node.js
 * helpers go through RunShell, so output is captured and exit codes are read the same way for
 * them. A lookup that fails gives an empty string, the value FQ_REQUIRE_PEER tests for.
 */
#include "support/peers.h"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace fq::test {

bool InCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

RunResult RunShell(const std::string& command) {
  RunResult r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.output.append(buf.data(), n);
  // pclose waits for the shell and returns a wait status, not an exit code. A shell ended by a
  // signal has no exit code and gives -1; a program the shell cannot find gives 127.
  const int status = ::pclose(p);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string FindProgram(std::string_view name) {
  // The fixed folders come first, so a copy there wins over one found through PATH.
  std::string dirs = "/usr/bin:/usr/local/bin:/usr/sbin:/bin";
  if (const char* path = std::getenv("PATH"); path != nullptr) dirs = dirs + ":" + path;
  std::string_view rest = dirs;
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    // An empty entry, as in "/bin::/opt", would mean the current folder to a shell; here it is
    // passed over.
    if (dir.empty()) continue;
    std::string candidate = std::string(dir) + "/" + std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

std::string DataDir() { return FQ_TEST_DATA_DIR; }

std::string FindNodePeer(std::string_view package) {
  const std::filesystem::path modules =
      std::filesystem::path(FQ_SOURCE_DIR) / "tests" / "peers" / "node_modules";
  // Checked first, so node is not started when the package is absent.
  if (!std::filesystem::exists(modules / std::string(package))) return "";
  return RunShell("node --version").exit_code == 0 ? std::string("node") : std::string();
}

RunResult RunNodeScript(std::string_view script, const std::string& args) {
  // With the process id, the counter keeps the script names of parallel tests and threads apart.
  static std::atomic<int> n{0};
  const std::string path =
      (std::filesystem::path(FQ_SOURCE_DIR) / "tests" / "peers" /
       (".fq_peer_" + std::to_string(::getpid()) + "_" + std::to_string(n++) + ".js"))
          .string();
  {
    FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return RunResult{-1, "cannot write " + path};
    std::fwrite(script.data(), 1, script.size(), f);
    std::fclose(f);
  }
  // The shell parses `args`, so the caller quotes whatever must stay one argument.
  RunResult r = RunShell("node " + path + " " + args);
  std::remove(path.c_str());
  return r;
}

}  // namespace fq::test
