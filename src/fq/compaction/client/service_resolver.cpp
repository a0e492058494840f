/*
 * Follows one Kubernetes service with an informer and lets connections dial the cluster IP it last
 * reported. The watch's handlers write target_ and resolved_ under mu_ and wake waiters; readers
 * take copies under the same lock. ResolvingConnectionOps wraps another ConnectionOps: its handles
 * pair an inner connection with the target it was dialled for, and creating a stream, reading the
 * state or connecting first compares that target with the resolver's. A moved service is therefore
 * acted on at the next such call, not by the watch itself.
 */
#include "fq/compaction/client/service_resolver.h"

#include <charconv>
#include <map>
#include <regex>
#include <utility>

#include "fq/base/ascii.h"
#include "fq/base/format.h"
#include "fq/platform/kubernetes/client.h"
#include "fq/platform/kubernetes/informer.h"
#include "fq/runtime/start_task.h"

namespace fq::compaction::client {

namespace kube = platform::kubernetes;

bool ServiceResolutionRequired(const runtime::Vars& vars) {
  return !vars.Get("FQ_COMPACT_SERVICE_ENDPOINT").empty() &&
         vars.Get("FQ_SERVICE_DNS_REQUIRED") == "1";
}

std::optional<ServiceEndpoint> ParseServiceEndpoint(std::string_view endpoint) {
  // Both lazy groups stop at the earliest dot that fits: "compactor.fq.svc.cluster.local:8080"
  // gives service "compactor", namespace "fq" and port 8080, with ".svc.cluster.local" left in the
  // unused third group. "localhost:8080" has no dot and does not match.
  static const std::regex pattern(R"(^(.+?)\.(.+?)(\..+)?:(\d+)$)");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(endpoint.begin(), endpoint.end(), m, pattern)) return std::nullopt;
  ServiceEndpoint out{.service = m[1].str(), .ns = m[2].str(), .port = 0};
  const std::string digits = m[4].str();
  // The pattern admits any number of digits, so a port too large for an int is caught here through
  // ec.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out.port);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return out;
}

ServiceResolver::ServiceResolver(ServiceEndpoint target, std::shared_ptr<runtime::Logger> logger)
    : endpoint_(std::move(target)), logger_(std::move(logger)) {
  // Made here rather than in Start, so that Stop and the destructor also work on a resolver that
  // was never started.
  std::tie(ctx_, cancel_) = WithCancel(Background());
}

ServiceResolver::~ServiceResolver() { Stop(); }

void ServiceResolver::Start(kube::InClusterOptions in_cluster) {
  auto client = kube::NewInClusterClient(in_cluster);
  if (!client) {
    logger_->Error("failed to obtain K8s API client, err: %v", client.error());
    return;
  }
  auto informer = std::shared_ptr<kube::RestrictedInformer<kube::Service>>(
      kube::NewInformer(kube::NewListWatch<kube::Service>(*client, kube::kServices, ""),
                        {.resync_period = std::chrono::seconds(300)}));
  // The handlers hold a bare `this`, so the informer's run has to end before the resolver does;
  // the destructor's Stop joins the task for that. An update needs just the new object, because
  // OnService overwrites whatever was stored.
  informer->AddEventHandler(
      {.on_add = [this](const kube::Service& s) { OnService(s); },
       .on_update = [this](const kube::Service&, const kube::Service& s) { OnService(s); },
       .on_delete = [this](const kube::Service& s, bool) { OnDeleted(s); }});
  auto logger = logger_;
  // Captures its own logger reference instead of `this`. Failing to install it costs the error
  // messages, not the watch, which still starts below.
  if (auto set = informer->SetWatchErrorHandler([logger](const Error& e) {
        logger->Error("Error happened during K8s service watch-and-list, err: %v", e);
      });
      !set) {
    logger_->Warn("Failed to set error watcher for K8s service informer, err: %v", set.error());
  }
  Context ctx = ctx_;
  task_ = runtime::StartTask(*logger_, "compactor-service-resolver",
                             [informer, ctx] { informer->Run(ctx); });
}

void ServiceResolver::Stop() {
  // Cancel before joining: the join waits for Run to return, and this context is what tells Run to
  // end. If Start found no client there is no task to join.
  if (cancel_) cancel_();
  if (task_.joinable()) task_.Join();
}

bool ServiceResolver::Matches(const kube::Service& s) const {
  return ascii::EqualFold(s.Metadata.Name, endpoint_.service) &&
         ascii::EqualFold(s.Metadata.Namespace, endpoint_.ns);
}

void ServiceResolver::OnService(const kube::Service& s) {
  logger_->Trace("Add/update service event: service: %s, namespace: %s, cluster IP: %s",
                 s.Metadata.Name, s.Metadata.Namespace, s.ClusterIP);
  // The informer lists services without a name filter, so events for other services arrive here
  // too and are dropped.
  if (!Matches(s)) return;
  // A service without an address (none yet, or headless) gives nothing to dial.
  if (s.ClusterIP.empty() || s.ClusterIP == "None") {
    logger_->Error("Failed to update compactor connection state, err: %v",
                   Errorf("service %s has no cluster IP", s.Metadata.Name));
    return;
  }
  const std::string address = Sprintf("%s:%d", s.ClusterIP, endpoint_.port);
  logger_->Debug("Resolve compactor service to address: %s", address);
  {
    std::lock_guard lock(mu_);
    target_ = "ipv4:" + address;
    resolved_ = true;
  }
  changed_.notify_all();
}

void ServiceResolver::OnDeleted(const kube::Service& s) {
  logger_->Trace("Delete service event: service: %s, namespace: %s", s.Metadata.Name,
                 s.Metadata.Namespace);
  if (!Matches(s)) return;
  logger_->Warn("Compactor service is deleted, compaction will not work");
  std::lock_guard lock(mu_);
  // target_ stays, so refresh sees no new address and open connections keep their channel. Waiters
  // are not woken, since they wait for an address and not for this flag.
  resolved_ = false;
}

bool ServiceResolver::Resolved() const {
  std::lock_guard lock(mu_);
  return resolved_;
}

std::string ServiceResolver::Target() const {
  std::lock_guard lock(mu_);
  return target_;
}

std::string ServiceResolver::WaitForTarget(Duration timeout, const Context& stop) const {
  // A condition variable knows nothing of a Context, so this callback turns the end of `stop` into
  // a wake-up. It takes mu_ so that the notification cannot fall between a waiter's check of the
  // predicate and its sleep.
  const auto woken = stop.OnDone([this] {
    std::lock_guard lock(mu_);
    changed_.notify_all();
  });
  std::string target;
  {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, timeout, [&] { return !target_.empty() || stop.IsDone(); });
    // Still empty when the timeout or `stop` ended the wait first.
    target = target_;
  }
  (void)stop.RemoveOnDone(woken);
  return target;
}

std::shared_ptr<ServiceResolver> ProcessServiceResolver(const ServiceEndpoint& endpoint,
                                                        std::shared_ptr<runtime::Logger> logger) {
  static std::mutex mu;
  // Never destroyed: the watch lasts as long as the process, whatever runs come and go.
  static auto* resolvers = new std::map<std::string, std::shared_ptr<ServiceResolver>>();
  // Held through Start, so that two first callers cannot each create a watch for the same key.
  std::lock_guard lock(mu);
  // The port is part of the key, because each resolver builds its target with its own port.
  const std::string key = Sprintf("%s.%s:%d", endpoint.service, endpoint.ns, endpoint.port);
  auto& r = (*resolvers)[key];
  if (!r) {
    r = std::make_shared<ServiceResolver>(endpoint, std::move(logger));
    r->Start();
  }
  return r;
}

namespace {

// A connection that dials the resolver's address once there is one.
class ResolvedConnection final : public Connection {
 public:
  // Guards inner and target, which change together.
  std::mutex mu;
  std::shared_ptr<Connection> inner;
  // The address `inner` was dialled with; empty before the first dial and after a close.
  std::string target;
};

// The cast is unchecked: the handle must be non-null and come from the open of
// ResolvingConnectionOps.
ResolvedConnection& Of(const std::shared_ptr<Connection>& c) {
  return static_cast<ResolvedConnection&>(*c);
}

}  // namespace

ConnectionOps ResolvingConnectionOps(ConnectionOps base,
                                     std::shared_ptr<ServiceResolver> resolver) {
  // Shared by the closures below, so that they and their copies use one set of base operations.
  auto b = std::make_shared<const ConnectionOps>(std::move(base));
  // Dials the current address when the connection has none or another; the channel it had is
  // closed. Returns the channel to use (null while the service was never seen).
  auto refresh = [b, resolver](ResolvedConnection& c) -> Result<std::shared_ptr<Connection>> {
    const std::string target = resolver->Target();
    std::shared_ptr<Connection> old;
    {
      std::lock_guard lock(c.mu);
      // An empty target means no address was ever seen, and `inner` is then null unless dialled
      // before. An equal one means the channel is current.
      if (target.empty() || target == c.target) return c.inner;
      // Dialled under c.mu, so that concurrent calls on one handle do not both open a channel. If
      // it fails, inner and target are unchanged and the next call tries again.
      auto fresh = b->open(target);
      if (!fresh) return std::unexpected(fresh.error());
      old = std::exchange(c.inner, *fresh);
      c.target = target;
    }
    // Closed outside the lock and only after its replacement is in place. Another call may swap
    // the channel meanwhile, hence the second lock and fresh read below.
    if (old) b->close(old);
    std::lock_guard lock(c.mu);
    return c.inner;
  };
  ConnectionOps ops;
  // The address argument is ignored in favour of the resolver's. Before the service is seen this
  // still succeeds, with a handle that has no channel yet.
  ops.open = [refresh](const std::string&) -> Result<std::shared_ptr<Connection>> {
    auto c = std::make_shared<ResolvedConnection>();
    if (auto dialled = refresh(*c); !dialled) return std::unexpected(dialled.error());
    return std::shared_ptr<Connection>(c);
  };
  ops.close = [b](const std::shared_ptr<Connection>& conn) {
    auto& c = Of(conn);
    std::shared_ptr<Connection> inner;
    {
      std::lock_guard lock(c.mu);
      // Taking the channel out under the lock means a second close finds null and does not close
      // it again.
      inner = std::exchange(c.inner, nullptr);
      c.target.clear();
    }
    if (inner) b->close(inner);
  };
  ops.create_stream =
      [b,
       refresh](const std::shared_ptr<Connection>& conn) -> Result<std::shared_ptr<ClientStream>> {
    auto inner = refresh(Of(conn));
    if (!inner) return std::unexpected(inner.error());
    if (!*inner) {
      return Errorf("failed to create CompactService_UploadClient, err: %v",
                    Error("the compactor service is not resolved"));
    }
    return b->create_stream(*inner);
  };
  ops.read_state = [b, refresh, resolver](const std::shared_ptr<Connection>& conn,
                                          ConnState last,
                                          const Context& stop) -> std::pair<bool, ConnState> {
    auto inner = refresh(Of(conn));
    // Only a missing address is waited for; a failed dial goes straight to the "no change" answer
    // below.
    if (inner && !*inner) {
      // Nothing to dial yet: wait for the service as a channel waits for its state.
      (void)resolver->WaitForTarget(std::chrono::seconds(5), stop);
      inner = refresh(Of(conn));
    }
    if (!inner || !*inner || stop.IsDone()) return {false, last};
    return b->read_state(*inner, last, stop);
  };
  ops.connect = [b, refresh](const std::shared_ptr<Connection>& conn) {
    auto inner = refresh(Of(conn));
    // Without an address, or after a failed dial, this does nothing; a later call tries again.
    if (inner && *inner) b->connect(*inner);
  };
  return ops;
}

}  // namespace fq::compaction::client
