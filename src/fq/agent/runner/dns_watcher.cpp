/*
 * Looks up the cluster DNS address on a background task and turns the results into two effects:
 * setting the resolver and cancelling the agent. Start launches Watch and blocks on a one-slot
 * channel until the first report arrives, then applies the address on the caller's own thread.
 * Watch keeps polling and reports only changes, and the callback built in Start decides by report
 * count what each one does.
 */
#include "fq/agent/runner/dns_watcher.h"

#include "fq/base/channel.h"
#include "fq/net/dns.h"
#include "fq/platform/kubernetes/client.h"
#include "fq/platform/kubernetes/objects.h"
#include "fq/runtime/start_task.h"

namespace fq::agent {

namespace kube = platform::kubernetes;

std::string GetKubeDNSServiceIP(runtime::Logger& logger, const kube::Client& client, bool fatal) {
  // The timeout hangs off Background, not the watcher's own context, so stopping the watcher does
  // not cut short a lookup in flight.
  auto [ctx, cancel] = WithTimeout(Background(), kDNSLookupTimeout);
  auto service = client.Get<kube::Service>(ctx, kube::kServices, kKubeDNSNamespace,
                                           kKubeDNSService);
  cancel();
  if (!service) {
    if (fatal) logger.Fatal("Failed to get kube-dns service, err: %v", service.error());
    logger.Error("Failed to get kube-dns service, err: %v", service.error());
    return "";
  }
  if (service->ClusterIP.empty()) {
    if (fatal) logger.Fatal("kube-dns service has no ClusterIP");
    logger.Error("kube-dns service has no ClusterIP");
    return "";
  }
  return service->ClusterIP;
}

DNSWatcher::DNSWatcher(runtime::Logger& logger, CancelFunc cancel_self, DNSWatcherOptions options)
    : logger_(logger), cancel_self_(std::move(cancel_self)), options_(std::move(options)) {
  std::tie(ctx_, stop_) = WithCancel(Background());
  if (!options_.set_resolver) {
    options_.set_resolver = [&logger](std::string_view address) {
      net::SetDNSResolverIP(logger, address);
    };
  }
}

DNSWatcher::~DNSWatcher() {
  // Cancel before joining: Watch leaves its loop only when the sleep on this context fails, so the
  // join would otherwise never return.
  stop_();
  if (task_.joinable()) task_.Join();
}

std::unique_ptr<DNSWatcher> DNSWatcher::Start(runtime::Logger& logger, CancelFunc cancel_self,
                                              DNSWatcherOptions options) {
  std::unique_ptr<DNSWatcher> w(new DNSWatcher(logger, std::move(cancel_self), std::move(options)));
  // The first report sets the resolver; the one after it (a changed address) ends the agent;
  // later ones change nothing more.
  auto first = std::make_shared<Channel<std::string>>(1);
  auto reports = std::make_shared<int>(0);
  // The raw pointer stays valid because the destructor joins the task before the members go away.
  DNSWatcher* self = w.get();
  w->task_ = runtime::StartTask(logger, "kube-dns-watch", [self, first, reports] {
    self->Watch([self, first, reports](const std::string& address) {
      const int n = (*reports)++;
      if (n == 0) {
        (void)first->TrySend(address);
      } else if (n == 1) {
        self->cancel_self_();
      }
    });
    (void)first->TrySend("");  // ended before its first report
  });
  std::optional<std::string> address;
  (void)Select({RecvCase(*first, address)});
  if (address && !address->empty()) w->options_.set_resolver(*address);
  return w;
}

void DNSWatcher::Watch(const std::function<void(const std::string&)>& report) {
  const bool required = options_.required;
  auto made = kube::NewInClusterClient(options_.in_cluster);
  std::shared_ptr<kube::Client> client;
  if (made) {
    client = *made;
  } else {
    if (required) logger_.Fatal("Failed to get k8s client, err: %v", made.error());
    logger_.Error("Failed to get k8s client, err: %v", made.error());
    report("");
  }
  std::string last;
  for (bool first_pass = true;; first_pass = false) {
    if (client) {
      std::string ip = GetKubeDNSServiceIP(logger_, *client, first_pass && required);
      if (!ip.empty() && ip != last) {
        logger_.Info("Switching kube-dns service IP: %s -> %s\n", last, ip);
        report(ip);
      }
      if (ip.empty()) {
        // Start is still waiting on the first pass, so a failure must be reported too; later
        // failures stay silent.
        if (first_pass) report("");
        // Dropping the client makes the next round build a new one after the pause.
        client.reset();
      } else {
        last = ip;
      }
    }
    if (!options_.clock->Sleep(ctx_, kDNSWatchInterval)) return;
    if (!client) {
      auto again = kube::NewInClusterClient(options_.in_cluster);
      if (again) {
        client = *again;
      } else {
        logger_.Error("Failed to get k8s client, err: %v", again.error());
      }
    }
  }
}

}  // namespace fq::agent
