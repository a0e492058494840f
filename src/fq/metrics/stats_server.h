// The local statistics server: components publish named functions (plain values, Prometheus
// samples, health values) that the server calls when it is asked for "/debug/vars", "/vars" or
// "/metrics". One process-wide lock guards the three registries and the started flag, and the
// published functions run under it: they must not publish or unpublish.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/component.h"
#include "fq/base/duration.h"
#include "fq/base/error.h"
#include "fq/base/value.h"

namespace fq::runtime {
class Logger;
class Vars;
}  // namespace fq::runtime

namespace fq::net {
struct ServerResponse;
}

namespace fq::metrics::exp {

struct PromMetric {
  std::string Name;
  std::map<std::string, std::string> Labels;
  double Value = 0;
  int64_t Timestamp = 0;  // 0: none

  // One exposition line: the name and label names with every byte outside [a-zA-Z0-9_] (and ":"
  // in names) made "_" and a leading digit prefixed with "_", labels in
  // byte order of their names ("{}" when none), the value with six decimals, then the
  // timestamp and the line feed when asked for.
  std::string String(bool with_timestamp, bool with_line_feed) const;
};

using ValueFunc = std::function<Value()>;
using PromFunc = std::function<std::vector<PromMetric>()>;

// Reads the port from the setting `name`; true when the server started or already ran. An
// empty value gives false; a value that is not a decimal integer gives false with an info line.
// A listening failure is logged and still counts as started. Port 0 picks a free port.
bool TryStartFromEnv(std::string_view name);
bool TryStartFromEnv(std::string_view name, const runtime::Vars& vars, runtime::Logger& logger);
// The port the server listens on; 0 when it does not.
int BoundPort();
bool Enabled();
// Stops serving: the listener closes and requests in progress get `grace` to finish. The
// published functions stay; publishing is dropped again until the next start. Does nothing when
// the server has not started.
void Shutdown(Duration grace);

// Stored (replacing a function of the same name) only once the server has started; before,
// silently dropped.
void Publish(std::string_view name, ValueFunc fn);
void PublishProm(std::string_view name, PromFunc fn);
void PublishHealth(std::string_view name, ValueFunc fn);
void UnPublish(std::string_view name);
void UnPublishProm(std::string_view name);
void UnPublishHealth(std::string_view name);

// What the server answers, without the network.
// The "/debug/vars" document: "cmdline", "fq", "health" and "memstats", in name order.
std::string DebugVarsDocument();
// The "/metrics" body: every published sample's line.
std::string MetricsBody();
// Re-indents a JSON document with four blanks per level.
Result<std::string> IndentJson(std::string_view json);

// Answers `status` with {"Error": error, "DetailedError": detail} (compact, "<>&" escaped) and a
// line feed, the error body of the agent's small HTTP servers; the content type is whatever the
// caller set.
void WriteErrorResponse(net::ServerResponse& resp, int status, std::string_view error,
                        std::string_view detail);
// WriteErrorResponse with no detail.
void WriteCustomStatus(net::ServerResponse& resp, int status, std::string_view text);
// Logs `detail` as an error (through `logger`, the default logger when null) and answers 500
// with `message`; the detail stays out of the answer, which outside callers read.
void WriteInternalServerError(const Context& ctx, net::ServerResponse& resp, std::string_view message,
                              std::string_view detail, runtime::Logger* logger = nullptr);

// The server as a long-lived component. Start starts it from the setting `setting` of `vars`
// (a port; 0 picks a free one) and fails when the setting is not a port or nothing listens;
// Stop shuts down a server this component started and leaves one started elsewhere running.
class StatsServerComponent final : public Component {
 public:
  struct Options {
    std::string setting = "STORE_PORT";
    const runtime::Vars* vars = nullptr;  // the process table when absent; must outlive this
    runtime::Logger* logger = nullptr;    // the default logger when absent; must outlive this
  };
  explicit StatsServerComponent(Options options);

  std::string Name() const override { return "stats-server"; }
  Result<void> Start(const Context& ctx) override;
  Result<void> Stop(const Context& deadline) override;
  fq::Health Health() override;

 private:
  const Options options_;
  std::mutex mu_;
  bool owned_ = false;  // this component started the server
  bool running_ = false;
  std::string last_error_;
};

}  // namespace fq::metrics::exp
