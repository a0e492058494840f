/*
 * Answers questions about the machine the agent runs on. The host name is worked out once during
 * static initialisation and never changes. The IP address comes from an installable function whose
 * first non-empty answer is kept, with one mutex guarding both the function and the answer. The
 * interface sample is computed anew on each call by following links under /sys/class/net.
 */
#include "fq/runtime/host.h"

#include <net/if.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "fq/base/format.h"
#include "fq/runtime/env.h"
#include "fq/runtime/internal/host_testing.h"
#include "fq/runtime/logger.h"

namespace fq::runtime {
namespace {

std::optional<std::string> OsHostname() {
  // The extra zeroed byte leaves room for the terminator, which HOST_NAME_MAX does not count.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof(name)) != 0 || name[0] == '\0') return std::nullopt;
  return std::string(name);
}

struct HostIP {
  std::mutex mu;
  std::string cached;
  std::function<std::string()> fetch = [] { return std::string(); };
};

HostIP& HostIPState() {
  static HostIP state;
  return state;
}

// The host's interfaces in index order, as the system lists them.
Result<std::vector<std::string>> NetworkInterfaces() {
  struct if_nameindex* list = ::if_nameindex();
  if (list == nullptr) return Errorf("if_nameindex: %s", std::strerror(errno));
  std::vector<std::string> names;
  // The system's list has no length; it ends with an entry whose index is 0 and whose name is
  // null.
  for (const struct if_nameindex* i = list; i->if_index != 0 && i->if_name != nullptr; ++i) {
    names.emplace_back(i->if_name);
  }
  ::if_freenameindex(list);
  return names;
}

// The target of every link on the way, as a path without links.
Result<std::string> EvalSymlinks(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) {
    return Errorf("lstat %s: %s", path, std::strerror(errno));
  }
  return std::string(resolved);
}

// Fixed during static initialisation, before any task runs.
[[maybe_unused]] const bool kHostnameFixed = (Hostname(), true);

}  // namespace

std::string ResolveHostname(std::string_view override_name,
                            const std::optional<std::string>& os_hostname) {
  if (!override_name.empty()) return std::string(override_name);
  if (os_hostname && !os_hostname->empty()) return *os_hostname;
  return "unknown";
}

const std::string& Hostname() {
  // The override is read through the process table, which builds itself on demand, so it does not
  // matter which file's static initialisation runs first.
  static const std::string name = ResolveHostname(env::Get("FQ_HOST_OVERRIDE"), OsHostname());
  return name;
}

std::string GetHostIP() {
  auto& state = HostIPState();
  std::lock_guard lock(state.mu);
  // The fetch function runs with the mutex held, so it must not call GetHostIP or
  // SetHostIPFetchFn, and other callers wait until it returns. An empty answer is not kept, and
  // the next call asks again.
  if (state.cached.empty() && state.fetch) state.cached = state.fetch();
  return state.cached;
}

void SetHostIPFetchFn(std::function<std::string()> fetch) {
  auto& state = HostIPState();
  std::lock_guard lock(state.mu);
  state.fetch = std::move(fetch);
}

std::string GetVirtualNICNameSample(Logger& logger) {
  return internal::VirtualNICNameSample(logger, NetworkInterfaces(), "/sys/class/net/");
}

namespace internal {

std::string VirtualNICNameSample(Logger& logger, const Result<std::vector<std::string>>& names,
                                 std::string_view sys_class_net) {
  if (!names) {
    logger.Error("Failed to list network devices, err: %v", names.error());
    return "unknown";
  }
  std::string sample = "unknown";
  for (const std::string& name : *names) {
    if (name == "lo" || name == "cbr0" || name == "eth0") continue;
    auto resolved = EvalSymlinks(std::string(sys_class_net) + name);
    if (!resolved) {
      logger.Warn("Can't determine if %s is virtual, symlink evaluation failed, err: %v", name,
                  resolved.error());
    } else if (resolved->find("virtual") != std::string::npos) {
      return name;
    }
    // Reached for a non-virtual interface and also for one whose link could not be resolved. Given
    // "lo", "ens3" and "veth1", "ens3" becomes the fallback, and "veth1" is returned if its path
    // contains "virtual".
    sample = name;
  }
  return sample;
}

void ResetHostIPForTesting() {
  auto& state = HostIPState();
  std::lock_guard lock(state.mu);
  state.cached.clear();
  state.fetch = [] { return std::string(); };
}
}  // namespace internal

bool IsAgentRunningAsContainer() { return std::getenv("FERNQUILL_AS_DOCKER") != nullptr; }

}  // namespace fq::runtime
