// The agent's Elasticsearch client: the REST API over the named HTTP client "elastic" (retry
// layer: 30 s in all, 12 s per attempt), signed with SigV4 for the service "es" when the
// endpoint names an AWS region, with up to three bulk indexers (logs; metrics through the
// pipeline "fq_agent_metric"; health entries through "fq_agent_health", flushed every 15 s).
//
//   auto es = elastic::DefaultClient::NewClient({elastic::WithEndpoint({.Addresses = {url},
//                                                                        .Index = "logs"})});
//   (*es)->BulkWriteLogEntries(ctx, docs, on_failure, on_success);   // returns once queued
//   (*es)->Stop();                                                   // flushes, then stops
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/clock.h"
#include "fq/base/context.h"
#include "fq/base/error.h"
#include "fq/base/format.h"
#include "fq/model/health.h"
#include "fq/model/records.h"
#include "fq/net/tls.h"
#include "fq/stores/aws/session.h"
#include "fq/stores/elastic/bulk_indexer.h"
#include "fq/stores/elastic/documents.h"
#include "fq/stores/elastic/query.h"
#include "fq/stores/elastic/response.h"
#include "fq/stores/elastic/types.h"
#include "fq/stores/health/client.h"
#include "fq/stores/logrepo/client.h"

namespace fq::net {
class Client;
}
namespace fq::runtime {
class Logger;
}

namespace fq::stores::elastic {

inline constexpr std::string_view kLogPipeline = "fq_agent_log";
inline constexpr std::string_view kMetricPipeline = "fq_agent_metric";
inline constexpr std::string_view kHealthPipeline = "fq_agent_health";
inline constexpr size_t kDefaultFlushBytes = 3'000'000;
inline constexpr Duration kDefaultFlushInterval = std::chrono::seconds(5);
inline constexpr Duration kHealthFlushInterval = std::chrono::seconds(15);
inline constexpr Duration kHealthCloseTimeout = std::chrono::seconds(2);
// The most bytes of a search or statistics answer read into memory.
inline constexpr size_t kDefaultMaxAnswerBytes = size_t{64} << 20;

// Where and how to reach the cluster. %v and %+v print the token and password as "********".
struct Endpoint {
  std::string CloudID;                 // wins over the addresses
  std::vector<std::string> Addresses;  // node URLs
  std::string Token;                   // an API key; replaces user and password
  std::string Username;
  std::string Password;
  std::string Index;      // every write goes here; none: the client stays stopped
  std::string Region;     // AWS region: requests are signed
  std::string RoleARN;    // role to assume for the signing keys
  std::string ExternalID;

  void GoFormat(std::string& out, const FormatSpec& spec) const;
};

// The node URL of a Cloud ID ("name:" + base64 of "host[:port]$es-id[:port]$...").
Result<std::string> CloudIDToURL(std::string_view cloud_id);
// The first 20 characters (all but the last of a shorter id) and "***REDACTED***".
std::string MaskCloudID(std::string_view cloud_id);
// The URL without "user:password@".
std::string StripUserInfo(std::string_view url);

// Built-in endpoints by mode, cloud and region: none (deployments come from settings).
using EndpointTable = std::map<std::string, std::map<std::string, std::map<std::string, Endpoint>>>;
const EndpointTable& DefaultEndpoints();

class DefaultClient;
using Option = std::function<void(DefaultClient&)>;

Option WithEndpoint(Endpoint endpoint);
Option WithLogger(std::shared_ptr<runtime::Logger> logger);
Option WithHealthReportingEnabled(std::shared_ptr<model::HealthManager> manager, std::string name);
Option WithMetricBulkIndexerEnabled();
Option WithHealthBulkIndexerEnabled();
Option WithBulkIndexerWorkerCount(int count);
// The TLS configuration the record loads; absent or unloadable: the default (TLS 1.2 at least)
// with "Failed to load tls config for elastic client, err: %v. Will fallback to default
// configuration" logged through the logger set so far.
Option WithTLS(std::optional<model::TLS> tls);
// The clock of the flush timers and signatures.
Option WithClock(Clock& clock);
// Endpoints, environment and logger of the AWS look-ups of the signed mode.
Option WithAWSConfig(aws::SessionConfig config);
Option WithMaxAnswerBytes(size_t bytes);
// Documents that may wait in each indexer's queue; adds wait for room.
Option WithQueueCapacity(size_t items);

class DefaultClient final : public logrepo::ElasticClient, public health::ElasticClient {
 public:
  static Result<std::shared_ptr<DefaultClient>> NewClient(std::vector<Option> options = {});
  ~DefaultClient() override;

  // Closes every indexer (flushing what is queued, the health indexer within 2 s) and the HTTP
  // client; the errors of all of them, joined. Acts once.
  Result<void> Stop() override;
  fq::Health Health();
  bool Running() const { return is_running_.load() == 1; }
  const Endpoint& endpoint() const { return endpoint_; }
  // The base URL requests go to ("https://host:443").
  const std::string& BaseURL() const { return base_url_; }

  // ---- writes: queued, outcomes through the callbacks on the indexers' tasks ----
  Result<void> BulkWriteLogEntries(const Context& ctx, const std::vector<Log>& docs,
                                   FailureCallback on_failure, SuccessCallback on_success) override;
  Result<void> BulkWriteCustomEntries(const Context& ctx, const std::vector<CustomEntryRef>& entries,
                                      FailureCallback on_failure, SuccessCallback on_success) override;
  Result<void> BulkWriteMetricEntries(const Context& ctx, const std::vector<Metric>& docs,
                                      FailureCallback on_failure, SuccessCallback on_success) override;
  Result<void> BulkWriteHealthEntries(const Context& ctx, const std::vector<model::HealthEntry>& entries,
                                      FailureCallback on_failure, SuccessCallback on_success) override;
  Result<BulkIndexerStats> BulkLogsStats() override;
  Result<BulkIndexerStats> BulkMetricsStats() override;
  Result<BulkIndexerStats> BulkHealthStats() override;

  // ---- single writes ----
  Result<void> WriteLog(const Context& ctx, const Log& doc) override;
  Result<void> WriteMetric(const Context& ctx, const Metric& doc) override;
  Result<void> WriteHealthEntry(const Context& ctx, const model::HealthEntry& entry) override;
  Result<void> UpdateLog(const Context& ctx, const LogMetadata& meta, const LogUpdate& update) override;

  // ---- searches ----
  Result<SearchLogResult> SearchLog(const Context& ctx, const std::string& index,
                                    const SearchRequest& request) override;
  Result<SearchMetricResult> SearchMetric(const Context& ctx, const std::string& index,
                                          const SearchRequest& request) override;
  Result<SearchHealthResult> SearchHealth(const Context& ctx, const std::string& index,
                                          const SearchRequest& request) override;
  Result<std::vector<KeyValue>> Aggregate(const Context& ctx, const std::string& index,
                                          const std::string& body) override;
  Result<std::vector<std::map<std::string, std::string>>> AggregateMultiTerms(
      const Context& ctx, const std::string& index, const std::vector<std::string>& fields,
      const std::string& body) override;
  Result<model::DistinctDimensionResults> AggregateMetric(const Context& ctx, const std::string& index,
                                                          const std::string& body) override;
  Result<double> BucketMetric(const Context& ctx, const std::string& index, const std::string& body) override;
  Result<std::pair<std::vector<model::SumHistory>, std::optional<Key>>> GetCompositeSumHistory(
      const Context& ctx, const std::string& index, const std::string& body) override;
  Result<std::vector<model::SumHistory>> GetNestedSumHistory(const Context& ctx, const std::string& index,
                                                             const std::vector<std::string>& fields,
                                                             const std::string& body) override;
  Result<std::vector<model::PatternStat>> GetPatternStats(const Context& ctx, const std::string& index,
                                                          const std::string& body) override;
  Result<std::pair<double, double>> GetRangedSumVal(const Context& ctx, const std::string& index,
                                                    const std::string& body) override;
  Result<std::vector<std::string>> GetTopPatterns(const Context& ctx, const std::string& index,
                                                  const std::string& body) override;
  Result<std::vector<model::SumHistory>> GetDateHistogramWithRuntimeMappings(
      const Context& ctx, const std::string& index, const std::string& body) override;
  Result<int64_t> GetCardinality(const Context& ctx, const std::string& index, const std::string& body) override;
  // Sends even when stopped and hands over any answer; the caller closes the body.
  Result<std::shared_ptr<net::Body>> RawSearch(const Context& ctx, const std::string& index,
                                               const std::string& query) override;

  // ---- administration ----
  Result<void> AddIngestPipeline(const Context& ctx, const std::string& name, const std::string& body);
  Result<void> AddILMPolicy(const Context& ctx, const std::string& name, const std::string& body);
  Result<void> AddIndexTemplate(const Context& ctx, const std::string& name, const std::string& body);
  Result<void> CreateIndex(const Context& ctx, const IndexCreationParams& params);
  Result<void> DeleteIndex(const Context& ctx, const std::string& name);
  // 404: false; any other answer outside 2xx is an error. Works on a stopped client.
  Result<bool> IndexExist(const std::string& name);
  Result<IndexStatResponse> GetIndexStats(const Context& ctx, const std::string& index) override;
  // Base64 of "id:api_key" of a new key that may create documents in "<prefix>*" and
  // "fq-agent-health*". A credential: never logged.
  Result<std::string> CreateCustomerToken(const Context& ctx, const std::string& org_id,
                                          const std::string& index_prefix);
  Result<void> DeleteCustomerToken(const Context& ctx, const std::string& token);

  // Construction state, set by the options.
  Endpoint endpoint_;
  std::shared_ptr<runtime::Logger> logger_;
  std::shared_ptr<model::HealthManager> health_mgr_;
  std::string health_comp_name_;
  bool enable_metric_bulk_indexer_ = false;
  bool enable_health_bulk_indexer_ = false;
  int bulk_indexer_worker_cnt_ = 1;
  std::optional<net::TlsConfig> tls_config_;
  Clock* clock_ = nullptr;
  std::optional<aws::SessionConfig> aws_config_;
  size_t max_answer_bytes_ = kDefaultMaxAnswerBytes;
  size_t queue_capacity_ = 10000;

 private:
  DefaultClient() = default;
  struct Sent;
  // Sends one request; `path` is below the base URL and already escaped.
  Result<net::Response> Send(const Context& ctx, std::string method, const std::string& path,
                             std::string body, std::string_view content_type = "application/json");
  Result<std::string> ReadAnswer(net::Response& resp, std::string_view what);
  template <class R>
  Result<R> Fetch(const Context& ctx, const std::string& index, const std::string& body, int kind);
  Result<SearchResponse> FetchSearch(const Context& ctx, const std::string& index, const std::string& body);
  Result<void> CheckResponse(const Context& ctx, net::Response& resp, const std::string& entry);
  Result<void> PutNamed(const std::string& path, const std::string& name, const std::string& body,
                        const char* failure);
  Result<void> CreateOrDelete(const Context& ctx, bool create, const std::string& name, const std::string& body);
  Result<std::unique_ptr<BulkIndexer>> MakeIndexer(std::string_view pipeline, Duration interval);
  template <class Doc>
  Result<void> BulkWrite(const Context& ctx, BulkIndexer* indexer, const std::vector<Doc>& docs,
                         FailureCallback on_failure, SuccessCallback on_success, int kind);
  void SetLastBulkError(const Error& err);
  void Probe();
  std::string AddressesText() const;

  std::atomic<int32_t> is_running_{0};
  std::shared_ptr<net::Client> http_;
  std::vector<std::shared_ptr<net::Client>> clients_for_creds_;
  std::string base_url_;
  std::string auth_header_;  // the Authorization value of unsigned requests
  std::unique_ptr<BulkIndexer> bulk_log_indexer_;
  std::unique_ptr<BulkIndexer> bulk_metric_indexer_;
  std::unique_ptr<BulkIndexer> bulk_health_indexer_;
  mutable std::mutex err_mu_;
  std::optional<Error> last_bulk_index_err_;
  std::shared_ptr<model::Reporter> reporter_;
};

}  // namespace fq::stores::elastic
