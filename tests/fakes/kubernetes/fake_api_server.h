// A fake Kubernetes API server: the only Kubernetes peer the tests have. It speaks HTTPS on
// 127.0.0.1 with a certificate of a throw-away CA (IP SAN 127.0.0.1), checks the bearer token,
// keeps objects with resource versions and a history of their changes, serves get, list (with
// pages and continuation tokens), watch (newline-separated JSON events from a resource version,
// 410 Gone for a version it no longer keeps), create (409 AlreadyExists), update (409 Conflict
// for a stale resource version) and delete, for pods, the six workload kinds, events, leases,
// services and nodes. Its service-account folder (token, ca.crt, namespace) and the
// KUBERNETES_SERVICE_HOST / _PORT it answers are what the in-cluster configuration reads.
//
//   FakeApiServer api;
//   api.Start();
//   api.Apply("pods", PodJson({.name = "web-1", .ns = "shop", .uid = "u1", .node = "n1"}));
//   auto client = platform::kubernetes::NewInClusterClient(api.InCluster());
//
// Watches are answered when there is news: a watch waits until an event after its version
// arrives (or the server stops, or EndWatches / BreakWatches), writes every event it has and
// ends, and its client watches again from the last version. Every answer closes its connection,
// so that a waiting watch never holds up another request.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/duration.h"
#include "fq/net/http_server.h"
#include "fq/platform/kubernetes/config.h"
#include "support/temp_dir.h"

namespace fq::test::kubernetes {

struct FakeApiServerOptions {
  std::string token = "fake-service-account-token";
  std::string namespace_name = "fernquill";  // the service-account folder's namespace file
  size_t page_size = 0;                        // lists answer in pages of this many; 0: one page
  int threads = 32;
};

class FakeApiServer {
 public:
  explicit FakeApiServer(FakeApiServerOptions options = {});
  ~FakeApiServer();
  FakeApiServer(const FakeApiServer&) = delete;
  FakeApiServer& operator=(const FakeApiServer&) = delete;

  // Writes the service-account folder and starts serving; fails the test when it cannot.
  void Start();
  // Ends waiting watches and stops serving. Idempotent.
  void Stop();

  std::string Host() const { return "127.0.0.1"; }
  std::string Port() const;
  const std::string& ServiceAccountDir() const { return sa_dir_; }
  // KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT of this server; nothing else is set.
  std::function<std::optional<std::string>(const char*)> Getenv() const;
  platform::kubernetes::InClusterOptions InCluster() const;

  // Creates or replaces an object (by namespace and name) from its JSON; the object gets a
  // UID when it has none, a fresh resource version, and its namespace ("default" when absent).
  // Returns the resource version.
  std::string Apply(std::string_view plural, std::string_view json);
  // Deletes the object; false when there was none.
  bool Remove(std::string_view plural, std::string_view ns, std::string_view name);
  // The object's JSON as stored.
  std::optional<std::string> Object(std::string_view plural, std::string_view ns,
                                    std::string_view name) const;
  // The objects of a kind, in namespace and name order.
  std::vector<std::string> Objects(std::string_view plural) const;
  std::string ResourceVersion() const;

  // Forgets the history: a watch or a continuation from an older version gets 410.
  void Compact();
  // Open and waiting watches of `plural` end cleanly.
  void EndWatches(std::string_view plural);
  // Open watches of `plural`, and the next one opened, get a line that is not JSON.
  void BreakWatches(std::string_view plural);
  // The next watch of `plural` gets an event line of `bytes` bytes.
  void SendOversizedEvent(std::string_view plural, size_t bytes);
  void SetPageSize(size_t page_size);
  // Writes a new token into the folder; only that token is accepted from now on.
  void RotateToken(std::string token);

  // Answers requests before the server does when it returns true.
  using Interceptor = std::function<bool(const net::ServerRequest&, net::ServerResponse&)>;
  void SetInterceptor(Interceptor interceptor);

  // Requests by method and resource ("GET", "pods"); watches count as "WATCH".
  size_t Requests(std::string_view method, std::string_view plural) const;
  // Requests refused for a missing or wrong token.
  size_t Unauthorized() const;
  // Waits (real time, at most `timeout`) until `n` watches of `plural` wait for news.
  bool WaitForWatches(std::string_view plural, size_t n,
                      Duration timeout = std::chrono::seconds(30)) const;
  // Waits until `count` requests of the method and resource arrived.
  bool WaitForRequests(std::string_view method, std::string_view plural, size_t count,
                       Duration timeout = std::chrono::seconds(30)) const;

  struct State;

 private:
  void Handle(const net::ServerRequest& req, net::ServerResponse& resp);

  FakeApiServerOptions options_;
  TempDir dir_{"fq-k8s-api"};
  std::string sa_dir_;
  std::unique_ptr<net::HttpServer> server_;
  std::unique_ptr<State> state_;
};

// ---- JSON of the objects tests put into the server --------------------------------------------

struct FakeOwner {
  std::string kind;
  std::string name;
  std::string uid;
  bool controller = true;
};

struct FakeContainer {
  std::string name;
  std::string id;     // "containerd://...", empty: not started
  std::string image;
  std::string finished_at;  // RFC 3339: the container terminated then
  bool init = false;        // listed among the init containers
};

struct FakePod {
  std::string name;
  std::string ns = "default";
  std::string uid;
  std::string node;
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> annotations;
  std::vector<FakeOwner> owners;
  std::vector<FakeContainer> containers;
};

std::string PodJson(const FakePod& pod);
// A DaemonSet, Deployment, StatefulSet, ReplicaSet, CronJob or Job.
std::string WorkloadJson(std::string_view kind, std::string_view name, std::string_view ns,
                         std::string_view uid, const std::vector<FakeOwner>& owners = {});
std::string ServiceJson(std::string_view name, std::string_view ns, std::string_view cluster_ip);
// An event; times in RFC 3339, empty ones left out.
std::string EventJson(std::string_view name, std::string_view ns, std::string_view reason,
                      std::string_view message, std::string_view last_timestamp,
                      std::string_view event_time = {});

}  // namespace fq::test::kubernetes
