/*
 * Resolves host names with c-ares against one configured DNS server instead of the system
 * resolver. Lookup answers from a cache by TTL and otherwise runs Query, which opens its own
 * channel, polls the sockets on the calling thread and collects the result through OnAnswer. The
 * process-wide resolver sits behind a mutex and is handed out as a shared pointer, so replacing it
 * leaves lookups already under way with the one they hold.
 */
#include "fq/net/dns.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <vector>

#include "fq/base/format.h"
#include "fq/net/internal/dns_resolver.h"
#include "fq/runtime/logger.h"

namespace fq::net {

namespace internal {

namespace {

std::mutex g_mu;
std::shared_ptr<DnsResolver> g_resolver;

void AresInit() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// Lives on Query's stack and is written by OnAnswer, so the channel must be destroyed before it
// goes out of scope.
struct Answer {
  bool done = false;
  int status = ARES_SUCCESS;
  std::string address;
  int ttl = 0;
};

// Takes the first IPv4 or IPv6 address with its TTL and ignores later nodes. The callback owns the
// result and frees it on both paths.
void OnAnswer(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
  auto* a = static_cast<Answer*>(arg);
  a->done = true;
  a->status = status;
  if (status != ARES_SUCCESS || result == nullptr) {
    if (result) ares_freeaddrinfo(result);
    return;
  }
  for (ares_addrinfo_node* n = result->nodes; n != nullptr; n = n->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    if (n->ai_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(n->ai_addr);
      inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
    } else if (n->ai_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(n->ai_addr);
      inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    a->address = text;
    a->ttl = n->ai_ttl;
    break;
  }
  // An answer without a usable address becomes an error, so success implies a non-empty address.
  if (a->address.empty()) a->status = ARES_ENODATA;
  ares_freeaddrinfo(result);
}

// An eventfd that the context's done callback writes to, so that a query waiting for its
// answer wakes up when the caller gives up. Shared with the callback, which may still run
// after the query returned: the descriptor is closed only when both let go of it.
struct WakeFd {
  // Non-blocking, so Signal cannot stall the thread that cancels. If creation fails, fd is -1 and
  // Query notices the cancellation only when a poll ends by itself.
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  ~WakeFd() {
    if (fd >= 0) ::close(fd);
  }
  void Signal() const {
    uint64_t one = 1;
    if (fd >= 0) (void)!::write(fd, &one, sizeof one);
  }
};

}  // namespace

DnsResolver::DnsResolver(std::string address, int port, std::chrono::milliseconds timeout,
                         Clock& clock)
    : address_(std::move(address)), port_(port), timeout_(timeout), clock_(clock) {
  AresInit();
}

// The lock is not held during Query, so a slow server does not hold up cached names; two callers
// missing the same host may both ask, and the later answer overwrites the earlier. Failures are
// not cached. An entry with TTL 0 expires the moment it is made, so the strict comparison turns it
// down for later calls.
Result<std::string> DnsResolver::Lookup(const std::string& host, const Context& ctx) {
  {
    auto now = clock_.MonotonicNow();
    std::lock_guard lock(mu_);
    if (auto it = cache_.find(host); it != cache_.end() && it->second.expires > now) {
      return it->second.address;
    }
  }
  auto got = Query(host, ctx);
  if (!got) return got.error();
  std::lock_guard lock(mu_);
  cache_[host] = *got;
  return got->address;
}

Result<DnsResolver::Cached> DnsResolver::Query(const std::string& host, const Context& ctx) {
  ares_options opts{};
  opts.flags = ARES_FLAG_NOSEARCH | ARES_FLAG_NOALIASES;
  opts.timeout = static_cast<int>(timeout_.count());
  opts.tries = 1;
  opts.lookups = const_cast<char*>("b");  // the DNS server only, never /etc/hosts
  ares_channel channel = nullptr;
  int rc = ares_init_options(
      &channel, &opts, ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_LOOKUPS);
  if (rc != ARES_SUCCESS) {
    return Errorf("lookup %s: %s", host, ares_strerror(rc));
  }
  // An IPv6 address needs brackets to set the port apart: fd00::a with port 53 becomes
  // [fd00::a]:53.
  std::string server = address_.find(':') != std::string::npos ? Sprintf("[%s]:%d", address_, port_)
                                                               : Sprintf("%s:%d", address_, port_);
  rc = ares_set_servers_ports_csv(channel, server.c_str());
  if (rc != ARES_SUCCESS) {
    ares_destroy(channel);
    return Errorf("lookup %s: DNS server %q: %s", host, address_, ares_strerror(rc));
  }
  std::shared_ptr<WakeFd> wake;
  Context::CallbackId wake_id = 0;
  if (ctx.CanBeCancelled()) {
    wake = std::make_shared<WakeFd>();
    wake_id = ctx.OnDone([wake] { wake->Signal(); });
  }
  Answer answer;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = ARES_AI_NOSORT;
  if (!ctx.IsDone()) {
    ares_getaddrinfo(channel, host.c_str(), nullptr, &hints, &OnAnswer, &answer);
  }
  std::vector<pollfd> fds;
  while (!answer.done && !ctx.IsDone()) {
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
    fds.clear();
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short ev = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
      if (ev != 0) fds.push_back(pollfd{socks[i], ev, 0});
    }
    // Entries after this count are not the channel's: the wake descriptor only ends the poll and
    // is not passed to c-ares.
    const size_t query_fds = fds.size();
    if (wake && wake->fd >= 0) fds.push_back(pollfd{wake->fd, POLLIN, 0});
    timeval tv{};
    timeval* left = ares_timeout(channel, nullptr, &tv);
    // 1 s and 250000 us give 1250 ms; with no time-out pending, the loop looks again after 100 ms.
    int wait_ms = left ? static_cast<int>(left->tv_sec * 1000 + left->tv_usec / 1000) : 100;
    int n = poll(fds.data(), fds.size(), wait_ms);
    // Nothing was ready or poll was interrupted. With two bad sockets c-ares only handles expired
    // time-outs, which may complete the answer.
    if (n <= 0) {
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      continue;
    }
    for (size_t i = 0; i < query_fds; ++i) {
      const auto& p = fds[i];
      ares_process_fd(channel, (p.revents & (POLLIN | POLLERR | POLLHUP)) ? p.fd : ARES_SOCKET_BAD,
                      (p.revents & POLLOUT) ? p.fd : ARES_SOCKET_BAD);
    }
  }
  if (wake_id != 0) ctx.RemoveOnDone(wake_id);
  ares_destroy(channel);  // ends a query still in flight
  // Destroying the channel makes a pending query call OnAnswer with an error, so done alone cannot
  // reveal a cancellation and the context is asked too. A success that arrived before the
  // cancellation is still returned.
  if (!answer.done || (answer.status != ARES_SUCCESS && ctx.IsDone())) {
    return Errorf("lookup %s on %s: %w", host, server, *ctx.Err());
  }
  if (answer.status != ARES_SUCCESS) {
    return Errorf("lookup %s on %s: %s", host, server, ares_strerror(answer.status));
  }
  return Cached{answer.address,
                clock_.MonotonicNow() + std::chrono::seconds(std::max(answer.ttl, 0))};
}

std::shared_ptr<DnsResolver> CurrentDnsResolver() {
  std::lock_guard lock(g_mu);
  return g_resolver;
}

void InstallDnsResolver(std::string address, int port) {
  auto r = std::make_shared<DnsResolver>(std::move(address), port, std::chrono::seconds(5));
  std::lock_guard lock(g_mu);
  g_resolver = std::move(r);
}

void ResetDnsResolver() {
  std::lock_guard lock(g_mu);
  g_resolver.reset();
}

}  // namespace internal

void SetDNSResolverIP(runtime::Logger& logger, std::string_view address) {
  if (address.empty()) return;
  logger.Info("Set DNS resolver to kube-dns service: %s", address);
  internal::InstallDnsResolver(std::string(address), 53);
}

}  // namespace fq::net
