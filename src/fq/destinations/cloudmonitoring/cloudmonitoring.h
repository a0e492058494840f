// The workflow generation's Google Cloud Monitoring destination (type "cloudmonitoring"): each
// metric observation becomes one custom time series of the project ("global" resource, one
// point), written with the monitoring API's timeSeries create call. A request holds at most
// 200 series and never two points of one series; the requests of a batch go out in order.
//
// Credentials are a service account's key (`key`, its JSON text, before `key_path`, its file):
// the destination signs an RS256 token with the account's private key, trades it for an access
// token at the key's token address and keeps that until shortly before it expires.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/clock.h"
#include "fq/destinations/frame/destination.h"

namespace fq::destinations::cloudmonitoring {

inline constexpr std::string_view kDefaultEndpoint = "https://monitoring.googleapis.com";
inline constexpr std::string_view kDefaultTokenURI = "https://oauth2.googleapis.com/token";
inline constexpr std::string_view kScope = "https://www.googleapis.com/auth/monitoring.write";
inline constexpr std::string_view kCustomMetricPrefix = "custom.googleapis.com";
// Series of one create call, the service's limit.
inline constexpr size_t kMaxSeriesPerRequest = 200;
// Labels keys and values are cut to this many bytes.
inline constexpr size_t kMaxLabelBytes = 63;

struct Settings {
  std::string ProjectID;
  std::string Key;       // the key file's JSON text
  std::string KeyPath;   // the key file
  std::string Endpoint;  // the API's base address; kDefaultEndpoint when empty
};
const codec::Record<Settings>& DescribeRecord(const Settings*);

struct TimeSeries {
  std::string MetricType;
  std::map<std::string, std::string> Labels;
  std::string ProjectID;
  int64_t Seconds = 0;  // start and end of the point
  double Value = 0;
};
using Series = std::vector<TimeSeries>;

// The labels made safe for the service: lower case, [a-z0-9_] only, keys starting with a
// letter, each cut to 63 bytes; a label whose key is left empty is dropped. Where a cleaned
// key meets one that was clean already, the cleaned label's value wins.
std::map<std::string, std::string> SanitizeLabels(const std::map<std::string, std::string>& in);
// The requests of a list of series: at most `max` series each, two points of one series
// (metric type and labels) never in one request, and each series' points in their order.
std::vector<Series> SplitRequests(const Series& series, size_t max = kMaxSeriesPerRequest);
// The create call's JSON body.
std::string EncodeRequest(const Series& series);
// "2023-11-14T22:13:20Z".
std::string FormatSeconds(int64_t unix_seconds);

// The service account's access tokens.
class TokenSource {
 public:
  // Reads the key's JSON text: client_email, private_key (PEM) and token_uri.
  static Result<std::unique_ptr<TokenSource>> FromKey(std::string_view key_json, Clock& clock);
  // The cached token, or a new one when it expires within a minute, asked for under `ctx`.
  Result<std::string> Token(const net::Client& client, const Context& ctx = Background()) const;
  const std::string& token_uri() const { return token_uri_; }

 private:
  TokenSource(std::string email, std::string pem, std::string token_uri, Clock& clock);
  std::string email_;
  std::string pem_;
  std::string token_uri_;
  Clock& clock_;
  mutable std::mutex mu_;
  mutable std::string token_;
  mutable WallTime until_{};
};

class Pusher final : public frame::Destination<Series, Settings> {
 public:
  Pusher(const Made& made, std::unique_ptr<TokenSource> tokens);
  const std::string& project_name() const { return project_name_; }
  int64_t NonFiniteDropped() const { return non_finite_.load(); }
  // Metric types made so far (one per group name).
  size_t CachedMetricTypes() const;
  TimeSeries CreateMetric(const model::ObservationGroup& g, const model::Observation& o) const;
  std::map<std::string, std::string> MetricTags(const model::ObservationGroup& g) const;
  // One request of the batch's finite metric points; none when it has none.
  Result<std::vector<output::Converted<Series>>> Convert(
      const model::Observations& batch, const model::PushOptions& options) override;
  // The points in as many POSTs as the service's limits ask for, in order, each with a fresh
  // token.
  output::SendOutcome Send(const Context& ctx, const Series& series) override;

 private:
  friend Result<std::shared_ptr<Pusher>> NewPusher(const frame::View&, const model::Features&,
                                                   std::string_view, const Settings&);
  Result<void> Alert(const model::AlertRecord&, const model::ObservationAttributes&) override {
    return Ok();
  }

  std::string project_name_;
  std::string url_;
  std::unique_ptr<TokenSource> tokens_;
  mutable std::mutex types_mu_;
  mutable std::map<std::string, std::string> metric_types_;
  mutable std::atomic<int64_t> non_finite_{0};
};

Result<std::shared_ptr<Pusher>> NewPusher(const frame::View& view, const model::Features& features,
                                          std::string_view name, const Settings& settings);

}  // namespace fq::destinations::cloudmonitoring
