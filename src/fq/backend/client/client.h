// The backend API client: configuration download, store discovery, organisation settings and
// state, alerts, findings and metrics, throttle status, on-demand forwards, the agent's public
// address, presigned upload links and the uploads to them.
//
//   auto cl = client::Client::NewClient(view, logger, "https://api.example", api_key, false);
//   auto conf = (*cl)->FetchConfig(ctx);          // GET <E>/v1/orgs/-/confs/<key>?os=...
//   auto link = (*cl)->GetPreSignedURL(ctx, "agent_self_log", query);
//   (*cl)->PresignedUpload(ctx, bytes, "agent_self_log", *link);   // a bare PUT
//   (*cl)->Stop();
//
// Every request to the backend carries "Content-Type", "X-FQ-Config-Id" (the API key),
// "X-Host-ID" and one "X-Request-ID" shared by its attempts. The key goes only to the endpoint:
// uploads to links carry none of these headers. Every URL that a log line or an error text
// shows has the key masked; links are shown without their query.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fq/base/error.h"
#include "fq/model/backend_services.h"
#include "fq/model/health.h"

namespace fq::runtime {
class Logger;
}
namespace fq::net {
class Client;
class HttpClient;
}  // namespace fq::net
namespace fq::metrics::histogram {
class HistogramRuntime;
}

namespace fq::backend::client {

// What the client reads of its run: the health manager once, at construction (the statistics
// layer registers there); the tag and the configuration identifier at each query that sends
// them.
class ClientView {
 public:
  virtual ~ClientView() = default;
  virtual std::shared_ptr<model::HealthManager> GetHealthManager() const = 0;
  virtual std::string GetTag() const = 0;
  virtual std::string GetConfigID() const = 0;
  // The view the statistics layer's latency histogram takes; null leaves the layer out.
  virtual const metrics::histogram::HistogramRuntime* StatRuntime() const { return nullptr; }
};

// A fixed tag and configuration identifier, and no health manager of its own: the view of a
// client made before any run exists (the runner's).
class StaticRuntime final : public ClientView {
 public:
  StaticRuntime(std::string tag, std::string config_id)
      : tag_(std::move(tag)), config_id_(std::move(config_id)) {}
  std::shared_ptr<model::HealthManager> GetHealthManager() const override;
  std::string GetTag() const override { return tag_; }
  std::string GetConfigID() const override { return config_id_; }

 private:
  std::string tag_;
  std::string config_id_;
};

// Makes the HTTP client the named client wraps; false: certificates are verified.
using HttpClientFactory =
    std::function<Result<std::shared_ptr<net::HttpClient>>(bool disable_tls_verification)>;

inline constexpr size_t kDefaultMaxResponseBytes = 16u << 20;

struct Options {
  // Answers above this size fail with the operation's decode text.
  size_t max_response_bytes = kDefaultMaxResponseBytes;
  // The pooled curl client (TLS 1.2 and up, key-log writer attached) when empty.
  HttpClientFactory http_client_factory;
  // The process host name (FQ_HOST_OVERRIDE first) when empty.
  std::function<std::string()> host_source;
  // The agent's version sent with the configuration request.
  std::string version = "v0.0.0";
};

// The default HTTP-client factory.
Result<std::shared_ptr<net::HttpClient>> DefaultHttpClient(bool disable_tls_verification);

// The agent's address as the backend sees it: the header's value (empty when absent) together
// with the status error of an answer outside 2xx.
struct AgentIP {
  std::string ip;
  std::optional<Error> error;
};

class Client final : public model::AdminClient {
 public:
  // Sends nothing; fails only when the HTTP client cannot be made. `runtime` must outlive the
  // client.
  static Result<std::shared_ptr<Client>> NewClient(std::shared_ptr<const ClientView> runtime,
                                                   runtime::Logger& logger,
                                                   std::string_view endpoint, std::string api_key,
                                                   bool disable_tls_verification,
                                                   Options options = {});
  ~Client() override;

  Result<model::Conf> FetchConfig(const Context& ctx);
  AgentIP FetchAgentIP(const Context& ctx);

  Result<std::optional<model::AgentSelfLogsBackend>> GetAgentLogConfiguration(
      const Context& ctx) override;
  Result<std::vector<model::AlertRecord>> GetAlertsByTag(const Context& ctx, model::TimePoint from,
                                                         model::TimePoint to) override;
  Result<std::optional<model::ArchiveStoreBackend>> GetArchiveBackend(const Context& ctx) override;
  Result<model::DataPreferences> GetDataPreferences(const Context& ctx) override;
  Result<std::optional<model::LogBackend>> GetLogBackend(const Context& ctx) override;
  Result<model::LogSearchSetting> GetLogSearchSettings(const Context& ctx) override;
  Result<std::optional<model::MetricBackend>> GetMetricBackend(const Context& ctx) override;
  Result<std::vector<model::FindingRecord>> GetMetricFindingsByTag(const Context& ctx,
                                                                   model::TimePoint from,
                                                                   model::TimePoint to) override;
  Result<std::vector<model::DataPoint>> GetMetrics(const Context& ctx, std::string_view tag,
                                                   std::string_view logical_source,
                                                   std::string_view metric_name, Duration lookback,
                                                   Duration window) override;
  Result<std::vector<model::OnDemandRequest>> GetOnDemandForwards(const Context& ctx,
                                                                  std::string_view name,
                                                                  std::string_view from) override;
  Result<std::optional<model::OrgState>> GetOrgState(const Context& ctx) override;
  Result<std::optional<model::PresignedPathResponse>> GetPreSignedPathAndURL(
      const Context& ctx, std::string_view kind, std::string_view query) override;
  Result<std::string> GetPreSignedURL(const Context& ctx, std::string_view kind,
                                      std::string_view query) override;
  // The built-in word lists with the error when the backend's cannot be read.
  model::SentimentWordsResult GetSentimentWords(const Context& ctx) override;
  // The backend's word lists or the error; GetSentimentWords falls back on this.
  Result<model::SentimentWords> FetchSentimentWords(const Context& ctx);
  Result<std::vector<model::AlertRecord>> GetSimilarAlerts(
      const Context& ctx, Duration lookback, std::string_view name, std::string_view source,
      std::string_view source_type, const std::map<std::string, std::string>& tags) override;
  Result<std::optional<model::OrgThrottleStatus>> GetThrottleStatus(const Context& ctx) override;
  Result<void> PostSelfLogs(const Context& ctx, std::string_view format,
                            const model::LogIngestRequest& request) override;
  Result<void> PostSelfPprof(const Context& ctx, const model::PprofIngestRequest& request) override;
  Result<void> PresignedUpload(const Context& ctx, std::span<const uint8_t> data,
                               std::string_view kind, std::string_view link) override;
  Result<void> PresignedUploadFromReader(const Context& ctx, std::istream& reader, int64_t size,
                                         std::string_view kind, std::string_view link) override;
  // Closes idle connections and frees the client's name; requests in flight end on their own
  // contexts. Idempotent.
  void Stop() override;

  // The named client's name ("fernquill-api-client/v1" for the first).
  std::string Name() const;

  struct Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace fq::backend::client
