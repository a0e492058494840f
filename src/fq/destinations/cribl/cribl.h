// The HTTP-source destination: each accepted observation becomes a small JSON event ("_raw",
// "host", "source", "sourcetype"); a batch is one POST of newline-delimited events, with the
// token as the whole Authorization header.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fq/destinations/frame/destination.h"
#include "fq/model/records.h"

namespace fq::destinations::cribl {

struct Settings {
  std::string Endpoint;  // the full URL posted to
  std::string Token;
  std::optional<model::TLS> TLS;
};
const codec::Record<Settings>& DescribeRecord(const Settings*);

struct Event {
  std::string SourceType;
  std::string Source;
  std::string Host;
  std::string Raw;
};
using Events = std::vector<Event>;

// The event's JSON text, empty members left out.
std::string Encode(const Event& e);

class Pusher final : public frame::Destination<Events, Settings> {
 public:
  explicit Pusher(const Made& made);
  static Result<void> Check(frame::View& view, const Settings& settings);
  // The batch's accepted observations as one request of events; none when nothing is accepted.
  Result<std::vector<output::Converted<Events>>> Convert(
      const model::Observations& batch, const model::PushOptions& options) override;
  // One POST of the events, a line each.
  output::SendOutcome Send(const Context& ctx, const Events& events) override;

 private:
  Result<void> Alert(const model::AlertRecord& alert,
                     const model::ObservationAttributes& attributes) override;
};

// TLS settings that do not load are logged and the default TLS settings used.
inline constexpr auto& NewPusher = frame::Make<Pusher>;

}  // namespace fq::destinations::cribl
