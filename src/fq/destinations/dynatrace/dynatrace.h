// The workflow generation's Dynatrace destination: metric observations and pattern counts as
// metric lines ("<key>,<dim>=\"v\",... <value>") in requests of at most 999 lines, and text
// records as newline-separated JSON documents to the log endpoint. Alerts and health are not
// sent. The API token travels in the addresses and never shows in errors.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fq/destinations/frame/destination.h"
#include "fq/destinations/frame/encode.h"
#include "fq/model/records.h"
#include "fq/output/templates.h"

namespace fq::destinations::dynatrace {

// A metric request carries at most this many lines.
inline constexpr size_t kMaxLinesPerRequest = 999;
// The platform's limits on a dimension's key and value and on a metric key, in bytes.
inline constexpr size_t kMaxDimensionKeyBytes = 100;
inline constexpr size_t kMaxDimensionValueBytes = 250;
inline constexpr size_t kMaxMetricKeyBytes = 250;

struct Settings {
  std::string Token;
  std::string MetricEndpoint;
  std::string LogEndpoint;
  std::map<std::string, std::string> CustomTags;
  std::optional<model::TLS> TLS;
};
const codec::Record<Settings>& DescribeRecord(const Settings*);

struct MetricPayload {
  std::string Key;
  std::map<std::string, std::string> Dimensions;
  double Data = 0;
};
using MetricPayloads = std::vector<MetricPayload>;
// Metric lines written as their batch was converted, each with its line feed but the last.
struct MetricLines {
  std::shared_ptr<const std::string> body;
  size_t lines = 0;
};
using LogEntry = std::map<std::string, std::string>;
using LogEntries = std::vector<LogEntry>;
// One request: a body of metric lines, or log entries sent as JSON lines.
using Request = std::variant<MetricLines, LogEntries>;

// "<address>?api-token=<token>", or "&api-token=" when the address has a query already;
// the address alone for an empty token.
std::string WithToken(std::string_view address, std::string_view token);
// The metric lines, newline-separated, none after the last.
std::string MetricBody(const MetricPayloads& payloads);

class Pusher final : public frame::Destination<Request, Settings> {
 public:
  explicit Pusher(const Made& made);
  static Result<void> Check(frame::View& view, const Settings& settings);
  const std::string& metric_endpoint() const { return metric_endpoint_; }
  const std::string& log_endpoint() const { return log_endpoint_; }
  // The log request, then the metric requests of at most kMaxLinesPerRequest lines. A pattern
  // count that is not a number fails the batch, the rest of it sent all the same.
  Result<std::vector<output::Converted<Request>>> Convert(
      const model::Observations& batch, const model::PushOptions& options) override;
  // One POST to the metric or the log endpoint.
  output::SendOutcome Send(const Context& ctx, const Request& request) override;

 private:
  Result<void> Setup() override;
  Result<void> Alert(const model::AlertRecord&, const model::ObservationAttributes&) override {
    return Ok();
  }
  std::map<std::string, std::string> CombineAttributes(const model::ObservationGroup& g,
                                                       const model::Observation& o,
                                                       std::string_view data_type) const;
  // CombineAttributes' dimensions of a metric as views; `rendered` keeps the templates' texts.
  void FillDimensions(frame::FieldViews& dims, const model::ObservationGroup& g,
                      const model::Observation& o, std::string_view data_type,
                      std::map<std::string, std::string>& rendered) const;
  Result<void> Submit(const Context& ctx, std::shared_ptr<const std::string> body,
                      bool metric) const;

  std::string conf_id_;
  std::string metric_endpoint_;
  std::string log_endpoint_;
  output::CustomTemplates custom_tmpls_;
  std::shared_ptr<net::Client> metric_client_;
  std::shared_ptr<net::Client> log_client_;
  frame::SizeHint metric_body_size_;
};

inline constexpr auto& NewPusher = frame::Make<Pusher>;

}  // namespace fq::destinations::dynatrace
