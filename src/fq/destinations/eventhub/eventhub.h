// The event-hub destination: every accepted observation becomes one flat JSON record, sent as
// the body of one hub message; a batch is one POST of the message array.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fq/destinations/frame/destination.h"

namespace fq::destinations::eventhub {

struct Settings {
  std::string Token;
  std::string Endpoint;  // the full URL posted to
};
const codec::Record<Settings>& DescribeRecord(const Settings*);

struct Record {
  std::string Timestamp;
  std::string Type;
  std::string Message;
  std::string MetricName;
  std::optional<double> MetricValue;
  std::string FqacID;
  std::string PatternName;
  std::optional<double> PatternCount;
  std::optional<double> SentimentScore;
  std::string Host;
  std::string SourceType;
  std::string SourceName;
  std::string StatType;
  std::string Name;
  std::string Environment;
  std::string App;
  std::string Region;
  std::string ConfigID;
  model::CustomSourceTags SourceTags;
};

// The record's compact JSON text; fails for a number without a JSON form.
Result<std::string> Encode(const Record& r);

// The message bodies of one batch.
using Messages = std::vector<std::string>;

class Pusher final : public frame::Destination<Messages, Settings> {
 public:
  explicit Pusher(const Made& made);
  // One request of the message bodies of the accepted observations; none when none is accepted.
  Result<std::vector<output::Converted<Messages>>> Convert(
      const model::Observations& batch, const model::PushOptions& options) override;
  // One POST of the message array.
  output::SendOutcome Send(const Context& ctx, const Messages& messages) override;

 private:
  Result<void> Alert(const model::AlertRecord& alert,
                     const model::ObservationAttributes& attributes) override;
  std::optional<Record> RecordOf(const model::ObservationGroup& g,
                                 const model::Observation& o) const;

  std::string conf_id_;
};

inline constexpr auto& NewPusher = frame::Make<Pusher>;

}  // namespace fq::destinations::eventhub
