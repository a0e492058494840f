// Where the agent runs: its host name, its IP address, and whether it runs as a container.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace fq::runtime {

class Logger;

// The agent's host name, fixed at process start: FQ_HOST_OVERRIDE when set, else the operating
// system's host name, else "unknown".
const std::string& Hostname();
// The rule above, given the override and the operating system's answer.
std::string ResolveHostname(std::string_view override_name,
                            const std::optional<std::string>& os_hostname);

// The agent's IP address, or "". The fetch function is asked (under a lock) until it returns a
// non-empty address, which is then kept for the rest of the process.
std::string GetHostIP();
// Installs the fetch function; an address already kept stays.
void SetHostIPFetchFn(std::function<std::string()> fetch);

// A sample network-interface name for the heartbeat: the first interface (in the system's order)
// whose /sys/class/net link resolves to a virtual device, else the last one looked at; "lo",
// "cbr0" and "eth0" are passed over, and "unknown" is the answer when nothing is left.
std::string GetVirtualNICNameSample(Logger& logger);

// True when FERNQUILL_AS_DOCKER is present in the process environment, whatever its value.
bool IsAgentRunningAsContainer();

}  // namespace fq::runtime
