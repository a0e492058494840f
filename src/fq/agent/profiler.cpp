/*
 * Serves text diagnostics of the running process over HTTP under /debug/pprof/.
 * CheckAndStartProfiler decides whether to serve, StartProfiler checks the port, registers the
 * handlers and starts the server, and HandleProfiles maps paths to answers. The named profiles sit
 * in one table that feeds both the index page and the look-up by name, so a new entry there
 * appears in both. Each request reads its figures afresh, and the logger is held by reference for
 * as long as the server runs.
 */
#include "fq/agent/profiler.h"

#include <charconv>
#include <fstream>
#include <sstream>

#include "fq/backend/selfprofile/profile.h"
#include "fq/base/format.h"
#include "fq/base/task.h"
#include "fq/runtime/env.h"
#include "fq/runtime/logger.h"

namespace fq::agent {

namespace {

constexpr std::string_view kIndexPath = "/debug/pprof/";

// A file that cannot be opened gives an empty string, not an error, so the profile is still served
// with that part missing. The stream is read to its end because files under /proc report no useful
// size in advance.
std::string ReadProcFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The lines of /proc/self/status that start with one of `keys`.
std::string StatusLines(std::initializer_list<std::string_view> keys) {
  std::istringstream in(ReadProcFile("/proc/self/status"));
  std::string out;
  // Lines keep the order of the status file, not that of `keys`. A line is added once for each key
  // it starts with, so keys must not be prefixes of one another.
  for (std::string line; std::getline(in, line);) {
    for (std::string_view k : keys) {
      if (line.starts_with(k)) out += line + "\n";
    }
  }
  return out;
}

// One row of the profile table. The views must point at text that lives as long as the process, as
// string literals do, and `read` is a plain function pointer, so only lambdas without captures
// fit.
struct Profile {
  std::string_view name;
  std::string_view description;
  std::string (*read)();
};

const std::vector<Profile>& Profiles() {
  // Built on the first call and shared afterwards; the language makes that first initialization
  // happen once even when requests arrive together.
  static const std::vector<Profile> profiles = {
      {"goroutine", "Stack summaries of all running tasks, one entry per distinct stack",
       [] { return DescribeRunningTasks(); }},
      {"heap",
       "Memory of the process: the allocator's totals, resident, peak resident and virtual sizes",
       [] {
         // The same totals the uploaded "heap" profile carries.
         const backend::selfprofile::MemoryTotals m = backend::selfprofile::ReadMemoryTotals();
         return Sprintf("InUse:\t%d bytes\nObtained:\t%d bytes\n", m.in_use_bytes,
                        m.obtained_bytes) +
                StatusLines({"VmRSS", "VmHWM", "VmSize", "VmPeak", "VmData", "RssAnon"});
       }},
      {"threadcreate", "Operating-system threads of the process",
       [] { return Sprintf("Threads:\t%d\n", backend::selfprofile::ThreadCount()); }},
  };
  return profiles;
}

std::string Index() {
  std::string out = "/debug/pprof/\n\nProfiles:\n";
  for (const auto& p : Profiles()) out += Sprintf("  %s: %s\n", p.name, p.description);
  out +=
      "\ncmdline: the command line of the process\n"
      "symbol: symbol look-up (no symbol table is served)\n"
      "profile, trace: not available in this build\n";
  return out;
}

// Each answer goes through here, so all of them carry the same plain-text type. The nosniff header
// keeps a browser from treating echoed text, such as an unknown profile name, as HTML.
void Text(net::ServerResponse& resp, int status, std::string body) {
  resp.status = status;
  resp.header.Set("Content-Type", "text/plain; charset=utf-8");
  resp.header.Set("X-Content-Type-Options", "nosniff");
  resp.body = std::move(body);
}

net::Handler Logged(runtime::Logger& logger, net::Handler next) {
  // The request is logged before the handler runs, so it leaves a line even if the handler does
  // not finish. The logger is captured by reference and must outlive the server.
  return
      [&logger, next = std::move(next)](const net::ServerRequest& req, net::ServerResponse& resp) {
        logger.Debug("%s %s %s", req.remote_addr, req.method, req.target);
        next(req, resp);
      };
}

}  // namespace

std::string GetProfilerPort(const runtime::Vars& vars) {
  std::string port = vars.Get("PROFILER_PORT");
  // A variable that is set but empty counts as unset and gives the default port.
  return port.empty() ? std::string(kDefaultProfilerPort) : port;
}

void HandleProfiles(net::HttpServer& server, runtime::Logger& logger) {
  server.Handle("", std::string(kIndexPath),
                Logged(logger, [](const net::ServerRequest& req, net::ServerResponse& resp) {
                  // Cuts off the 13 characters of the index path: "/debug/pprof/heap" leaves
                  // "heap", and the bare index path leaves an empty name. A path shorter than the
                  // prefix would make substr throw, so this handler belongs only on that route.
                  std::string_view name = std::string_view(req.path).substr(kIndexPath.size());
                  if (name.empty()) return Text(resp, 200, Index());
                  for (const auto& p : Profiles()) {
                    if (p.name == name) return Text(resp, 200, p.read());
                  }
                  Text(resp, 404, Sprintf("Unknown profile: %s\n", name));
                }));
  server.Handle("", "/debug/pprof/cmdline",
                Logged(logger, [](const net::ServerRequest&, net::ServerResponse& resp) {
                  std::string cmdline = ReadProcFile("/proc/self/cmdline");
                  // The kernel ends each argument with a NUL byte. Only the last one is dropped;
                  // those between arguments stay in the body as separators.
                  if (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
                  Text(resp, 200, cmdline);
                }));
  server.Handle("", "/debug/pprof/symbol",
                Logged(logger, [](const net::ServerRequest&, net::ServerResponse& resp) {
                  Text(resp, 200, "num_symbols: 0\n");
                }));
  for (const char* path : {"/debug/pprof/profile", "/debug/pprof/trace"}) {
    server.Handle("", path,
                  Logged(logger, [path](const net::ServerRequest&, net::ServerResponse& resp) {
                    // `path` is a pointer to a string literal, so the copy in the handler stays
                    // valid after the loop ends.
                    Text(resp, 501, Sprintf("%s is not available in this build\n", path));
                  }));
  }
}

Result<std::unique_ptr<net::HttpServer>> StartProfiler(std::string_view port,
                                                       runtime::Logger& logger) {
  uint16_t number = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  // The whole text must be a number that fits 16 bits: "6060" passes, while "6060x" stops early,
  // "70000" is out of range and an empty string holds no digits. "0" passes this check.
  if (ec != std::errc() || end != port.data() + port.size()) {
    return Errorf("listen tcp :%s: invalid port", port);
  }
  auto server = std::make_unique<net::HttpServer>(net::ServerOptions{
      .name = "pprof",
      .address = "",
      .port = number,
      .read_timeout = std::chrono::seconds(60),
      .write_timeout = std::chrono::seconds(60),
      .idle_timeout = std::chrono::seconds(10),
  });
  // Handlers are registered before the server starts, so the first request already finds them.
  HandleProfiles(*server, logger);
  if (auto r = server->Start(); !r) return r.error();
  return server;
}

void CheckAndStartProfiler(bool flag, const runtime::Vars& vars, runtime::Logger& logger) {
  // Either the flag or a non-empty PROFILER_PORT is enough; the variable alone switches the
  // profiler on.
  if (!flag && vars.Get("PROFILER_PORT").empty()) return;
  std::string port = GetProfilerPort(vars);
  logger.Info("Starting pprof webserver on port: %s", port);
  auto server = StartProfiler(port, logger);
  // The code below dereferences `server`, so it relies on Fatal not returning.
  if (!server) logger.Fatal("Can not start pprof webserver, err: %v", server.error());
  logger.Warn(
      "The pprof webserver listens on every interface (:%s): anyone who reaches this host on "
      "that port can read the agent's task stacks and command line",
      port);
  // Serves until the process ends.
  static std::unique_ptr<net::HttpServer> running;
  // The static owner keeps the server alive after this function returns; a local one would shut it
  // down at once.
  running = std::move(*server);
}

}  // namespace fq::agent
