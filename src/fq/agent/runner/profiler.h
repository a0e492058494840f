// The local profiling server: on PROFILER_PORT (6060 by default) of PROFILER_LISTEN_ADDRESS
// (127.0.0.1 by default) it answers the profile index, the running tasks, the memory and thread
// counts, the command line, CPU profiles, thread-state traces and the symbol look-up under
// "/debug/pprof/". It runs for the life of the process.
//
//   CheckAndStartProfiler(flags.pprof, vars, logger);  // before the agent starts
#pragma once

#include <memory>
#include <string>

#include "fq/base/error.h"
#include "fq/net/http_server.h"

namespace fq::runtime {
class Logger;
class Vars;
}  // namespace fq::runtime

namespace fq::agent {

inline constexpr std::string_view kDefaultProfilerPort = "6060";
inline constexpr std::string_view kDefaultProfilerAddress = "127.0.0.1";

// PROFILER_PORT, or "6060" when it is empty.
std::string GetProfilerPort(const runtime::Vars& vars);

// Registers the profile paths on `server`, each request logged at debug level.
void HandleProfiles(net::HttpServer& server, runtime::Logger& logger);

// Binds the server at `address` ("" for every interface) and `port` and serves; the error
// names the address.
Result<std::unique_ptr<net::HttpServer>> StartProfiler(std::string_view address,
                                                       std::string_view port,
                                                       runtime::Logger& logger);

// With the flag or PROFILER_PORT set, starts the server for the rest of the process; a server
// that cannot start ends the process ("Can not start pprof webserver, err: %v").
void CheckAndStartProfiler(bool flag, const runtime::Vars& vars, runtime::Logger& logger);

}  // namespace fq::agent
