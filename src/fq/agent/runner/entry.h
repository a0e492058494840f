// The program entry: flags and start-up switches, console or service, the two process-wide
// contexts, the termination wait and the bounded graceful shutdown.
//
//   int main(int argc, char** argv) { return fq::agent::Main(argc, argv); }
#pragma once

#include <optional>
#include <string>

#include "fq/agent/runner/metadata.h"
#include "fq/base/channel.h"
#include "fq/base/context.h"
#include "fq/base/error.h"

namespace fq::agent {

struct Flags {
  std::string config = "config.yml";  // -c
  bool interactive = false;           // -i
  std::string service;                // -s
  bool pprof = false;                 // -p
};

// Parses the arguments after the program name; the error carries the usage text. `--help`
// gives the usage text as the error with `help` set.
struct FlagsError {
  std::string text;
  bool help = false;
};
std::expected<Flags, FlagsError> ParseFlags(int argc, const char* const* argv);

inline constexpr Duration kDefaultConfigTestPeriod = std::chrono::seconds(20);
inline constexpr Duration kShutdownPeriod = std::chrono::seconds(10);

// The configuration-test period from FQ_CONFIG_TEST_PERIOD: absent when unset; the warning or
// info line to log beside it.
struct ConfigTestPeriod {
  std::optional<Duration> period;
  std::string warning;
  std::string info;
};
ConfigTestPeriod ReadConfigTestPeriod(const std::optional<std::string>& value);

// Console mode: FERNQUILL_AS_DOCKER present or -i; else the service manager's start; else an
// empty -s.
bool NonServiceMode(const Flags& flags, bool as_docker, bool service_manager, bool interactive);

// The whole program; returns the exit status.
int Main(int argc, char** argv);

}  // namespace fq::agent
