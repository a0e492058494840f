/*
 * Wraps the platform's EC2 and GCP clients in one adapter that meets the MetadataClient interface,
 * and returns factories that build them. A factory keeps its settings and makes a new client on
 * each call, so it can be asked again after a failure or a stop. A failed EC2 build is passed on
 * as an error; the GCP factory has no error branch.
 */
#include "fq/graph/processors/enrichment/cloud_clients.h"

#include <utility>

#include "fq/runtime/logger.h"

namespace fq::graph::processors::enrichment {
namespace {

template <class Client>
class Held final : public MetadataClient {
 public:
  // `keep` lives as long as the client (what the client refers to).
  explicit Held(std::shared_ptr<Client> client, std::shared_ptr<const void> keep = nullptr)
      : client_(std::move(client)), keep_(std::move(keep)) {}
  Result<std::string> Get(const Context& ctx, std::string_view key) override {
    return client_->Get(ctx, key);
  }
  void Stop() override { client_->Stop(); }

 private:
  std::shared_ptr<Client> client_;
  std::shared_ptr<const void> keep_;
};

}  // namespace

MetadataClientFactory EC2ClientFactory(platform::cloud::EC2Settings settings) {
  return [settings = std::move(settings)]() -> Result<std::shared_ptr<MetadataClient>> {
    // The client is given *logger, not the pointer, so the pointer goes into the adapter as
    // `keep`. With no logger in the settings the default one is used and `keep` is null.
    std::shared_ptr<runtime::Logger> logger = settings.session.logger;
    auto client =
        platform::cloud::NewEC2Client(logger ? *logger : runtime::GetDefaultLogger(), settings);
    if (!client) return std::unexpected(client.error());
    return std::make_shared<Held<platform::cloud::EC2Client>>(std::move(*client),
                                                              std::move(logger));
  };
}

MetadataClientFactory GCPClientFactory(platform::cloud::GCPSettings settings) {
  return [settings = std::move(settings)]() -> Result<std::shared_ptr<MetadataClient>> {
    return std::make_shared<Held<platform::cloud::GCPClient>>(
        platform::cloud::NewGCPClient(settings));
  };
}

}  // namespace fq::graph::processors::enrichment
