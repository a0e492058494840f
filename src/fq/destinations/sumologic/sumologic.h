// The HTTP-source log and metric destination. In the header shape the source metadata travels
// in request headers: lines of one report name and field set share a body, and each metric
// sample is a request whose body is the value. In the JSON shape every record is one JSON
// document. The submit operations and the field header are shared with the graph's output.
#pragma once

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

namespace fq::destinations::sumologic {

// Requests of one send in flight at once.
inline constexpr int kFanOut = 100;

struct Settings {
  std::string Endpoint;
  std::map<std::string, std::string> CustomTags;
  bool SendAsJSON = false;
};
const codec::Record<Settings>& DescribeRecord(const Settings*);

struct MetricPayload {
  std::string Name;
  double Value = 0;
  std::map<std::string, std::string> CustomTags;
  std::string Type;  // the data set its line counts under ("metric", "heartbeat")
};
using MetricBatch = std::vector<MetricPayload>;

struct LogPayload {
  std::string Tag;
  std::string Message;
};
// Report name -> field header -> lines.
using LogBatch = std::map<std::string, std::map<std::string, std::vector<LogPayload>>>;
using JSONBatch = std::vector<model::JSONObservation>;

// One request's send; the judging of its answer is the caller's.
using SendFn = std::function<Result<void>(const net::Request&)>;

// "a=1,b=2": every non-empty field as key=value (commas in values written as "#"), sorted.
std::string GenerateCustomTagHeader(const std::map<std::string, std::string>& fields);

// Each returns the counts of what it sent, also when some requests failed; `client` names the
// fan-out only.
using SubmitResult = std::pair<std::optional<model::StreamStats>, std::optional<Error>>;
SubmitResult SubmitMetrics(const Context& ctx, const MetricBatch& batch, std::string_view endpoint,
                           const net::Client& client, const SendFn& send, runtime::Logger& logger);
SubmitResult SubmitLogs(const Context& ctx, const LogBatch& batch, std::string_view endpoint,
                        std::string_view content_encoding, const net::Client& client,
                        const SendFn& send, runtime::Logger& logger);
SubmitResult SubmitAsJSON(const Context& ctx, const JSONBatch& batch, std::string_view endpoint,
                          const net::Client& client, const SendFn& send, runtime::Logger& logger);

// The workflow destination's logs: the lines of one report name and field header joined into
// their body as the batch was read.
struct LogBody {
  std::string name;
  std::string fields;
  std::shared_ptr<const std::string> body;
  std::map<std::string, int64_t> lines;  // the lines joined in it, by data type
};
struct LogBodies {
  std::vector<LogBody> requests;
  int64_t names = 0;  // report names: what the statistics count as lines, as SubmitLogs does
};

// What one send of the workflow destination carries.
using Request = std::variant<LogBodies, MetricBatch, JSONBatch, LogBatch>;

class Pusher final : public frame::Destination<Request, Settings> {
 public:
  explicit Pusher(const Made& made);

  // The JSON shape: one request of the batch's documents. The header shape: one of its log
  // bodies and one of its metric samples, each when there are any.
  Result<std::vector<output::Converted<Request>>> Convert(
      const model::Observations& batch, const model::PushOptions& options) override;
  // Where some of a request's bodies or samples were taken and others failed, only those that
  // failed are left of it (`SendOutcome::Rest`), with their lines by data type.
  output::SendOutcome Send(const Context& ctx, const Request& request) override;

 private:
  Result<void> Setup() override;
  Result<void> Alert(const model::AlertRecord& alert,
                     const model::ObservationAttributes& attributes) override;

  std::string conf_id_;
  output::CustomTemplates templates_;
};

// Custom tags that do not parse fail with "failed to craft SumoLogic pusher custom tag
// templates, err: %v".
inline constexpr auto& NewPusher = frame::Make<Pusher>;

}  // namespace fq::destinations::sumologic
