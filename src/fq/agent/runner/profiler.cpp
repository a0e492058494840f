/*
 * Serves profiles of the running process over HTTP under /debug/pprof/. CheckAndStartProfiler
 * decides whether to serve, turns sampling on and keeps the server; StartProfiler builds it and
 * has HandleProfiles register the routes before it starts listening. The named profiles come from
 * one table, which also feeds the index page. The CPU profile and the trace share one handler
 * factory and one busy flag, so they exclude each other. Handlers answer through Text for plain
 * messages and errors, and fill the response themselves for binary results.
 */
#include "fq/agent/runner/profiler.h"

#include <atomic>
#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>

#include "fq/base/format.h"
#include "fq/base/task.h"
#include "fq/platform/profiler/cpu.h"
#include "fq/platform/profiler/profiles.h"
#include "fq/platform/profiler/symbols.h"
#include "fq/platform/profiler/trace.h"
#include "fq/runtime/env.h"
#include "fq/runtime/logger.h"

namespace fq::agent {

namespace {

constexpr std::string_view kIndexPath = "/debug/pprof/";

// Reads to the end of the stream instead of asking for a size, since files under /proc report a
// size of zero. A file that cannot be opened gives an empty string.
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
  for (std::string line; std::getline(in, line);) {
    for (std::string_view k : keys) {
      // A line is added once per key it starts with, so the keys should not be prefixes of one
      // another.
      if (line.starts_with(k)) out += line + "\n";
    }
  }
  return out;
}

void Text(net::ServerResponse& resp, int status, std::string body) {
  resp.status = status;
  resp.header.Set("Content-Type", "text/plain; charset=utf-8");
  // Keeps a browser from guessing another type for text that can echo parts of the request.
  resp.header.Set("X-Content-Type-Options", "nosniff");
  resp.body = std::move(body);
}

// The name is both the last part of the URL and the key given to CaptureNamedProfile. A null text
// means the profile has no text form.
struct Profile {
  std::string_view name;
  std::string_view description;
  std::string (*text)();  // the "?debug=1" form
};

std::string MemoryText() {
  const platform::profiler::MemoryTotals m = platform::profiler::ReadMemoryTotals();
  return Sprintf("InUse:\t%d bytes\nObtained:\t%d bytes\n", m.in_use_bytes, m.obtained_bytes) +
         StatusLines({"VmRSS", "VmHWM", "VmSize", "VmPeak", "VmData", "RssAnon"});
}

// A constant table: the server's tasks may still read it while the process's statics go.
// Each is served in the pprof form; "?debug=1" gives the text form where there is one.
constexpr Profile kProfiles[] = {
    {"allocs", "A sampling of past memory allocations since sampling began, with their stacks",
     MemoryText},
    {"block", "Stacks that waited on channels, selects and contexts", nullptr},
    {"goroutine", "Stacks of all threads, labelled with their task names",
     [] { return DescribeRunningTasks(); }},
    {"heap", "A sampling of memory allocations still live, with their stacks", MemoryText},
    {"mutex", "Stacks that held contended locks while others waited", nullptr},
    {"threadcreate", "Stacks that started the agent's tasks",
     [] { return Sprintf("Threads:\t%d\n", platform::profiler::ThreadCount()); }},
};

// The value of `key` in a query.
std::optional<std::string_view> QueryValue(std::string_view query, std::string_view key) {
  // Walks the pairs between ampersands and returns the first match. For "debug=1&seconds=5" and
  // the key "seconds", the first pair fails and the second gives "5".
  for (std::string_view rest = query; !rest.empty();) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // The '=' must follow the key directly, so "debugger=1" does not match "debug". A bare "debug"
    // counts as absent, while "debug=" gives an empty value.
    if (pair.size() > key.size() && pair.starts_with(key) && pair[key.size()] == '=') {
      return pair.substr(key.size() + 1);
    }
  }
  return std::nullopt;
}

void ServeProfile(const Profile& p, const net::ServerRequest& req, net::ServerResponse& resp) {
  const auto debug = QueryValue(req.query, "debug");
  // Any value but "0" asks for text, even an empty one. For block and mutex, which have no text
  // form, the request falls through to the pprof form.
  if (p.text != nullptr && debug && *debug != "0") return Text(resp, 200, p.text());
  auto gz = platform::profiler::CaptureNamedProfile(p.name);
  if (!gz)
    return Text(resp, 500, Sprintf("could not take the %s profile: %v\n", p.name, gz.error()));
  resp.status = 200;
  resp.header.Set("Content-Type", "application/octet-stream");
  resp.header.Set("X-Content-Type-Options", "nosniff");
  resp.header.Set("Content-Disposition", Sprintf("attachment; filename=\"%s\"", p.name));
  resp.body = std::move(*gz);
}

std::string Index() {
  std::string out = "/debug/pprof/\n\nProfiles (gzip'd pprof; ?debug=1 for a text form):\n";
  // Built from the table, so a new entry shows up here by itself; the endpoints listed below have
  // their own routes and must be added by hand.
  for (const auto& p : kProfiles) out += Sprintf("  %s: %s\n", p.name, p.description);
  out +=
      "\ncmdline: the command line of the process\n"
      "profile: a CPU profile over ?seconds=N (1 to 55, 30 by default), gzip'd pprof\n"
      "symbol: names for program addresses (POST or query \"0x1234+0x5678\")\n"
      "trace: a timeline of the threads' states over ?seconds=N, trace-event JSON\n";
  return out;
}

// "seconds" of the query: 1 to 55 (an answer must fit the 60 s write time-out), 30 without it.
std::optional<Duration> Seconds(const std::string& query) {
  const auto value = QueryValue(query, "seconds");
  if (!value) return std::chrono::seconds(30);
  int n = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
  // The end check refuses trailing characters: "10s" parses as 10 but stops before the "s". An
  // empty value fails too, so "seconds=" is an error and does not mean the default.
  if (ec != std::errc() || end != value->data() + value->size() || n < 1 || n > 55) {
    return std::nullopt;
  }
  return std::chrono::seconds(n);
}

// The CPU profile and the trace: one of them at a time.
std::atomic<bool> g_capturing{false};

// Makes the handler for a timed capture. The views are stored in the handler without copying their
// characters, so what and content_type must outlive it; the callers pass string literals.
net::Handler Capture(std::string_view what,
                     Result<std::string> (*capture)(const Context&, Duration),
                     std::string_view content_type) {
  return [what, capture, content_type](const net::ServerRequest& req, net::ServerResponse& resp) {
    auto d = Seconds(req.query);
    // Checked before the flag is taken, so a bad request cannot leave it set.
    if (!d) return Text(resp, 400, "invalid seconds: give a whole number from 1 to 55\n");
    // The exchange tests and sets in one step. Of two requests arriving together, one sees false
    // and goes on, and the other sees true and gets 409.
    if (g_capturing.exchange(true)) {
      return Text(resp, 409, Sprintf("a profile or trace is already running\n"));
    }
    auto got = capture(Background(), *d);
    // Cleared before the result is examined, so a capture that returned an error does not block
    // the next one.
    g_capturing.store(false);
    if (!got) return Text(resp, 500, Sprintf("could not take the %s: %v\n", what, got.error()));
    resp.status = 200;
    resp.header.Set("Content-Type", std::string(content_type));
    resp.header.Set("X-Content-Type-Options", "nosniff");
    resp.header.Set("Content-Disposition", Sprintf("attachment; filename=\"%s\"", what));
    resp.body = std::move(*got);
  };
}

// "0x1234+0x5678" -> "0x1234 name" lines for the addresses that have one.
std::string LookUp(std::string_view addresses) {
  const auto& symbols = platform::profiler::Symbolizer::Self();
  std::string out;
  for (std::string_view rest = addresses; !rest.empty();) {
    auto plus = rest.find('+');
    std::string_view a = rest.substr(0, plus);
    // The rest is advanced before the piece is parsed, so skipping a bad piece still moves on.
    // With no '+' left, this is the last round.
    rest = plus == std::string_view::npos ? std::string_view() : rest.substr(plus + 1);
    // A posted list often ends in a line break, which would otherwise make the last address fail
    // the end check.
    while (!a.empty() && (a.back() == '\n' || a.back() == '\r' || a.back() == ' ')) {
      a.remove_suffix(1);
    }
    // from_chars does not accept a "0x" prefix even in base 16. An address without the prefix is
    // read as hexadecimal as well.
    if (a.starts_with("0x") || a.starts_with("0X")) a.remove_prefix(2);
    uintptr_t address = 0;
    auto [end, ec] = std::from_chars(a.data(), a.data() + a.size(), address, 16);
    // Empty, malformed or too large pieces are left out of the answer without failing the request.
    if (ec != std::errc() || end != a.data() + a.size()) continue;
    if (auto sym = symbols.Lookup(address)) out += Sprintf("0x%x %s\n", address, sym->name);
  }
  return out;
}

// Wraps a handler so that the request is logged before it is served, and so shows in the log even
// while a long capture is running. The logger is held by reference and must outlive the server.
net::Handler Logged(runtime::Logger& logger, net::Handler next) {
  return
      [&logger, next = std::move(next)](const net::ServerRequest& req, net::ServerResponse& resp) {
        logger.Debug("%s %s %s", req.remote_addr, req.method, req.target);
        next(req, resp);
      };
}

}  // namespace

std::string GetProfilerPort(const runtime::Vars& vars) {
  std::string port = vars.Get("PROFILER_PORT");
  return port.empty() ? std::string(kDefaultProfilerPort) : port;
}

void HandleProfiles(net::HttpServer& server, runtime::Logger& logger) {
  server.Handle("", std::string(kIndexPath),
                Logged(logger, [](const net::ServerRequest& req, net::ServerResponse& resp) {
                  // substr throws if the path is shorter than the prefix, so this handler fits
                  // only routes under kIndexPath. "/debug/pprof/heap" leaves "heap", and the bare
                  // prefix leaves an empty name, which gets the index.
                  std::string_view name = std::string_view(req.path).substr(kIndexPath.size());
                  if (name.empty()) return Text(resp, 200, Index());
                  for (const auto& p : kProfiles) {
                    if (p.name == name) return ServeProfile(p, req, resp);
                  }
                  Text(resp, 404, Sprintf("Unknown profile: %s\n", name));
                }));
  server.Handle("", "/debug/pprof/cmdline",
                Logged(logger, [](const net::ServerRequest&, net::ServerResponse& resp) {
                  std::string cmdline = ReadProcFile("/proc/self/cmdline");
                  // The kernel ends each argument with a zero byte. Only the last one is dropped;
                  // those between arguments stay as separators.
                  if (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
                  Text(resp, 200, cmdline);
                }));
  server.Handle("", "/debug/pprof/symbol",
                Logged(logger, [](const net::ServerRequest& req, net::ServerResponse& resp) {
                  // Without addresses: whether symbols are served at all.
                  const std::string& addresses = req.method == "POST" ? req.body : req.query;
                  // A client can ask this first to learn whether to send addresses; a non-zero
                  // count says yes.
                  if (addresses.empty()) return Text(resp, 200, "num_symbols: 1\n");
                  Text(resp, 200, LookUp(addresses));
                }));
  server.Handle("", "/debug/pprof/profile",
                Logged(logger, Capture("profile", platform::profiler::CaptureCpuProfile,
                                       "application/octet-stream")));
  server.Handle(
      "", "/debug/pprof/trace",
      Logged(logger, Capture("trace", platform::profiler::CaptureTrace, "application/json")));
}

Result<std::unique_ptr<net::HttpServer>> StartProfiler(std::string_view address,
                                                       std::string_view port,
                                                       runtime::Logger& logger) {
  uint16_t number = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  // Parsing into 16 bits makes "70000" fail as out of range, and the end check refuses "6060x".
  if (ec != std::errc() || end != port.data() + port.size()) {
    return Errorf("listen tcp %s:%s: invalid port", address, port);
  }
  // The 60 s write time-out bounds how long a capture may take, so raising the limit in Seconds
  // means raising this as well.
  auto server = std::make_unique<net::HttpServer>(net::ServerOptions{
      .name = "pprof",
      .address = std::string(address),
      .port = number,
      .header_timeout = std::chrono::seconds(10),
      .read_timeout = std::chrono::seconds(60),
      .write_timeout = std::chrono::seconds(60),
      .idle_timeout = std::chrono::seconds(10),
  });
  // Routes are registered before Start, so the first request already finds them.
  HandleProfiles(*server, logger);
  if (auto r = server->Start(); !r) return r.error();
  return server;
}

void CheckAndStartProfiler(bool flag, const runtime::Vars& vars, runtime::Logger& logger) {
  // Either the flag or a non-empty PROFILER_PORT is enough to start the server; with the flag
  // alone the default port applies.
  if (!flag && vars.Get("PROFILER_PORT").empty()) return;
  std::string port = GetProfilerPort(vars);
  std::string address = vars.Get("PROFILER_LISTEN_ADDRESS");
  if (address.empty()) address = std::string(kDefaultProfilerAddress);
  logger.Info("Starting pprof webserver on port: %s", port);
  // The server's heap, block and mutex profiles sample for the rest of the process (locks one
  // contention in five).
  for (std::string_view type : {"heap", "block", "mutex"}) {
    // Turned on before the server starts, so that the first request can already find samples.
    platform::profiler::StartRecordingFor(type);
  }
  auto server = StartProfiler(address, port, logger);
  if (!server) logger.Fatal("Can not start pprof webserver, err: %v", server.error());
  if (address != "127.0.0.1" && address != "::1" && address != "localhost") {
    logger.Warn(
        "The pprof webserver listens on %s:%s: anyone who reaches it can take CPU profiles and "
        "traces and read the agent's task stacks and command line",
        address, port);
  }
  // Serves until the process ends.
  static std::unique_ptr<net::HttpServer> running;
  // Moved into the static because the local pointer would destroy the server when this function
  // returns.
  running = std::move(*server);
}

}  // namespace fq::agent
