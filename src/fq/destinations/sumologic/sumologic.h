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
#include <vector>

#include "fq/destinations/frame/frame.h"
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
SubmitResult SubmitMetrics(const Context& ctx, const output::Payload& data,
                           std::string_view endpoint, const net::Client& client,
                           const SendFn& send, runtime::Logger& logger);
SubmitResult SubmitLogs(const Context& ctx, const output::Payload& data,
                        std::string_view endpoint, std::string_view content_encoding,
                        const net::Client& client, const SendFn& send, runtime::Logger& logger);
SubmitResult SubmitAsJSON(const Context& ctx, const output::Payload& data,
                          std::string_view endpoint, const net::Client& client,
                          const SendFn& send, runtime::Logger& logger);
// The same for a batch of the type each sends.
SubmitResult SubmitMetrics(const Context& ctx, const MetricBatch& batch, std::string_view endpoint,
                           const net::Client& client, const SendFn& send, runtime::Logger& logger);
SubmitResult SubmitLogs(const Context& ctx, const LogBatch& batch, std::string_view endpoint,
                        std::string_view content_encoding, const net::Client& client,
                        const SendFn& send, runtime::Logger& logger);
SubmitResult SubmitAsJSON(const Context& ctx, const JSONBatch& batch, std::string_view endpoint,
                          const net::Client& client, const SendFn& send, runtime::Logger& logger);

class Pusher final : public frame::Pusher {
 public:
  ~Pusher() override;

 private:
  friend Result<std::shared_ptr<Pusher>> NewPusher(const frame::View&, const model::Features&,
                                                   std::string_view, const Settings&);
  Pusher(const frame::View& view, const model::Features& features, std::string_view name,
         const Settings& settings);
  Result<void> Convert(const model::Observations& batch) override;
  Result<void> Alert(const model::AlertRecord& alert,
                     const model::ObservationAttributes& attributes) override;
  // The streamer's form of a shared submit operation.
  output::SubmitFn Bound(int kind) const;

  Settings settings_;
  std::string conf_id_;
  output::CustomTemplates templates_;
};

// Custom tags that do not parse fail with "failed to craft SumoLogic pusher custom tag
// templates, err: %v".
Result<std::shared_ptr<Pusher>> NewPusher(const frame::View& view, const model::Features& features,
                                          std::string_view name, const Settings& settings);

}  // namespace fq::destinations::sumologic
