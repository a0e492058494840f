// The cluster DNS watcher: makes the agent's HTTP clients resolve names through the cluster's
// DNS service ("kube-dns" in "kube-system") directly, and ends the agent through the
// self-shutdown context when that service's address changes, so that its supervisor starts it
// again with a fresh resolver.
//
//   auto dns = DNSWatcher::Start(logger, cancel_self, {.required = !vars.Get(...).empty()});
//   // returns after the first lookup; the first address sets the resolver
//
// The first address found sets the resolver and is not a change; any later different address
// (also the first one found after an empty start) cancels the self-shutdown context, once.
// Lookups repeat every 60 seconds; a client that cannot be made or a failed lookup is retried.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "fq/base/clock.h"
#include "fq/base/context.h"
#include "fq/base/duration.h"
#include "fq/base/task.h"
#include "fq/platform/kubernetes/config.h"
#include "fq/runtime/logger.h"

namespace fq::platform::kubernetes {
class Client;
}  // namespace fq::platform::kubernetes

namespace fq::agent {

inline constexpr Duration kDNSWatchInterval = std::chrono::seconds(60);
inline constexpr Duration kDNSLookupTimeout = std::chrono::seconds(10);
inline constexpr std::string_view kKubeDNSService = "kube-dns";
inline constexpr std::string_view kKubeDNSNamespace = "kube-system";

struct DNSWatcherOptions {
  // FQ_SERVICE_DNS_REQUIRED: the first failures are fatal.
  bool required = false;
  // Where the in-cluster configuration is read; the pod's own when empty.
  platform::kubernetes::InClusterOptions in_cluster;
  Clock* clock = &SystemClock();  // the pause between lookups
  // Receives the first address found (never an empty one); net::SetDNSResolverIP when absent.
  std::function<void(std::string_view address)> set_resolver;
};

// One lookup of the cluster IP of "kube-dns" in "kube-system", within 10 seconds; "" after
// logging "Failed to get kube-dns service, err: %v" or "kube-dns service has no ClusterIP"
// (fatal when `fatal`).
std::string GetKubeDNSServiceIP(runtime::Logger& logger, const platform::kubernetes::Client& client,
                                bool fatal);

class DNSWatcher {
 public:
  // Starts the watch and returns once its first lookup is over (the resolver then set when an
  // address was found).
  static std::unique_ptr<DNSWatcher> Start(runtime::Logger& logger, CancelFunc cancel_self,
                                           DNSWatcherOptions options = {});
  // Ends the watch (at most one lookup's time-out).
  ~DNSWatcher();
  DNSWatcher(const DNSWatcher&) = delete;
  DNSWatcher& operator=(const DNSWatcher&) = delete;

 private:
  DNSWatcher(runtime::Logger& logger, CancelFunc cancel_self, DNSWatcherOptions options);
  // The watch task's body; `report` is called with the first lookup's result and with every
  // later change.
  void Watch(const std::function<void(const std::string&)>& report);

  runtime::Logger& logger_;
  CancelFunc cancel_self_;
  DNSWatcherOptions options_;
  Context ctx_;
  CancelFunc stop_;
  Task task_;
};

}  // namespace fq::agent
