// Where the API server is and how the agent proves who it is, from the configuration Kubernetes
// gives every pod: KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT in the environment, and
// the service-account folder with the bearer token, the cluster's CA and the pod's namespace.
//
//   auto config = kubernetes::InClusterConfig();           // the pod's own configuration
//   auto client = kubernetes::Client::New(*config, logger);
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "fq/base/duration.h"
#include "fq/base/error.h"

namespace fq::platform::kubernetes {

inline constexpr size_t kDefaultMaxListBytes = size_t{64} << 20;
inline constexpr size_t kDefaultMaxWatchLineBytes = size_t{16} << 20;

struct RestConfig {
  std::string Host;       // "https://10.96.0.1:443"
  std::string TokenFile;  // read again for every request: the kubelet rotates the token
  std::string CAFile;     // the authority the server's certificate must chain to
  // An answer to a list (or any other request) larger than this fails the request; so does a
  // watch line larger than the second cap.
  size_t MaxListBytes = kDefaultMaxListBytes;
  size_t MaxWatchLineBytes = kDefaultMaxWatchLineBytes;
  // Bounds every request but watches, which last until the server or the caller ends them.
  Duration RequestTimeout = std::chrono::seconds(30);
};

// The places the in-cluster configuration is read from; tests point them into a folder.
struct InClusterOptions {
  // Reads an environment variable; the process environment when absent.
  std::function<std::optional<std::string>(const char* name)> getenv;
  // The service-account folder ("token", "ca.crt", "namespace"); the platform's when empty.
  std::string service_account_dir;
};

// The configuration of the pod the agent runs in. Fails outside a cluster (no service host or
// port) and when the token or the CA file cannot be read.
Result<RestConfig> InClusterConfig(const InClusterOptions& options = {});

// The namespace file of the service-account folder.
std::string NamespaceFile(const InClusterOptions& options = {});

}  // namespace fq::platform::kubernetes
