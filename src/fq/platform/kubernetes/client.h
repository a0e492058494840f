// The agent's own Kubernetes API client: typed reads, paged lists, watch streams and the few
// writes the agent makes (leases, events), over HTTPS verified against the cluster's CA with the
// service account's bearer token.
//
//   auto client = NewInClusterClient();
//   auto pods = (*client)->ListAll<Pod>(ctx, kPods, "", {.FieldSelector = "spec.nodeName=n1"});
//   auto watch = (*client)->Watch<Pod>(ctx, kPods, "", {.ResourceVersion = pods->ResourceVersion});
//   while (auto ev = (*watch)->Next()) { if (!*ev) break; ... }   // nullopt: the stream ended
//
// The server's certificate is always verified: there is no setting that turns it off. The token
// never appears in a log line or an error, and URLs in errors keep their path only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fq/base/context.h"
#include "fq/base/error.h"
#include "fq/platform/kubernetes/config.h"
#include "fq/platform/kubernetes/objects.h"

namespace fq::net {
class Body;
class HttpClient;
}  // namespace fq::net

namespace fq::platform::kubernetes {

// Reads one watch stream. Used by one task at a time.
template <class T>
class Watcher {
 public:
  virtual ~Watcher() = default;
  // The next result; nothing once the server ended the stream. A read error, a line that is no
  // watch event or a line over the size cap fails, naming the resource.
  virtual Result<std::optional<WatchEvent<T>>> Next() = 0;
  // Ends the stream; Next then fails or ends. Idempotent.
  virtual void Stop() = 0;
};

// A watch over a stream of newline-separated JSON watch events: what Client::Watch reads from,
// and what a test or a benchmark feeds from memory. `what` names the resource in errors.
template <class T>
std::unique_ptr<Watcher<T>> NewStreamWatcher(std::shared_ptr<net::Body> body, std::string what,
                                             size_t max_line_bytes);

class Client {
 public:
  // Fails when the CA file cannot be read or holds no certificate.
  static Result<std::shared_ptr<Client>> New(const RestConfig& config);
  ~Client();

  const RestConfig& config() const { return config_; }

  // One object; `ns` is ignored for cluster-scoped resources.
  template <class T>
  Result<T> Get(const Context& ctx, const Resource& resource, std::string_view ns,
                std::string_view name) const;
  // One page; `ns` empty: every namespace.
  template <class T>
  Result<ObjectList<T>> List(const Context& ctx, const Resource& resource, std::string_view ns,
                             const ListOptions& options) const;
  // Every page, following the continuation tokens; the list's resource version is the first
  // page's, as the server keeps one snapshot across the pages.
  template <class T>
  Result<ObjectList<T>> ListAll(const Context& ctx, const Resource& resource, std::string_view ns,
                                ListOptions options) const;
  // A watch from options.ResourceVersion (the server's choice when empty). The stream lasts until
  // the server ends it, ctx ends or the watcher is stopped.
  template <class T>
  Result<std::unique_ptr<Watcher<T>>> Watch(const Context& ctx, const Resource& resource,
                                            std::string_view ns, ListOptions options) const;

  // Creates the lease in its namespace; an existing one fails with 409 "AlreadyExists".
  Result<Lease> CreateLease(const Context& ctx, const Lease& lease) const;
  // Replaces the lease; a resource version other than the server's fails with 409 "Conflict".
  Result<Lease> UpdateLease(const Context& ctx, const Lease& lease) const;
  Result<model::K8sEventObject> CreateEvent(const Context& ctx, const NewEvent& event) const;

  // One request to `path_and_query` (below the host) with a JSON body (none when empty); the
  // answer's body for a 2xx status, else the server's status as the error.
  Result<std::string> Request(const Context& ctx, std::string_view method,
                              std::string_view path_and_query, std::string body = {}) const;

 private:
  Client(RestConfig config, std::shared_ptr<net::HttpClient> requests,
         std::shared_ptr<net::HttpClient> streams);
  Result<std::string> Token() const;
  Result<std::shared_ptr<net::Body>> OpenStream(const Context& ctx,
                                                std::string_view path_and_query) const;

  RestConfig config_;
  std::shared_ptr<net::HttpClient> requests_;  // bounded by the request time-out
  std::shared_ptr<net::HttpClient> streams_;   // watches: no time-out of their own
};

// The client of the pod's in-cluster configuration: "failed to get in-cluster config, err: %v"
// or "failed to obtain K8s API client, err: %v".
Result<std::shared_ptr<Client>> NewInClusterClient(const InClusterOptions& options = {});

// The path of a collection ("/api/v1/namespaces/ns/pods", "/api/v1/pods") or of one object.
std::string CollectionPath(const Resource& resource, std::string_view ns);
std::string ObjectPath(const Resource& resource, std::string_view ns, std::string_view name);
// "?fieldSelector=...&limit=..." (empty without options), values escaped; `watch` adds
// "watch=true".
std::string QueryOf(const ListOptions& options, bool watch);

}  // namespace fq::platform::kubernetes
