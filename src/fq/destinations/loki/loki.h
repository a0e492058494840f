// The log-stream destination: each observation group becomes one stream whose labels come
// from the custom-tag templates; each line is sent as a JSON object text of the observation's
// tags, the rendered message fields and the line. Alerts go out as lines when asked to.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fq/destinations/frame/destination.h"
#include "fq/destinations/frame/encode.h"
#include "fq/output/templates.h"

namespace fq::destinations::loki {

struct Settings {
  std::string User;
  std::string APIKey;
  std::string Endpoint;  // the full push URL
  std::map<std::string, std::string> CustomTags;
  std::map<std::string, Value> MessageTemplate;  // only text values are used
  bool AlertAsLog = false;
};
const codec::Record<Settings>& DescribeRecord(const Settings*);

struct Stream {
  std::map<std::string, std::string> Labels;
  std::vector<std::pair<std::string, std::string>> Values;  // nanoseconds, line
};
struct Streams {
  std::vector<Stream> List;
};

// The push document's JSON text.
Result<std::string> Encode(const Streams& s);

// A push document encoded when its batch was converted, and its number of streams.
struct Body {
  std::shared_ptr<const std::string> bytes;
  int32_t streams = 0;
};

class Pusher final : public frame::Destination<Body, Settings> {
 public:
  explicit Pusher(const Made& made);
  // One push document of the batch's streams, written as the batch is read; none without lines.
  Result<std::vector<output::Converted<Body>>> Convert(const model::Observations& batch,
                                                       const model::PushOptions& options) override;
  // One POST of the push document.
  output::SendOutcome Send(const Context& ctx, const Body& doc) override;
  // The line of one observation of a group of `log_type`.
  Result<std::string> CreateMessage(const model::Observation& o, std::string_view log_type,
                                    const Value& data) const;
  const std::string& DashboardURLTemplate() const { return dashboard_; }

 private:
  Result<void> Setup() override;
  Result<void> Alert(const model::AlertRecord& alert,
                     const model::ObservationAttributes& attributes) override;
  void RenderFields(ValueMap& into, const Value& data) const;
  // Lines are written from the tags alone: no message templates, no pattern counts.
  bool PlainLine(std::string_view log_type) const {
    return message_tmpls_.empty() && log_type != "cluster_pattern";
  }
  // The line of a PlainLine observation as a JSON string, as the body carries it.
  void AppendLine(std::string& out, const model::Observation& o, std::string_view log_type) const;

  std::string conf_id_;
  std::string dashboard_;
  output::CustomTemplates message_tmpls_;
  output::CustomTemplates custom_tmpls_;
  frame::SizeHint body_size_;
};

inline constexpr auto& NewPusher = frame::Make<Pusher>;

}  // namespace fq::destinations::loki
