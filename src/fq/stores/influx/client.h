// The InfluxDB 2 client: points written in the line protocol to a bucket of an organisation
// (/api/v2/write), Flux queries answered as annotated CSV (/api/v2/query), "Authorization:
// Token" on both, through the named HTTP client "influx-client" with its retry layer.
//
//   auto influx = influx::DefaultClient::NewClient({influx::WithEndpoint({host, org, token})});
//   auto written = (*influx)->Write(ctx, "bucket", points);
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/context.h"
#include "fq/base/duration.h"
#include "fq/base/error.h"
#include "fq/base/format.h"
#include "fq/stores/aws/secret.h"
#include "fq/stores/influx/line_protocol.h"

namespace fq::net {
class Client;
}
namespace fq::runtime {
class Logger;
}
namespace fq::metrics::histogram {
class HistogramRuntime;
}

namespace fq::stores::influx {

inline constexpr std::string_view kOnPremHostSecret = "BACKEND_ON_PREMISE_INFLUX_HOST";
inline constexpr std::string_view kTokenSecret = "INFLUX_TOKEN";
inline constexpr std::string_view kOrgIDSecret = "INFLUX_ORG_ID";
// The most bytes of a query answer read into memory.
inline constexpr size_t kMaxQueryAnswerBytes = size_t{64} << 20;

struct Endpoint {
  std::string Host;   // base URL, scheme included
  std::string OrgID;
  std::string Token;
  // %v and %+v mask the token.
  void GoFormat(std::string& out, const FormatSpec& spec) const;
};

// Endpoints of hosted stores by cloud and region, filled from settings; empty by default.
struct EndpointTable {
  std::map<std::string, std::map<std::string, Endpoint>> entries;
  // Replaces the entry's organisation in the "staging" and "local" deployment modes when set.
  std::string staging_org_id;
};

// The contract the metric store needs of the client.
class InfluxClient {
 public:
  virtual ~InfluxClient() = default;
  virtual Result<QueryTableResult> QueryCSV(const Context& ctx, std::string_view query) = 0;
  virtual Result<void> Stop() = 0;
  virtual Result<int64_t> Write(const Context& ctx, std::string_view bucket,
                                const std::vector<Point>& points) = 0;
  // Points over texts of the caller's, which outlive the call; by default written as the
  // Points they stand for.
  virtual Result<int64_t> WriteViews(const Context& ctx, std::string_view bucket,
                                     const std::vector<PointView>& points);
};

class DefaultClient;
using Option = std::function<void(DefaultClient&)>;
Option WithEndpoint(Endpoint endpoint);
Option WithSecretManager(std::shared_ptr<aws::SecretManager> manager);
Option WithOnPrem(bool on_prem);
Option WithEndpointTable(std::shared_ptr<const EndpointTable> table);
Option WithRequestTimeout(Duration d);
Option WithTotalReadTimeout(Duration d);
Option WithTotalWriteTimeout(Duration d);
// Installs the statistics layer (reporting to the no-op health manager); `runtime` must outlive
// the client.
Option WithStatistics(const metrics::histogram::HistogramRuntime& runtime);
Option WithLogger(std::shared_ptr<runtime::Logger> logger);
// Sends through `client` (its statistics, retry and trace layers) instead of a client of its
// own; the owner stops it.
Option WithHTTPClient(std::shared_ptr<net::Client> client);
// Writes gzip-compressed bodies.
Option WithGzip(bool gzip);

class DefaultClient final : public InfluxClient {
 public:
  static Result<std::shared_ptr<DefaultClient>> NewClient(std::vector<Option> options = {});
  ~DefaultClient() override;

  // "unable to query csv, client already stopped" after Stop.
  Result<QueryTableResult> QueryCSV(const Context& ctx, std::string_view query) override;
  // The number of points written; "unable to write metric, client already stopped" after Stop.
  Result<int64_t> Write(const Context& ctx, std::string_view bucket,
                        const std::vector<Point>& points) override;
  // Lines written straight from the views, no Point made.
  Result<int64_t> WriteViews(const Context& ctx, std::string_view bucket,
                             const std::vector<PointView>& points) override;
  // Acts once ("Influx client is stopped" at debug level); always succeeds.
  Result<void> Stop() override;

  const Endpoint& endpoint() const { return *endpoint_; }
  // The retry layer's budget: the larger of the two totals.
  Duration RetryTotalTimeout() const { return std::max(total_read_timeout_, total_write_timeout_); }

  // Construction state, set by the options.
  bool is_on_prem_ = false;
  std::optional<Endpoint> endpoint_;
  std::shared_ptr<aws::SecretManager> secret_mgr_;
  std::shared_ptr<const EndpointTable> table_;
  Duration request_timeout_ = std::chrono::seconds(60);
  Duration total_read_timeout_ = std::chrono::seconds(90);
  Duration total_write_timeout_ = std::chrono::seconds(60);
  const metrics::histogram::HistogramRuntime* stat_runtime_ = nullptr;
  std::shared_ptr<runtime::Logger> logger_;
  std::shared_ptr<net::Client> given_http_;
  bool gzip_ = false;

 private:
  DefaultClient() = default;
  template <class P>
  Result<int64_t> WriteLines(const Context& ctx, std::string_view bucket,
                             const std::vector<P>& points);
  std::atomic<int32_t> is_running_{0};
  std::shared_ptr<net::Client> inner_;
};

// The on-premise endpoint (host and token from the secret manager, the organisation optional),
// or the table's entry for cloud and region: "could not find influx endpoint definition for
// cloud: %s & region: %s". The table is never changed.
Result<Endpoint> GetEndpoint(const EndpointTable& table, std::string_view cloud,
                             std::string_view region, aws::SecretManager* manager, bool on_prem,
                             runtime::Logger& logger);

}  // namespace fq::stores::influx
