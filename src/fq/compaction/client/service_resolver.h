// Finding the compactor behind its Kubernetes service. With FQ_SERVICE_DNS_REQUIRED=1 the
// endpoint names a service ("<service>.<namespace>[.<anything>]:<port>"); one watch of the
// cluster's services per process follows that service's cluster IP, and connections dial
// "ipv4:<cluster IP>:<port>" instead of resolving the endpoint's name. Until the service is seen
// (and after it is deleted) the compactor counts as not resolved, which the client's connection
// monitor announces as an outage at once.
//
//   auto resolver = ProcessServiceResolver(*target, logger);
//   cfg.ops = ResolvingConnectionOps(DefaultConnectionOps(...), resolver);
//   cfg.serviceResolved = [resolver] { return resolver->Resolved(); };
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "fq/base/context.h"
#include "fq/base/task.h"
#include "fq/compaction/client/connection.h"
#include "fq/platform/kubernetes/config.h"
#include "fq/platform/kubernetes/objects.h"
#include "fq/runtime/env.h"
#include "fq/runtime/logger.h"

namespace fq::compaction::client {

struct ServiceEndpoint {
  std::string service;
  std::string ns;
  int port = 0;
};

// Service resolution is on only when FQ_SERVICE_DNS_REQUIRED is exactly "1" and
// FQ_COMPACT_SERVICE_ENDPOINT is set.
bool ServiceResolutionRequired(const runtime::Vars& vars);
// The service, namespace and port of "<service>.<namespace>[.<anything>]:<port>"; nothing when
// the endpoint has another form.
std::optional<ServiceEndpoint> ParseServiceEndpoint(std::string_view endpoint);

class ServiceResolver {
 public:
  ServiceResolver(ServiceEndpoint target, std::shared_ptr<runtime::Logger> logger);
  ~ServiceResolver();
  ServiceResolver(const ServiceResolver&) = delete;
  ServiceResolver& operator=(const ServiceResolver&) = delete;

  // Watches the cluster's services through the in-cluster client (resync every 300 s); without
  // a client it logs "failed to obtain K8s API client, err: %v" and never resolves.
  void Start(platform::kubernetes::InClusterOptions in_cluster = {});
  void Stop();

  // The service was seen and not deleted since.
  bool Resolved() const;
  // "ipv4:<cluster IP>:<port>" of the last address seen (kept after a deletion), else "".
  std::string Target() const;
  // Waits (real time, at most `timeout`, not past the end of `stop`) for a first address; the
  // target then.
  std::string WaitForTarget(Duration timeout, const Context& stop = Context()) const;

  // The watch's notifications.
  void OnService(const platform::kubernetes::Service& service);
  void OnDeleted(const platform::kubernetes::Service& service);

 private:
  bool Matches(const platform::kubernetes::Service& service) const;

  const ServiceEndpoint endpoint_;
  std::shared_ptr<runtime::Logger> logger_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  bool resolved_ = false;
  std::string target_;
  Context ctx_;
  CancelFunc cancel_;
  Task task_;
};

// The process's resolver for `endpoint`, started at first use; one watch serves every run.
std::shared_ptr<ServiceResolver> ProcessServiceResolver(const ServiceEndpoint& endpoint,
                                                        std::shared_ptr<runtime::Logger> logger);

// `base` dialling the resolver's current address. A connection made before the service was seen
// dials once it is; a connection asked to connect after the service moved closes its channel
// and dials the new address.
ConnectionOps ResolvingConnectionOps(ConnectionOps base, std::shared_ptr<ServiceResolver> resolver);

}  // namespace fq::compaction::client
