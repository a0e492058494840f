// The workflow generation's OpenMetrics destination: metric observations posted to one URL in
// the text exposition format, ended by "# EOF". The graph's OpenMetrics output sends with the
// same SubmitMetrics over its own client.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fq/destinations/frame/destination.h"
#include "fq/destinations/frame/encode.h"
#include "fq/metrics/stats_server.h"
#include "fq/output/templates.h"

namespace fq::destinations::openmetrics {

struct Settings {
  std::string Endpoint;
  std::map<std::string, std::string> CustomTags;
};
const codec::Record<Settings>& DescribeRecord(const Settings*);

using PromMetrics = std::vector<metrics::exp::PromMetric>;
// A batch's exposition body (its "# EOF" included) as written at conversion.
struct Lines {
  std::shared_ptr<const std::string> body;
  size_t lines = 0;
};
using SendFn = std::function<Result<void>(net::Request)>;

// The exposition body: one line per metric (no time stamp), then "# EOF" without a line feed.
std::string Body(const PromMetrics& metrics);

// Posts `metrics` to `endpoint` through `send`; an empty list sends nothing.
Result<std::optional<model::StreamStats>> SubmitMetrics(const Context& ctx,
                                                        const PromMetrics& metrics,
                                                        std::string_view endpoint,
                                                        const SendFn& send,
                                                        runtime::Logger& logger);

class Pusher final : public frame::Destination<Lines, Settings> {
 public:
  explicit Pusher(const Made& made);
  // The batch's metric observations as one exposition body; none without any.
  Result<std::vector<output::Converted<Lines>>> Convert(const model::Observations& batch,
                                                        const model::PushOptions& options) override;
  // Posts the body; an empty one sends nothing.
  output::SendOutcome Send(const Context& ctx, const Lines& lines) override;

 private:
  Result<void> Setup() override;
  Result<void> Alert(const model::AlertRecord&, const model::ObservationAttributes&) override {
    return Ok();
  }

  std::string conf_id_;
  output::CustomTemplates custom_tmpls_;
  frame::SizeHint body_size_;
};

inline constexpr auto& NewPusher = frame::Make<Pusher>;

}  // namespace fq::destinations::openmetrics
