// The workflow generation's Wavefront destination: metric observations as data lines
// ("<name> <value> <seconds> source=<host> key=\"value\" ..."), one request per batch.
// Logs, alerts and health are not sent.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fq/destinations/frame/destination.h"
#include "fq/destinations/frame/encode.h"

namespace fq::destinations::wavefront {

// A point tag's key and value together fit in this many bytes.
inline constexpr size_t kMaxTagBytes = 254;
// A metric name fits in this many bytes.
inline constexpr size_t kMaxNameBytes = 256;

struct Settings {
  std::string Endpoint;
  std::string Token;
  std::string RootMetricName;
  std::optional<bool> IncludeAgentTagInMetricName;
};
const codec::Record<Settings>& DescribeRecord(const Settings*);

struct Metric {
  std::string Name;
  double Value = 0;
  int64_t Timestamp = 0;  // Unix seconds
  std::string Source;
  std::map<std::string, std::string> PointTags;
  // One data line without its line feed. Names, the source and tag keys keep only the bytes
  // the format allows in them ("_" for the others); tag values are quoted with quotes and
  // backslashes escaped and line breaks dropped, cut so key and value fit kMaxTagBytes.
  std::string String() const;
};
using Metrics = std::vector<Metric>;
// The data lines of a batch as its body was written at conversion.
struct Lines {
  std::shared_ptr<const std::string> body;
  size_t lines = 0;
};

// The lines of `metrics` joined by line feeds, none after the last.
std::string Body(const Metrics& metrics);

// The prefix of every metric name: the root name and the agent tag (when asked for) joined
// with ".", followed by "." when not empty.
std::string BaseMetricName(std::string_view root, std::string_view tag, bool include_tag);

class Pusher final : public frame::Destination<Lines, Settings> {
 public:
  explicit Pusher(const Made& made);
  const std::string& base_metric_name() const { return base_; }
  // The batch's metric lines in one body, written as the batch is read; none without any.
  Result<std::vector<output::Converted<Lines>>> Convert(const model::Observations& batch,
                                                        const model::PushOptions& options) override;
  // One POST of the body.
  output::SendOutcome Send(const Context& ctx, const Lines& lines) override;
  // The point tags of a group's observations.
  std::map<std::string, std::string> CreateTags(const model::ObservationAttributes& a) const;

 private:
  Result<void> Alert(const model::AlertRecord&, const model::ObservationAttributes&) override {
    return Ok();
  }

  std::string base_;
  frame::SizeHint body_size_;
};

inline constexpr auto& NewPusher = frame::Make<Pusher>;

}  // namespace fq::destinations::wavefront
