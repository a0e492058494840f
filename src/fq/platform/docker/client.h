// The agent's container-engine client: the engine's HTTP API over its Unix socket (or TCP),
// with the API version agreed from "/_ping", container listing, log streams and one statistics
// sample per call. One client serves the whole process.
//
//   auto cli = SharedClient();                        // DOCKER_HOST, or /var/run/docker.sock
//   auto list = (*cli)->ContainerList(ctx);
//   auto logs = (*cli)->ContainerLogs(ctx, id, {.Since = since, .Follow = true});
//   StdDemuxer frames(*logs);                         // payload bytes of both streams
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/context.h"
#include "fq/base/error.h"

namespace fq::net {
class Body;
class HttpClient;
}  // namespace fq::net

namespace fq::platform::docker {

inline constexpr std::string_view kDefaultDockerHost = "unix:///var/run/docker.sock";
// The newest API version this client speaks; a lower one the engine announces is taken instead.
inline constexpr std::string_view kClientAPIVersion = "1.43";
// What an engine that announces no version is taken to speak.
inline constexpr std::string_view kFallbackAPIVersion = "1.24";

// A container as the engine lists it.
struct Container {
  std::string ID;
  std::vector<std::string> Names;  // as the engine writes them, each with its leading "/"
  std::string Image;
  std::string State;
  std::map<std::string, std::string> Labels;
};

struct LogsOptions {
  bool ShowStdout = true;
  bool ShowStderr = true;
  // RFC 3339 time or Unix seconds; empty: from the start.
  std::string Since;
  std::string Until;
  bool Follow = false;
  bool Timestamps = false;
  // Empty: every line.
  std::string Tail;
  bool Details = false;
};

// One statistics sample of a container, the fields the agent reads, and the answer as sent.
struct StatsSample {
  std::string Read;  // the engine's time of the sample
  uint64_t CPUTotalUsage = 0;
  uint64_t PreCPUTotalUsage = 0;
  uint64_t SystemCPUUsage = 0;
  uint64_t PreSystemCPUUsage = 0;
  uint32_t OnlineCPUs = 0;
  uint64_t MemoryUsage = 0;
  uint64_t MemoryLimit = 0;
  uint64_t NetworkRxBytes = 0;  // summed over the container's networks
  uint64_t NetworkTxBytes = 0;
  std::string Raw;
};

// Where the engine is reached.
struct Endpoint {
  std::string unix_socket;  // set for unix://
  std::string base_url;     // "http://localhost" over a socket, "http://host:port" for tcp://
};
// "unix:///path" or "tcp://host:port"; an empty text is kDefaultDockerHost.
Result<Endpoint> ParseHost(std::string_view host);

class Client {
 public:
  virtual ~Client() = default;
  // The API version in use once agreed (the first request agrees it).
  virtual Result<std::string> Ping(const Context& ctx) = 0;
  // Running containers.
  virtual Result<std::vector<Container>> ContainerList(const Context& ctx) = 0;
  // The multiplexed log stream of a container started without a terminal (read it through
  // StdDemuxer); the caller closes it.
  virtual Result<std::shared_ptr<net::Body>> ContainerLogs(const Context& ctx, std::string_view id,
                                                           const LogsOptions& options) = 0;
  virtual Result<StatsSample> ContainerStatsOnce(const Context& ctx, std::string_view id) = 0;
};

// A client of the engine at `host` (see ParseHost).
Result<std::shared_ptr<Client>> NewClient(std::string_view host);
// The process's client, built once from DOCKER_HOST; the same error again when that failed.
Result<std::shared_ptr<Client>> SharedClient();

// Decoders of the engine's answers; `what` names the request in errors.
Result<std::vector<Container>> DecodeContainerList(std::string_view body, std::string_view what);
Result<StatsSample> DecodeStats(std::string_view body, std::string_view what);

}  // namespace fq::platform::docker
