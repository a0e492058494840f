#include <chrono>
#include <memory>

#include "fq/model/health.h"
#include "fq/net/async_retry.h"
#include "fq/net/base_client.h"
#include "fq/net/client.h"
#include "fq/net/http_server.h"
#include "fq/runtime/logger.h"
#include "samples/samples.h"

namespace fq::net {
namespace {

Result<std::unique_ptr<Component>> ServerSample(std::string address) {
  ServerOptions options;
  options.name = "sample-http-server";
  options.address = std::move(address);
  options.port = 0;  // any free port
  auto server = std::make_unique<HttpServerComponent>(std::move(options));
  server->server().Handle("GET", "/",
                          [](const ServerRequest&, ServerResponse& resp) { resp.body = "ok"; });
  return std::unique_ptr<Component>(std::move(server));
}

Result<std::unique_ptr<Component>> RetrySample() {
  using Retry = AsyncRetry<std::string>;
  return std::unique_ptr<Component>(std::make_unique<Retry>(
      "sample", model::NoOpHealthManager(),
      std::shared_ptr<runtime::Logger>(&runtime::GetDefaultLogger(), [](runtime::Logger*) {}),
      std::chrono::seconds(5),
      [](std::vector<DataAndExpiration<std::string>>) { return ProcessOutcome<std::string>{}; }));
}

}  // namespace

Result<void> RegisterSamples(ComponentRegistry& registry) {
  if (auto r = registry.Register("async_retry", {.minimal = RetrySample}); !r) return r;
  if (auto r = registry.Register("http_server",
                                 {.minimal = [] { return ServerSample("127.0.0.1"); },
                                  // Not an address: binding fails.
                                  .failing_start = [] { return ServerSample("not-an-address"); }});
      !r) {
    return r;
  }
  return registry.Register("http_client", {.minimal = []() -> Result<std::unique_ptr<Component>> {
                             return std::make_unique<ClientComponent>(
                                 std::vector<std::string>{"sample", "client"},
                                 DefaultClient(std::chrono::seconds(5)));
                           }});
}

}  // namespace fq::net
