#include "fq/runtime/host.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <mutex>

#include "fq/runtime/env.h"
#include "fq/runtime/internal/host_testing.h"

namespace fq::runtime {
namespace {

std::optional<std::string> OsHostname() {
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
  static const std::string name = ResolveHostname(env::Get("FQ_HOST_OVERRIDE"), OsHostname());
  return name;
}

std::string GetHostIP() {
  auto& state = HostIPState();
  std::lock_guard lock(state.mu);
  if (state.cached.empty() && state.fetch) state.cached = state.fetch();
  return state.cached;
}

void SetHostIPFetchFn(std::function<std::string()> fetch) {
  auto& state = HostIPState();
  std::lock_guard lock(state.mu);
  state.fetch = std::move(fetch);
}

namespace internal {
void ResetHostIPForTesting() {
  auto& state = HostIPState();
  std::lock_guard lock(state.mu);
  state.cached.clear();
  state.fetch = [] { return std::string(); };
}
}  // namespace internal

bool IsAgentRunningAsContainer() { return std::getenv("FERNQUILL_AS_DOCKER") != nullptr; }

}  // namespace fq::runtime
