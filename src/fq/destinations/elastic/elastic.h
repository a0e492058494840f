// The Elasticsearch destination: observation batches and alerts become documents of one index,
// written through the log store's bulk writer (action "create"); each send waits for its own
// documents' confirmations. With send-as-is, raw JSON log lines go out as they are (or, with
// FQ metadata, documents flattened with their decoded message under a prefix), and APM intake
// records go to an APM server's events intake, zlib-compressed (apm.cpp).
//
//   auto p = elastic::NewPusher(view, features, "es", settings);   // settings.Index required
//   p->BatchPush(batch);   // documents, raw lines and APM bodies: at most three sends
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fq/base/data_size.h"
#include "fq/destinations/frame/destination.h"
#include "fq/destinations/port/elastic_observation.h"
#include "fq/destinations/port/strategy.h"
#include "fq/model/records.h"
#include "fq/net/http.h"
#include "fq/output/outputbuffer/client.h"
#include "fq/output/templates.h"
#include "fq/stores/elastic/client.h"

namespace fq::destinations::elastic {

namespace es = stores::elastic;

inline constexpr int kDefaultWorkers = 2;
inline constexpr int kDefaultBulkWorkers = 1;
inline constexpr Duration kDefaultAsyncWriteTimeout = std::chrono::seconds(60);
inline constexpr Duration kFailedItemsCheckInterval = std::chrono::seconds(5);
inline constexpr std::string_view kAPMIntakePath = "/intake/v2/events";
// The version the agent names itself with towards the APM server.
inline constexpr std::string_view kAgentBuildVersion = "0.1.0";

struct OnFailureOptions {
  std::string SubFieldName;
};
const codec::Record<OnFailureOptions>& DescribeRecord(const OnFailureOptions*);

struct SendAsIsOptions {
  std::string NestUnder;
  bool IncludeFQMetadata = false;
  elastic::OnFailureOptions OnFailureOptions;
};
const codec::Record<SendAsIsOptions>& DescribeRecord(const SendAsIsOptions*);

struct FQACEnrichment {
  std::string FQACIDField;
  std::string MetricNameField;
};
const codec::Record<FQACEnrichment>& DescribeRecord(const FQACEnrichment*);

struct Settings {
  std::string CloudID;
  std::vector<std::string> Address;
  std::string Token;
  std::string User;
  std::string Password;
  std::string Index;
  std::string Region;
  std::string RoleARN;
  std::string ExternalID;
  std::optional<model::TLS> TLS;
  bool SendAsIs = false;
  std::optional<elastic::SendAsIsOptions> SendAsIsOptions;
  std::optional<elastic::FQACEnrichment> FQACEnrichment;
  std::map<std::string, std::string> CustomTags;
  std::string APMServerURL;
  std::string APMToken;
  std::string BufferPath;
  std::optional<Duration> BufferTTL;
  std::optional<Size> BufferMaxByteSize;
  int64_t WorkerCount = 0;
  int64_t BulkIndexerWorkerCount = 0;
  std::optional<Duration> BulkIndexerAsyncWriteTimeoutInterval;
};
const codec::Record<Settings>& DescribeRecord(const Settings*);

// The log store operations the destination uses.
class Repository {
 public:
  virtual ~Repository() = default;
  virtual Result<void> Stop() = 0;
  virtual Result<void> WriteCustomEntries(const Context& ctx,
                                          const std::vector<es::CustomEntryRef>& entries,
                                          es::FailureCallback on_failure,
                                          es::SuccessCallback on_success) = 0;
  virtual Result<void> WriteLogs(const Context& ctx, const std::vector<es::Log>& docs,
                                 es::FailureCallback on_failure,
                                 es::SuccessCallback on_success) = 0;
};

// Makes the store of a destination: the client options are the destination's; the endpoint
// and health reporting under `name` come after them.
using RepoMaker = std::function<Result<std::shared_ptr<Repository>>(
    const es::Endpoint& endpoint, const std::string& name,
    std::shared_ptr<model::HealthManager> health, std::vector<es::Option> options)>;
// The log store over a new Elasticsearch client.
RepoMaker DefaultRepoMaker();

// One raw line sent as it is.
struct LogEntry {
  std::string FqacID;
  std::string MetricName;
  std::string Log;
  std::string LogType;
  std::string LogicalSource;
};
const codec::Record<LogEntry>& DescribeRecord(const LogEntry*);
using LogEntries = std::vector<LogEntry>;

// The documents of one batch, to be flattened together with their decoded message.
struct ObsWithMetadata {
  port::ElasticEntries Obs;
};
// APM intake bodies, one request each.
using APMBodies = std::vector<std::string>;

// What one send of the workflow destination carries: documents, documents with their metadata,
// lines sent as they are, or bodies for the APM intake.
using Request = std::variant<port::ElasticEntries, ObsWithMetadata, LogEntries, APMBodies>;

class Pusher final : public frame::Destination<Request, Settings>,
                     public port::FeatureChecker,
                     public port::Common {
 public:
  Pusher(const Made& made, frame::Values values);

  // port::FeatureChecker
  bool CanSendAsMessage(const model::Observation& o, std::string_view data_set) const override;
  bool CanSendAsMetric(const model::Observation& o, std::string_view name) const override;
  // port::Common
  std::string ConfigID() const override { return conf_id_; }
  const port::encoder::Encoder* Encoder() const override { return nullptr; }
  std::string HostName() const override { return rt().HostName(); }
  std::string Tag() const override { return tag(); }
  std::string TagPrefix() const override { return {}; }

  // The host documents of a group carry.
  std::string ResolveHostName(const model::PushOptions* options,
                              const model::ObservationAttributes& attributes) const;

  int workers() const { return workers_; }
  int bulk_workers() const { return bulk_workers_; }
  // The APM intake URL; empty without the intake.
  const std::string& apm_endpoint() const { return apm_endpoint_; }
  const net::Headers& apm_headers() const { return apm_headers_; }

  Result<std::vector<output::Converted<Request>>> Convert(
      const model::Observations& batch, const model::PushOptions& options) override;
  output::SendOutcome Send(const Context& ctx, const Request& request) override;
  // The output buffer keeps each kind under the name it always had.
  std::span<const std::string_view> TypeNames() const override;
  size_t TypeIndex(const Request& request) const override { return request.index(); }
  Result<std::string> Encode(const Request& request) const override;
  Result<Request> Decode(size_t type_index, std::string_view bytes) const override;

  Result<std::optional<model::StreamStats>> Submit(const Context& ctx,
                                                   const port::ElasticEntries& docs) const;
  Result<std::optional<model::StreamStats>> SubmitRawData(const Context& ctx,
                                                          const LogEntries& lines) const;
  Result<std::optional<model::StreamStats>> SubmitRawDataWithMetadata(
      const Context& ctx, const ObsWithMetadata& batch) const;
  Result<std::optional<model::StreamStats>> SubmitElasticApmData(const Context& ctx,
                                                                 const APMBodies& bodies) const;

 private:
  friend Result<std::shared_ptr<Pusher>> NewPusherWith(const frame::View&, const model::Features&,
                                                       std::string_view, const Settings&,
                                                       const RepoMaker&);
  friend Result<void> WithElasticAPM(Pusher& p, std::string_view server_url,
                                     std::string_view token);
  Result<void> Alert(const model::AlertRecord& alert,
                     const model::ObservationAttributes& attributes) override;
  Result<void> StopExtras(const Context& deadline) override;
  // The decoded JSON object of a line, and its size; nullopt for a kind whose messages are not
  // decoded (unless `any_kind`).
  Result<std::optional<ValueMap>> LogMsgMap(std::string_view line, std::string_view kind,
                                            bool any_kind) const;

  std::string conf_id_;
  int workers_ = kDefaultWorkers;
  int bulk_workers_ = kDefaultBulkWorkers;
  Duration async_write_timeout_ = kDefaultAsyncWriteTimeout;
  es::Endpoint endpoint_;
  std::shared_ptr<Repository> repo_;
  std::shared_ptr<net::Client> apm_client_;
  std::string apm_endpoint_;
  net::Headers apm_headers_;
  SendAsIsOptions as_is_;
  output::CustomTemplates templates_;
  std::unique_ptr<port::StrategyElasticObservation> strategy_;
};

// The APM intake: "/intake/v2/events" after the server URL's path (one slash between them),
// the request headers set once; a server URL that does not parse fails with "failed to parse
// given server url: %s, err: %v".
Result<void> WithElasticAPM(Pusher& p, std::string_view server_url, std::string_view token);
// The path with repeated slashes and dot segments removed; it keeps a leading slash.
std::string CleanPath(std::string_view path);

// A destination without an index is refused; TLS settings that do not load are logged and the
// default TLS settings used; custom tags that do not parse fail with "failed to craft Elastic
// pusher custom tag templates, err: %v".
Result<std::shared_ptr<Pusher>> NewPusher(const frame::View& view, const model::Features& features,
                                          std::string_view name, const Settings& settings);
Result<std::shared_ptr<Pusher>> NewPusherWith(const frame::View& view,
                                              const model::Features& features,
                                              std::string_view name, const Settings& settings,
                                              const RepoMaker& make_repo);

}  // namespace fq::destinations::elastic
