// The plain-text upload destination: observations are gathered by a five-part log header;
// each header is one POST of its lines (or its one metric value) with "server-" headers that
// describe the source. The uploads of one item go out in parallel.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "fq/destinations/frame/destination.h"

namespace fq::destinations::scalyr {

struct Settings {
  std::string Endpoint;  // the full upload URL; it may carry the write token
};
const codec::Record<Settings>& DescribeRecord(const Settings*);

struct LogHeader {
  std::string Name;
  std::string Host;
  std::string Source;
  std::string Type;
  std::string LogType;
  auto operator<=>(const LogHeader&) const = default;
};
using LogLines = std::map<LogHeader, std::vector<std::string>>;
using MetricValues = std::map<LogHeader, double>;

// One request: the batch's log lines or its metric values, an upload per header.
using Request = std::variant<LogLines, MetricValues>;

class Pusher final : public frame::Destination<Request, Settings> {
 public:
  explicit Pusher(const Made& made);
  static Result<void> Check(frame::View& view, const Settings& settings);
  // The batch's lines as one request and its metric values as another.
  Result<std::vector<output::Converted<Request>>> Convert(
      const model::Observations& batch, const model::PushOptions& options) override;
  // An upload per header, sent side by side.
  output::SendOutcome Send(const Context& ctx, const Request& request) override;

 private:
  Result<void> Alert(const model::AlertRecord& alert,
                     const model::ObservationAttributes& attributes) override;
  Result<std::optional<model::StreamStats>> SubmitLogs(const Context& ctx,
                                                       const LogLines& lines) const;
  Result<std::optional<model::StreamStats>> SubmitMetrics(const Context& ctx,
                                                          const MetricValues& values) const;
  net::Request Upload(const Context& ctx, const LogHeader& h, std::string body,
                      bool with_log_type) const;
  Result<void> SendAll(std::vector<net::Request> requests, std::string_view what) const;
};

// An endpoint that is not an http(s) URL fails.
inline constexpr auto& NewPusher = frame::Make<Pusher>;

}  // namespace fq::destinations::scalyr
