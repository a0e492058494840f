// A peer program run beside a test: started with pipes to its standard input and output, its
// standard error kept in a file for failure messages, killed (and reaped) when the test ends.
//
//   auto peer = test::PeerProcess::Start({"node", script, dir});
//   auto line = (*peer)->ReadLine(60s);   // the peer announces its port
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/duration.h"
#include "fq/base/error.h"

namespace fq::test {

class PeerProcess {
 public:
  // Runs argv[0] (looked up on PATH) with the given arguments.
  static Result<std::unique_ptr<PeerProcess>> Start(std::vector<std::string> argv);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  Result<void> WriteLine(std::string_view line);
  // One line of standard output without its line feed; an error when the program ends or
  // nothing arrives within `bound`.
  Result<std::string> ReadLine(Duration bound);
  // What the program wrote to standard error so far.
  std::string Stderr() const;
  pid_t pid() const { return pid_; }

 private:
  PeerProcess() = default;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string err_path_;
  std::string buffered_;
};

// A port nothing listens on now (bound and released), outside the range the kernel picks
// ports from.
uint16_t FreePort();
// Polls until 127.0.0.1:`port` accepts a connection or `bound` passes.
bool WaitForPort(uint16_t port, Duration bound);
// tests/peers/node_modules/<package>, or "" when it (or node) is not installed.
std::string NodePackage(std::string_view package);
// A script under tests/fakes/.
std::string FakesScript(std::string_view name);

}  // namespace fq::test
