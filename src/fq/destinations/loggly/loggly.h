// The bulk log destination: every batch becomes one POST of newline-separated JSON objects,
// one per event or, with grouped events, one per observation group.
//
//   auto p = loggly::NewPusher(view, features, "prod", {.Token = "t"});
//   (*p)->BatchPush(batch);     // one request for the batch
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/value.h"
#include "fq/destinations/frame/destination.h"

namespace fq::destinations::loggly {

inline constexpr std::string_view kDefaultEndpoint = "https://logs-01.loggly.com";

struct Settings {
  std::string Token;
  std::string Endpoint;  // scheme and host, no trailing slash
  bool GroupedEvents = false;
};
const codec::Record<Settings>& DescribeRecord(const Settings*);

// What a group's events share.
using Properties = frame::GroupProperties;

struct Event {
  std::string Timestamp;
  std::string Type;
  std::string RawString;
  std::optional<Value> RawJSON;
  std::string MetricName;
  std::optional<double> MetricValue;
  std::string FqacID;
  std::string PatternName;
  std::optional<double> PatternCount;
  std::optional<double> SentimentScore;
};

// One JSON object of the body. The payloads of one group share its properties.
struct Payload {
  std::shared_ptr<const Properties> Props;
  std::vector<Event> Events;
  std::optional<Event> Single;
};
using Payloads = std::vector<Payload>;

// The object's JSON text: keys in declared order, empty ones left out.
Result<std::string> Encode(const Payload& p);

class Pusher final : public frame::Destination<Payloads, Settings> {
 public:
  explicit Pusher(const Made& made);

  // The payloads of one group; `grouped` makes one payload of all its events.
  Payloads ConvertGroup(const model::ObservationGroup& group, bool grouped,
                        bool exclude_metadata) const;
  // One request of all the batch's payloads, each a line of its events' data type; none when it
  // has nothing to send.
  Result<std::vector<output::Converted<Payloads>>> Convert(
      const model::Observations& batch, const model::PushOptions& options) override;
  // One POST of the payloads' objects, a line each.
  output::SendOutcome Send(const Context& ctx, const Payloads& payloads) override;
  const std::string& URL() const { return url_; }

 private:
  Result<void> Alert(const model::AlertRecord& alert,
                     const model::ObservationAttributes& attributes) override;

  std::string url_;
};

inline constexpr auto& NewPusher = frame::Make<Pusher>;

}  // namespace fq::destinations::loggly
