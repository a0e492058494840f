// The process-wide fixed resolver behind SetDNSResolverIP.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "fq/base/clock.h"
#include "fq/base/context.h"
#include "fq/base/error.h"

namespace fq::net::internal {

class DnsResolver {
 public:
  // Answers are cached for their TTL as `clock` counts it.
  DnsResolver(std::string address, int port, std::chrono::milliseconds timeout,
              Clock& clock = SystemClock());

  // An IPv4 or IPv6 address of `host`, from the cache while its TTL lasts. A query in flight
  // ends when `ctx` does, with an error that wraps the context's.
  Result<std::string> Lookup(const std::string& host, const Context& ctx = Context());
  const std::string& address() const { return address_; }

 private:
  struct Cached {
    std::string address;
    MonoTime expires;
  };
  Result<Cached> Query(const std::string& host, const Context& ctx);

  std::string address_;
  int port_;
  std::chrono::milliseconds timeout_;
  Clock& clock_;
  std::mutex mu_;
  std::map<std::string, Cached> cache_;
};

// The resolver transports built now should use; null: the system's.
std::shared_ptr<DnsResolver> CurrentDnsResolver();
// Installs a resolver on another port than 53, so that tests need no privileges.
void InstallDnsResolver(std::string address, int port);
// Back to the system's resolution.
void ResetDnsResolver();

}  // namespace fq::net::internal
