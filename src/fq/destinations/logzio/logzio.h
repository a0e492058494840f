// The bulk-ingestion destination with two endpoints: log documents (a message, a time in
// seconds and string attributes) and metric documents (one named number and its dimensions),
// each kind with its own token and client. Log documents are trimmed to a per-document limit
// and cut into bodies under a per-request limit; metrics go out in one body per batch.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fq/destinations/frame/destination.h"
#include "fq/output/templates.h"

namespace fq::destinations::logzio {

// Encoded bytes one log document may take (it must stay under this).
inline constexpr int64_t kDocumentLimit = 500'000;
// Bytes one request body of log documents stays under.
inline constexpr int64_t kBatchLimit = 10'000'000;

struct Settings {
  std::string Token;        // log token
  std::string MetricToken;  // metric token
  std::string Endpoint;     // the listener's host[:port]
  std::map<std::string, std::string> CustomTags;
};
const codec::Record<Settings>& DescribeRecord(const Settings*);

struct LogDocument {
  std::string Message;
  int64_t Timestamp = 0;  // whole seconds
  std::map<std::string, std::string> Attributes;
};
using LogDocuments = std::vector<LogDocument>;

struct MetricDocument {
  std::string Name;
  double Value = 0;
  std::map<std::string, std::string> Dimensions;
};
using MetricDocuments = std::vector<MetricDocument>;

Result<std::string> Encode(const LogDocument& d);
Result<std::string> Encode(const MetricDocument& d);

// The bodies of the documents and the encoded bytes they carry. A document at or over the
// document limit has its message cut (on a code-point boundary) to aim just under it; one
// that still does not fit is left out and counted in `dropped`.
struct Bodies {
  std::vector<std::string> Bodies;
  // The documents of each body, by their index in the list given.
  std::vector<std::vector<size_t>> Members;
  int64_t Bytes = 0;
  int64_t Documents = 0;
  int64_t Dropped = 0;
};
Result<Bodies> BatchAndTrimForSize(LogDocuments& docs);

class Pusher;
// Applied in order once the request URLs are set; the first failure ends construction.
using Option = std::function<Result<void>(Pusher&)>;
// Sends to these URLs instead of the ones made from the endpoint.
Option WithURLs(std::string log_url, std::string metric_url);

// One request: log documents for the log endpoint or metric documents for the metric one.
using Request = std::variant<LogDocuments, MetricDocuments>;

class Pusher final : public frame::Destination<Request, Settings> {
 public:
  explicit Pusher(const Made& made);
  // The batch's log documents as one request and its metric documents as another.
  Result<std::vector<output::Converted<Request>>> Convert(
      const model::Observations& batch, const model::PushOptions& options) override;
  // Log documents in bodies under the request limit; metric documents in one body.
  output::SendOutcome Send(const Context& ctx, const Request& request) override;
  // Documents left out: over the document limit after trimming, or a number with no JSON form.
  int64_t Dropped() const { return dropped_.load(); }

 private:
  friend Result<std::shared_ptr<Pusher>> NewPusher(const frame::View&, const model::Features&,
                                                   std::string_view, const Settings&,
                                                   std::vector<Option>);
  friend Option WithURLs(std::string, std::string);
  Result<void> Alert(const model::AlertRecord& alert,
                     const model::ObservationAttributes& attributes) override;
  std::map<std::string, std::string> CombineAttributes(const model::ObservationGroup& g,
                                                       const model::Observation& o,
                                                       std::string_view kind) const;
  output::SendOutcome SubmitLogs(const Context& ctx, const LogDocuments& found) const;
  output::SendOutcome SubmitMetrics(const Context& ctx, const MetricDocuments& docs) const;
  Result<void> SubmitBody(const Context& ctx, std::string body, bool metric) const;
  // "failed to create http post request for %s, err: %v" when the kind's URL cannot be sent to.
  std::optional<Error> RequestProblem(bool metric) const;
  Error Hide(const Error& err) const;

  std::string conf_id_;
  std::string log_url_;
  std::string metric_url_;
  output::CustomTemplates templates_;
  std::shared_ptr<net::Client> metric_client_;
  mutable std::atomic<int64_t> dropped_{0};
};

Result<std::shared_ptr<Pusher>> NewPusher(const frame::View& view, const model::Features& features,
                                          std::string_view name, const Settings& settings,
                                          std::vector<Option> options = {});

}  // namespace fq::destinations::logzio
