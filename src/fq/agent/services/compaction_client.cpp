#include "fq/agent/services/compaction_client.h"

#include "fq/compaction/client/client.h"
#include "fq/compaction/client/service_resolver.h"
#include "fq/config/v2/outputs.h"
#include "fq/holders/process_runtime.h"
#include "fq/model/backend_services.h"
#include "fq/model/core.h"
#include "fq/runtime/logger.h"

namespace fq::agent {

namespace {

class ClientStopper final : public runtime::Stopper {
 public:
  explicit ClientStopper(std::shared_ptr<compaction::client::CompactClient> c) : c_(std::move(c)) {}
  std::string Name() const override { return c_->Name(); }
  Result<void> Stop(const Context& ctx) override { return c_->Stop(ctx); }

 private:
  std::shared_ptr<compaction::client::CompactClient> c_;
};

}  // namespace

Result<std::shared_ptr<compaction::client::CompactClient>> NewRunCompactClient(
    const RunCompactClientRequest& req) {
  const runtime::Vars& vars = req.vars != nullptr ? *req.vars : runtime::env::ProcessVars();
  std::shared_ptr<runtime::Logger> logger =
      req.logger
          ? req.logger
          : std::shared_ptr<runtime::Logger>(std::shared_ptr<void>(), &runtime::GetDefaultLogger());
  compaction::client::CompactClientConfig cc;
  cc.orgID = req.org_id;
  cc.apiKey = req.config_id;
  cc.tag = req.tag;
  cc.host = req.host;
  cc.confVersion = req.config_version;
  cc.serverAddr = req.endpoint;
  cc.eventMgr = req.events;
  cc.healthMgr = req.health;
  cc.logger = logger;
  cc.clock = req.clock;
  cc.ops = compaction::client::DefaultConnectionOps(
      compaction::client::ClientSecurity::FromVars(vars), logger);
  if (compaction::client::ServiceResolutionRequired(vars)) {
    // The compactor is reached at its Kubernetes service's cluster IP, followed by one watch per
    // process; an endpoint that names no service is never reached.
    std::shared_ptr<compaction::client::ServiceResolver> resolver;
    if (auto target = compaction::client::ParseServiceEndpoint(req.endpoint)) {
      resolver = compaction::client::ProcessServiceResolver(*target, logger);
    } else {
      logger->Error(
          "Can't extract service/namespace/port from compactor server address %s. Compaction is "
          "disabled",
          req.endpoint);
      resolver = std::make_shared<compaction::client::ServiceResolver>(
          compaction::client::ServiceEndpoint{}, logger);
    }
    cc.ops = compaction::client::ResolvingConnectionOps(std::move(cc.ops), resolver);
    cc.serviceResolved = [resolver] { return resolver->Resolved(); };
  }
  auto client = compaction::client::CompactClient::New(std::move(cc));
  if (!client) {
    return Errorf("failed to create compactor client to server %s, err: %v", req.endpoint,
                  client.error());
  }
  return std::shared_ptr<compaction::client::CompactClient>(std::move(*client));
}

std::shared_ptr<runtime::Stopper> CompactClientStopper(
    std::shared_ptr<compaction::client::CompactClient> client) {
  return std::make_shared<ClientStopper>(std::move(client));
}

Result<std::shared_ptr<compaction::client::CompactClient>> InitCompactorClientV0(
    const Context& ctx, const CompactorClientV0Request& req, holders::ProcessRuntime& holder,
    runtime::StopRegister& stoppers) {
  if (req.client.endpoint.empty()) return nullptr;
  auto made = NewRunCompactClient(req.client);
  if (!made) return std::unexpected(made.error());
  std::shared_ptr<compaction::client::CompactClient> client = *made;
  // In the holder before it starts: the loader and the backend pusher find it there.
  holder.WithOptions({holders::WithCompactorClient(client)});
  if (auto started = client->Start(ctx); !started) return std::unexpected(started.error());
  stoppers.Add(CompactClientStopper(client),
               runtime::WithPriority(kWorkflowCompactClientStopPriority));
  if (req.loader != nullptr) {
    req.loader->UpdateFQArchiveCompaction();
  } else {
    client->UnregisterFQDestination(kFQArchiveCompactDestination);
  }
  if (req.archives == nullptr) return client;

  runtime::Logger& logger = req.client.logger ? *req.client.logger : runtime::GetDefaultLogger();
  for (const config::v2::Destination& d : *req.archives) {
    // The compactor writes zstd'd Avro only; the names are compared as written.
    if (d.Encoding != "avro" || d.Compression != "zstd" || d.DisableCompaction) {
      logger.Debug(
          "Requirements not met to enable compaction for integration %s: encoding: %s (require "
          "avro), compression: %s (require zstd), disable_compaction: %t (require false)",
          d.Name, d.Encoding, d.Compression, d.DisableCompaction);
      continue;
    }
    const config::v2::StorageAccess creds = config::v2::StorageAccessCreds(d);
    model::S3DestinationConf s3;
    s3.AWSKeyID = creds.AccessKey;
    s3.AWSSecretKey = creds.SecretKey;
    s3.Bucket = d.Bucket;
    s3.Region = creds.Region;
    s3.RoleARN = creds.RoleARN;
    s3.ExternalID = creds.ExternalID;
    if (auto r = client->RegisterDestination(
            d.Name, model::kArchiveLogPayloadSchema, holder.GetArchiveFlushInterval(),
            holder.GetArchiveMaxByteLimit(), s3, d.S3ForcePathStyle, d.DisableSSL, creds.Endpoint);
        !r) {
      logger.Error(
          "Failed to register archive destination with compact client. No compaction for "
          "integration %s, err: %v",
          d.Name, r.error());
      continue;
    }
    logger.Debug("Registered archive destination for integration %s with compact client", d.Name);
  }
  return client;
}

}  // namespace fq::agent
