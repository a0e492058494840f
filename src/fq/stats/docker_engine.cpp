/*
 * Puts the Docker API client behind the ContainerEngine interface that the statistics collector
 * reads through. Each call goes to the shared client, a client error is passed on unchanged, and a
 * result is moved field by field into the collector's own structs.
 */
#include "fq/stats/docker_engine.h"

#include <string>
#include <utility>
#include <vector>

#include "fq/platform/docker/client.h"

namespace fq::stats {
namespace {

class ClientEngine final : public ContainerEngine {
 public:
  explicit ClientEngine(std::shared_ptr<platform::docker::Client> client)
      : client_(std::move(client)) {}

  Result<std::vector<EngineContainer>> ListContainers(const Context& ctx) override {
    auto listed = client_->ContainerList(ctx);
    if (!listed) return listed.error();
    std::vector<EngineContainer> out;
    out.reserve(listed->size());
    for (auto& c : *listed) {
      EngineContainer e{.ID = std::move(c.ID), .Names = {}, .Image = std::move(c.Image)};
      for (auto& name : c.Names) {
        // Only one leading slash goes: "/web" becomes "web", while "web" is moved over as it is.
        e.Names.push_back(name.starts_with('/') ? name.substr(1) : std::move(name));
      }
      out.push_back(std::move(e));
    }
    return out;
  }

  Result<EngineStatsSample> ContainerStats(const Context& ctx, std::string_view id,
                                           size_t max_body_bytes) override {
    auto sample = client_->ContainerStatsOnce(ctx, id);
    if (!sample) return sample.error();
    // One byte past the cap tells the collector the sample was cut, as a capped reader would.
    if (sample->Raw.size() > max_body_bytes) sample->Raw.resize(max_body_bytes + 1);
    // The fixed "linux" selects the collector's Linux formulas, such as a time span in nanoseconds
    // and memory use less cache.
    return EngineStatsSample{.OSType = "linux", .Body = std::move(sample->Raw)};
  }

  // Leaves the client untouched, so a collector that stops does not disturb other holders of it.
  Result<void> Close() override { return {}; }

 private:
  std::shared_ptr<platform::docker::Client> client_;
};

}  // namespace

std::shared_ptr<ContainerEngine> EngineOverClient(
    std::shared_ptr<platform::docker::Client> client) {
  return std::make_shared<ClientEngine>(std::move(client));
}

Result<std::shared_ptr<ContainerEngine>> SharedEngine() {
  auto client = platform::docker::SharedClient();
  if (!client) return std::unexpected(client.error());
  return EngineOverClient(std::move(*client));
}

}  // namespace fq::stats
