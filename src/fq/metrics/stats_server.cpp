#include "fq/metrics/stats_server.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>

#include "fq/base/format.h"
#include "fq/base/number_text.h"
#include "fq/codec/json.h"
#include "fq/codec/json_indent.h"
#include "fq/metrics/internal/stats_server_state.h"
#include "fq/net/http_server.h"
#include "fq/runtime/logger.h"

namespace fq::metrics::exp {
namespace {

struct State {
  std::mutex mu;
  bool started = false;
  std::unique_ptr<net::HttpServer> server;
  std::atomic<int> bound_port{0};
  std::map<std::string, ValueFunc, std::less<>> values;
  std::map<std::string, PromFunc, std::less<>> proms;
  std::map<std::string, ValueFunc, std::less<>> healths;
};

State& S() {
  static State* s = new State();  // never destroyed: published functions may outlive statics
  return *s;
}

// A metric name (colons allowed) or a label name in the exposition's alphabet: any other byte
// becomes "_", and a leading digit gets a "_" before it, so no outside name breaks a line.
std::string SampleName(std::string_view name, bool metric_name = true) {
  std::string out;
  out.reserve(name.size() + 1);
  if (!name.empty() && name.front() >= '0' && name.front() <= '9') out.push_back('_');
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || (metric_name && c == ':');
    out.push_back(ok ? c : '_');
  }
  return out;
}

void AppendEscapedLabelValue(std::string& out, std::string_view v) {
  for (char c : v) {
    switch (c) {
      case '\\':
        out.append("\\\\");
        break;
      case '"':
        out.append("\\\"");
        break;
      case '\n':
        out.append("\\n");
        break;
      default:
        out.push_back(c);
    }
  }
}

std::string CommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string out;
  codec::JsonWriter w(out);
  w.BeginArray();
  std::string_view rest = raw;
  while (!rest.empty()) {
    auto nul = rest.find('\0');
    w.String(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  w.EndArray();
  w.Finish();
  return out;
}

// Memory figures of the process from the kernel, in bytes.
std::string MemStats() {
  std::ifstream in("/proc/self/status");
  std::map<std::string, int64_t> figures;
  std::string line;
  while (std::getline(in, line)) {
    for (const char* key : {"VmRSS", "VmSize", "VmHWM", "VmData", "RssAnon", "RssFile"}) {
      std::string_view l = line;
      if (l.starts_with(key) && l.size() > std::strlen(key) && l[std::strlen(key)] == ':') {
        std::istringstream fields(line.substr(std::strlen(key) + 1));
        int64_t kb = 0;
        fields >> kb;
        figures[key] = kb * 1024;
      }
    }
  }
  std::string out;
  codec::JsonWriter w(out);
  w.BeginObject();
  for (const auto& [k, v] : figures) {
    w.Key(k);
    w.Int(v);
  }
  w.EndObject();
  w.Finish();
  return out;
}

// Calls every function (under the lock, held by the caller) and writes one object keyed by
// name; the first value without a JSON form is reported and the object is not usable.
std::string CollectLocked(const std::map<std::string, ValueFunc, std::less<>>& fns,
                          std::optional<Error>* failure) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, fn] : fns) {
    auto text = codec::ToJson(fn ? fn() : Value());
    if (!text) {
      if (failure != nullptr && !*failure) *failure = text.error();
      continue;
    }
    if (!first) out.push_back(',');
    first = false;
    codec::AppendJsonString(out, name);
    out.push_back(':');
    out.append(*text);
  }
  out.push_back('}');
  return out;
}

}  // namespace

std::string PromMetric::String(bool with_timestamp, bool with_line_feed) const {
  std::string out = SampleName(Name);
  out.push_back('{');
  bool first = true;
  for (const auto& [k, v] : Labels) {  // std::map keeps byte order
    if (!first) out.push_back(',');
    first = false;
    out.append(SampleName(k, /*metric_name=*/false));
    out.append("=\"");
    AppendEscapedLabelValue(out, v);
    out.push_back('"');
  }
  out.push_back('}');
  if (std::isfinite(Value)) {
    // " %.6f" without the formatter's parsing.
    char buf[400];
    auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), Value, std::chars_format::fixed, 6);
    if (ec == std::errc()) {
      out.push_back(' ');
      out.append(buf, end);
    } else {
      AppendF(out, " %.6f", Value);
    }
  } else {
    AppendF(out, " %.6f", Value);
  }
  if (with_timestamp && Timestamp != 0) AppendF(out, " %d", Timestamp);
  if (with_line_feed) out.push_back('\n');
  return out;
}

void WriteCustomStatus(net::ServerResponse& resp, int status, std::string_view text) {
  WriteErrorResponse(resp, status, text, "");
}

void WriteErrorResponse(net::ServerResponse& resp, int status, std::string_view error,
                        std::string_view detail) {
  resp.status = status;
  std::string body;
  codec::JsonWriter w(body);
  w.BeginObject();
  w.Key("Error");
  w.String(error);
  w.Key("DetailedError");
  w.String(detail);
  w.EndObject();
  w.Finish();
  if (!w.ok()) {
    resp.status = 500;
    return;
  }
  body.push_back('\n');
  resp.body = std::move(body);
}

void WriteInternalServerError(const Context& ctx, net::ServerResponse& resp, std::string_view message,
                              std::string_view detail, runtime::Logger* logger) {
  (logger != nullptr ? *logger : runtime::GetDefaultLogger()).ErrorC(ctx, "%s", detail);
  WriteCustomStatus(resp, 500, message);
}

namespace {

// The document is built here rather than fetched from "/debug/vars" over the loopback: a
// handler that waits for its own server holds one of the server's workers while it waits.
void ServeVars(net::ServerResponse& resp) {
  resp.header.Set("Content-Type", "text/plain; charset=UTF-8");
  auto indented = IndentJson(DebugVarsDocument());
  if (!indented) {
    WriteCustomStatus(resp, 500, Sprintf("Failed to indent json, err: %v", indented.error()));
    return;
  }
  resp.status = 200;
  resp.body = std::move(*indented);
}

// Called with the lock held.
void StartLocked(int port, runtime::Logger& logger) {
  State& s = S();
  net::ServerOptions options;
  options.name = "expvar";
  options.port = static_cast<uint16_t>(port);
  // Bounds how long a request may take to arrive, its header included.
  options.header_timeout = std::chrono::seconds(10);
  options.read_timeout = std::chrono::seconds(10);
  s.server = std::make_unique<net::HttpServer>(options);
  s.server->Handle("GET", "/debug/vars", [](const net::ServerRequest&, net::ServerResponse& resp) {
    resp.status = 200;
    resp.header.Set("Content-Type", "application/json; charset=utf-8");
    resp.body = DebugVarsDocument();
  });
  s.server->Handle("", "/vars",
                   [](const net::ServerRequest&, net::ServerResponse& resp) { ServeVars(resp); });
  s.server->Handle("", "/metrics", [](const net::ServerRequest&, net::ServerResponse& resp) {
    resp.status = 200;
    resp.header.Set("Content-Type", "text/plain; version=0.0.4");
    resp.body = MetricsBody();
  });
  s.started = true;
  Result<void> listening = port < 0 || port > 65535
                               ? Result<void>(Errorf("listen tcp: address %d: invalid port", port))
                               : s.server->Start();
  if (!listening) {
    // The registries stay: publishing goes on, without effect on the network.
    logger.Error("Failed to start expvar listener on port %d, err: %v", port, listening.error());
    return;
  }
  s.bound_port.store(s.server->Port());
  logger.Info("Statistics server listening on :%d", s.server->Port());
  logger.Warn(
      "The statistics server listens on every interface (:%d): anyone who reaches this host on "
      "that port can read the agent's statistics, health, command line and memory figures",
      s.server->Port());
}

}  // namespace

bool TryStartFromEnv(std::string_view name, const runtime::Vars& vars, runtime::Logger& logger) {
  const std::string value = vars.Get(name);
  if (value.empty()) return false;
  // The port is an int here: a number beyond it is out of range as well.
  const auto port = number::ParseInt(value, 10, 32);
  if (!port) {
    logger.Info("Failed to parse environment variable %s as port, err: %v", value,
                port.Err("Atoi", value));
    return false;
  }
  std::lock_guard lock(S().mu);
  if (!S().started) StartLocked(static_cast<int>(*port), logger);
  return true;
}

bool TryStartFromEnv(std::string_view name) {
  return TryStartFromEnv(name, runtime::env::ProcessVars(), runtime::GetDefaultLogger());
}

int BoundPort() { return S().bound_port.load(); }

bool Enabled() {
  std::lock_guard lock(S().mu);
  return S().started;
}

void Shutdown(Duration grace) {
  std::unique_ptr<net::HttpServer> server;
  {
    std::lock_guard lock(S().mu);
    if (!S().started) return;
    S().started = false;
    S().bound_port.store(0);
    server = std::move(S().server);
  }
  // Outside the lock: the handlers of requests in progress take it.
  if (server) server->Stop(grace);
}

void Publish(std::string_view name, ValueFunc fn) {
  std::lock_guard lock(S().mu);
  if (S().started) S().values[std::string(name)] = std::move(fn);
}

void PublishProm(std::string_view name, PromFunc fn) {
  std::lock_guard lock(S().mu);
  if (S().started) S().proms[std::string(name)] = std::move(fn);
}

void PublishHealth(std::string_view name, ValueFunc fn) {
  std::lock_guard lock(S().mu);
  if (S().started) S().healths[std::string(name)] = std::move(fn);
}

void UnPublish(std::string_view name) {
  std::lock_guard lock(S().mu);
  if (auto it = S().values.find(name); it != S().values.end()) S().values.erase(it);
}

void UnPublishProm(std::string_view name) {
  std::lock_guard lock(S().mu);
  if (auto it = S().proms.find(name); it != S().proms.end()) S().proms.erase(it);
}

void UnPublishHealth(std::string_view name) {
  std::lock_guard lock(S().mu);
  if (auto it = S().healths.find(name); it != S().healths.end()) S().healths.erase(it);
}

std::string DebugVarsDocument() {
  std::string fq;
  std::string health;
  std::optional<Error> health_failure;
  {
    std::lock_guard lock(S().mu);
    fq = CollectLocked(S().values, nullptr);
    health = CollectLocked(S().healths, &health_failure);
  }
  if (health_failure) {
    runtime::log::Error("Failed to marshaling health data, err: %v", *health_failure);
    health = "{\"health_error\":";
    codec::AppendJsonString(health, health_failure->message());
    health.push_back('}');
  }
  // Members in name order, as the published-variables document lists them.
  std::string out = "{\n\"cmdline\": ";
  out.append(CommandLine());
  out.append(",\n\"fq\": ");
  out.append(fq);
  out.append(",\n\"health\": ");
  out.append(health);
  out.append(",\n\"memstats\": ");
  out.append(MemStats());
  out.append("\n}\n");
  return out;
}

std::string MetricsBody() {
  std::string out;
  std::lock_guard lock(S().mu);
  for (const auto& [name, fn] : S().proms) {
    if (!fn) continue;
    for (const auto& m : fn()) out.append(m.String(true, true));
  }
  return out;
}

Result<std::string> IndentJson(std::string_view json) {
  if (auto parsed = codec::ParseJson(json); !parsed) return parsed.error();
  return codec::IndentJsonText(json, "    ");
}

namespace internal {
void SetStartedForTesting(bool started) {
  std::lock_guard lock(S().mu);
  S().started = started;
  if (!started) {
    S().values.clear();
    S().proms.clear();
    S().healths.clear();
  }
}
}  // namespace internal

StatsServerComponent::StatsServerComponent(Options options) : options_(std::move(options)) {}

Result<void> StatsServerComponent::Start(const Context&) {
  std::lock_guard lock(mu_);
  if (running_) return Ok();
  const runtime::Vars& vars = options_.vars ? *options_.vars : runtime::env::ProcessVars();
  runtime::Logger& logger = options_.logger ? *options_.logger : runtime::GetDefaultLogger();
  const bool already = Enabled();
  if (!TryStartFromEnv(options_.setting, vars, logger)) {
    last_error_ = Sprintf("%s does not name a port", options_.setting);
    return Error(last_error_);
  }
  owned_ = owned_ || !already;  // a retry after a failed start still owns it
  if (BoundPort() == 0) {
    last_error_ = Sprintf("statistics server is not listening on the port of %s", options_.setting);
    return Error(last_error_);
  }
  running_ = true;
  return Ok();
}

Result<void> StatsServerComponent::Stop(const Context& deadline) {
  std::lock_guard lock(mu_);
  if (owned_) Shutdown(TimeLeft(deadline, std::chrono::seconds(5)));
  owned_ = false;
  running_ = false;
  return Ok();
}

fq::Health StatsServerComponent::Health() {
  std::lock_guard lock(mu_);
  fq::Health h = LifecycleHealth("stats_server", running_, last_error_);
  if (running_) h.Metrics.Set("port", Value::Int64(BoundPort()));
  return h;
}

}  // namespace fq::metrics::exp
