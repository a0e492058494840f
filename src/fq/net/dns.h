// A fixed DNS server for the agent's HTTP clients (in a cluster: the kube-dns service).
#pragma once

#include <string_view>

namespace fq::runtime {
class Logger;
}

namespace fq::net {

// Empty `address`: nothing changes. Otherwise every transport built afterwards resolves host
// names by asking `address`, port 53, over UDP (5-second time-out) instead of the system.
void SetDNSResolverIP(runtime::Logger& logger, std::string_view address);

}  // namespace fq::net
